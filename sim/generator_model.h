// The virtual Ondix-1: its register file, tuning word and answers, with switches for the
// faults a real one shows at a bench. Knows nothing of USB.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/packets.h"

namespace ondix::sim {

struct Faults {
  std::optional<unsigned> lostAfterPackets;  // gone once this many packets were taken
  bool silent = false;                       // takes packets, never answers
  std::optional<unsigned> answerBytes;       // answers only this many bytes (at most 4)
  unsigned answerDelayMs = 0;                // an answer is ready this long after its packet
};

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GeneratorModel {
 public:
  explicit GeneratorModel(ModelCode model, Faults faults = {});

  // Registers persist in `path` from now on; loads them when the file exists.
  // Throws StateFileError when it cannot be read or is not a state file.
  void UseStateFile(const std::string& path);

  // Writes the registers to the state file now; throws StateFileError when it cannot.
  void SaveState() const;

  // Takes one packet from the host. False once the device is lost: the packet is not taken.
  bool TakePacket(std::span<const std::uint8_t> packet);

  // The answer to the last packet, once; none while silent or before any packet.
  std::optional<std::vector<std::uint8_t>> TakeAnswer();

  bool Lost() const { return lost_; }
  const Faults& faults() const { return faults_; }
  std::uint8_t Register(std::uint8_t reg) const { return registers_[reg]; }
  void SetRegister(std::uint8_t reg, std::uint8_t value) { registers_[reg] = value; }
  std::uint32_t Word() const { return word_; }
  unsigned PacketsTaken() const { return packets_; }

  // The error of the last failed save of the state file, empty when saving works.
  const std::string& SaveError() const { return saveError_; }

 private:
  void Save();  // after each register write; a failure is kept in SaveError()

  ModelCode model_;
  Faults faults_;
  std::array<std::uint8_t, 256> registers_{};
  std::uint32_t word_ = 0;
  unsigned packets_ = 0;
  bool lost_ = false;
  std::optional<std::vector<std::uint8_t>> answer_;
  std::string statePath_;
  std::string saveError_;
};

// The state file: one "register value" pair of hex bytes per line, '#' starts a comment.
std::array<std::uint8_t, 256> ReadStateFile(const std::string& path, bool& exists);
// Writes a new file beside `path` and renames it into place, so a failure leaves the old one.
void WriteStateFile(const std::string& path, const std::array<std::uint8_t, 256>& registers);

}  // namespace ondix::sim

// The virtual Ondix-1: its register file, tuning word and answers, with switches for the
// faults a real one shows at a bench. Knows nothing of USB.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/model_table.h"

namespace ondix::sim {

using RegisterFile = std::array<std::uint8_t, 256>;

// Answers carry the register or command in byte 0 and zeros up to byte 3; longer answers, as
// from firmware that sends its whole packet buffer, are filled from byte 4 on with this.
inline constexpr std::uint8_t AnswerFill = 0xA5;
inline constexpr unsigned NaturalAnswerBytes = 4;

struct Faults {
  std::optional<unsigned> lostAfterPackets;  // gone once this many packets were taken
  bool silent = false;                       // takes packets, never answers
  std::optional<unsigned> answerBytes;       // answers carry this many bytes, 0 to 64
  unsigned answerDelayMs = 0;                // an answer is ready this long after its packet
  bool stallWrites = false;                  // never takes a packet: OUT transfers stay pending
};

class GeneratorModel {
 public:
  explicit GeneratorModel(ModelCode model, Faults faults = {});

#ifndef _WIN32
  // Registers persist in `path` from now on; loads them when the file exists.
  // Throws StateFileError when it cannot be used. (State files are Linux's: state_file.h.)
  void UseStateFile(const std::string& path);
#endif

  // Writes the registers to the state file now; throws StateFileError when it cannot.
  void SaveState() const {
    if (save_) save_(registers_);
  }

  // Takes one packet from the host. False once the device is lost: the packet is not taken.
  bool TakePacket(std::span<const std::uint8_t> packet);

  // The answer to the last packet, once; none while silent or before any packet.
  std::optional<std::vector<std::uint8_t>> TakeAnswer();

  bool Lost() const { return lost_; }
  void SetLost(bool lost) { lost_ = lost; }
  ModelCode Model() const { return model_; }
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
  RegisterFile registers_{};
  std::uint32_t word_ = 0;
  unsigned packets_ = 0;
  bool lost_ = false;
  std::optional<std::vector<std::uint8_t>> answer_;
  std::function<void(const RegisterFile&)> save_;  // to the state file, when there is one
  std::string saveError_;
};

}  // namespace ondix::sim

/*
 * Simulates the generator. TakePacket turns one host packet into a new tuning word or a register
 * read or write, and stages a 4-byte answer that TakeAnswer hands out once. Each register write is
 * saved at once through Save to the file set by UseStateFile; ReadStateFile and WriteStateFile
 * read and write that file's hex text. The Faults switches decide when the device counts as lost,
 * whether answers come at all, and how many bytes they carry.
 */
#include "sim/generator_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <unistd.h>

namespace ondix::sim {

namespace {

constexpr std::size_t AnswerSize = 4;

std::string Reason() { return std::strerror(errno); }

}  // namespace

// The model register comes from the constructor: UseStateFile overwrites the loaded value and
// TakePacket refuses host writes to it.
GeneratorModel::GeneratorModel(ModelCode model, Faults faults) : model_(model), faults_(faults) {
  registers_[RegModel] = model_;
}

void GeneratorModel::UseStateFile(const std::string& path) {
  bool exists = false;
  // A missing file still sets the path, so the first register write creates it; a file that cannot
  // be read or parsed throws before statePath_ is set.
  auto registers = ReadStateFile(path, exists);
  statePath_ = path;
  if (!exists) return;
  registers[RegModel] = model_;
  registers_ = registers;
}

bool GeneratorModel::TakePacket(std::span<const std::uint8_t> packet) {
  // Checked before counting: with lostAfterPackets 3, packets 1 to 3 are taken and the fourth sets
  // lost_, which nothing here clears again.
  if (faults_.lostAfterPackets && packets_ >= *faults_.lostAfterPackets) lost_ = true;
  if (lost_) return false;
  ++packets_;

  std::vector<std::uint8_t> answer(AnswerSize, 0);
  // An empty packet counts as command 0 and is only echoed.
  const std::uint8_t command = packet.empty() ? 0 : packet[0];
  answer[0] = command;
  // Little-endian: bytes 01 02 03 04 after the command give word 0x04030201. A known command with
  // too short a packet is still answered, with the echo only.
  if (command == CmdSetWord && packet.size() >= 5) {
    word_ = std::uint32_t{packet[1]} | std::uint32_t{packet[2]} << 8 |
            std::uint32_t{packet[3]} << 16 | std::uint32_t{packet[4]} << 24;
  } else if (command == CmdReadReg && packet.size() >= 2) {
    // A read answers with the register's value in byte 0 instead of the echoed command.
    answer[0] = registers_[packet[1]];
  } else if (command == CmdWriteReg && packet.size() >= 3 && packet[1] != RegModel) {
    // A save failure does not refuse the packet; it is only kept in saveError_.
    registers_[packet[1]] = packet[2];
    Save();
  }
  // An answerBytes above 4 is capped at 4; 0 leaves an empty answer.
  if (faults_.answerBytes) answer.resize(std::min<std::size_t>(*faults_.answerBytes, AnswerSize));
  answer_ = std::move(answer);
  return true;
}

std::optional<std::vector<std::uint8_t>> GeneratorModel::TakeAnswer() {
  if (faults_.silent) return std::nullopt;
  // Taking the answer clears it, so asking twice before the next packet gives none the second
  // time.
  return std::exchange(answer_, std::nullopt);
}

void GeneratorModel::SaveState() const {
  if (!statePath_.empty()) WriteStateFile(statePath_, registers_);
}

void GeneratorModel::Save() {
  try {
    SaveState();
    // Cleared on success, so SaveError reflects only the last attempt.
    saveError_.clear();
  } catch (const StateFileError& e) {
    saveError_ = e.what();
  }
}

std::array<std::uint8_t, 256> ReadStateFile(const std::string& path, bool& exists) {
  std::array<std::uint8_t, 256> registers{};
  std::ifstream in(path);
  exists = in.is_open();
  if (!exists) {
    if (errno == ENOENT) return registers;
    throw StateFileError("cannot read state file " + path + ": " + Reason());
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Text from '#' on is dropped: "1F 2a # note" sets register 0x1F to 0x2A.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    unsigned reg = 0, value = 0;
    std::string rest;
    if (!(fields >> std::hex >> reg)) {
      // A line without a leading hex number is accepted only when blank; any other falls through
      // to the throw.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    } else if (fields >> std::hex >> value && reg < 256 && value < 256 && !(fields >> rest)) {
      registers[reg] = static_cast<std::uint8_t>(value);
      continue;
    }
    // Reached on a missing value, a register or value above FF, or trailing text; lines count from
    // 1.
    throw StateFileError(path + ":" + std::to_string(number) +
                         ": not a virtual generator state file (expected \"register value\" in hex)");
  }
  // bad() tells a read error apart from the end of file that ends the loop.
  if (in.bad()) throw StateFileError("cannot read state file " + path + ": " + Reason());
  return registers;
}

void WriteStateFile(const std::string& path, const std::array<std::uint8_t, 256>& registers) {
  const std::string temporary = path + ".new";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) throw StateFileError("cannot write state file " + path + ": " + Reason());
  std::fputs("# Ondix-1 virtual generator: register value (hex)\n", out);
  for (unsigned reg = 0; reg < registers.size(); ++reg) {
    // Zero registers and the model register are left out; reading back yields zero for them
    // anyway.
    if (reg != RegModel && registers[reg] != 0) std::fprintf(out, "%02X %02X\n", reg, registers[reg]);
  }
  // Synced before the rename so the new content is on disk when it replaces the old file.
  bool ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  int error = ok ? 0 : errno;
  // Keeps the first error: a close failure counts only when flush and sync succeeded.
  if (std::fclose(out) != 0 && ok) ok = false, error = errno;
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    // The rename did not happen, so the old file stays as it was.
    std::remove(temporary.c_str());
    throw StateFileError("cannot write state file " + path + ": " + std::strerror(error));
  }
}

}  // namespace ondix::sim

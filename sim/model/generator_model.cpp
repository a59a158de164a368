/*
 * Simulates the generator: each host packet becomes a new tuning word or a register read or write,
 * and its answer is staged for TakeAnswer to hand out once. Register writes are saved through the
 * save_ callback set for the state file, and Faults decide loss, silence and answer length.
 */
#include "sim/model/generator_model.h"

#include <algorithm>
#include <utility>

namespace ondix::sim {

GeneratorModel::GeneratorModel(ModelCode model, Faults faults) : model_(model), faults_(faults) {
  registers_[RegModel] = model_;
}

bool GeneratorModel::TakePacket(std::span<const std::uint8_t> packet) {
  if (faults_.lostAfterPackets && packets_ >= *faults_.lostAfterPackets) lost_ = true;
  if (lost_) return false;
  ++packets_;

  std::vector<std::uint8_t> answer(NaturalAnswerBytes, 0);
  const std::uint8_t command = packet.empty() ? 0 : packet[0];
  answer[0] = command;
  if (command == CmdSetWord && packet.size() >= 5) {
    word_ = std::uint32_t{packet[1]} | std::uint32_t{packet[2]} << 8 | std::uint32_t{packet[3]} << 16 |
            std::uint32_t{packet[4]} << 24;
  } else if (command == CmdReadReg && packet.size() >= 2) {
    answer[0] = registers_[packet[1]];
  } else if (command == CmdWriteReg && packet.size() >= 3 && packet[1] != RegModel) {
    registers_[packet[1]] = packet[2];
    Save();
  }
  // Capped at 64 bytes. Fewer than four truncate the natural answer; more keep its four bytes and
  // pad with AnswerFill, so 6 gives two fill bytes.
  if (faults_.answerBytes) answer.resize(std::min(*faults_.answerBytes, 64u), AnswerFill);
  answer_ = std::move(answer);
  return true;
}

std::optional<std::vector<std::uint8_t>> GeneratorModel::TakeAnswer() {
  if (faults_.silent) return std::nullopt;
  return std::exchange(answer_, std::nullopt);
}

void GeneratorModel::Save() {
  try {
    SaveState();
    saveError_.clear();
  } catch (const std::exception& e) {
    saveError_ = e.what();
  }
}

}  // namespace ondix::sim

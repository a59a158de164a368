// The generator's packet sequences over the link contract, and the rules for its answers: what
// the window, the tool and the server all send. Nothing here throws; a failure gives its reason.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "protocol/link.h"
#include "protocol/tuning_word.h"

namespace ondix::device {

// Each write and each read, in milliseconds.
struct Timeouts {
  std::uint32_t readingMs = 150;  // identifying and reading registers
  std::uint32_t settingMs = 250;  // setting and storing a word
};

class Sequences {
 public:
  explicit Sequences(Link& link, Timeouts timeouts = {}) : link_(link), timeouts_(timeouts) {}

  // A register's value is byte 0 of an answer that has at least one byte.
  std::optional<std::uint8_t> ReadRegister(std::uint8_t reg, Diagnosis& why);
  std::optional<ModelCode> ReadModel(Diagnosis& why) { return ReadRegister(RegModel, why); }
  // All four registers are asked, in order, even after one fails; `why` is the first failure.
  std::optional<TuningWord> ReadStoredWord(Diagnosis& why);

  // A command needs only to have gone through; its answer is not used.
  bool SendWord(TuningWord word, Diagnosis& why);
  // The four register writes, ending at the first that fails so that no half word is stored.
  bool WriteStoredWord(TuningWord word, Diagnosis& why);

  // Runs before each exchange, e.g. to let a more urgent one go first. It may exchange itself.
  void BeforeEachExchange(std::function<void()> hook) { before_ = std::move(hook); }

  Link& link() { return link_; }
  const Timeouts& timeouts() const { return timeouts_; }

 private:
  ExchangeStatus Exchange(PacketBuffer& send, std::uint32_t length, PacketBuffer& answer, std::uint32_t& answerLength,
                          std::uint32_t timeoutMs);
  Diagnosis Reason() const;

  Link& link_;
  Timeouts timeouts_;
  std::function<void()> before_;
};

}  // namespace ondix::device

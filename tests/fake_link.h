// A scripted link: plays one reply per exchange and records what went on the wire. When the
// script runs out the link behaves as closed: every exchange fails with no input or output.
#pragma once

#include <deque>
#include <vector>

#include "protocol/link.h"
#include "protocol/tuning_word.h"

namespace ondix::testing {

struct Reply {
  ExchangeStatus status;
  std::vector<std::uint8_t> bytes;  // copied into the answer; their count is the count read
};

inline Reply Answer(std::vector<std::uint8_t> bytes) {
  return {bytes.size() == 4 ? ExchangeComplete : ExchangeShort, std::move(bytes)};
}

struct SentPacket {
  std::vector<std::uint8_t> bytes;
  std::uint32_t requested;
  std::uint32_t writeTimeoutMs;
  std::uint32_t readTimeoutMs;
};

class FakeLink : public Link {
 public:
  FakeLink() = default;
  explicit FakeLink(std::deque<Reply> script) : replies(std::move(script)) {}

  void OpenUsbLink() override { ++opens; }

  ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                                std::uint32_t& answerLength, std::uint32_t writeTimeoutMs,
                                std::uint32_t readTimeoutMs) override {
    ++exchanges;
    if (replies.empty()) return ExchangeFailed;
    sent.push_back({{send.begin(), send.begin() + packetLength}, answerLength, writeTimeoutMs, readTimeoutMs});
    const Reply reply = replies.front();
    replies.pop_front();
    std::copy(reply.bytes.begin(), reply.bytes.end(), answer.begin());
    answerLength = static_cast<std::uint32_t>(reply.bytes.size());
    return reply.status;
  }

  Diagnosis LastDiagnosis() const override { return diagnosis; }

  std::deque<Reply> replies;
  std::vector<SentPacket> sent;
  int opens = 0;
  int exchanges = 0;
  Diagnosis diagnosis;  // what the link says of its last failure
};

// Answers as a generator of `model` holding the four word bytes would, for a start-up reading.
inline std::deque<Reply> GeneratorReplies(std::uint8_t model, std::vector<std::uint8_t> word) {
  std::deque<Reply> script{Answer({model, 0, 0, 0})};
  for (std::uint8_t b : word) script.push_back(Answer({b, 0, 0, 0}));
  return script;
}

inline std::deque<Reply> Acknowledgements(int count) { return std::deque<Reply>(count, Answer({0, 0, 0, 0})); }

// Restores the process-wide clock after each test.
class ClockIndexGuard {
 public:
  ClockIndexGuard() : saved_(ClockIndex) {}
  ~ClockIndexGuard() { ClockIndex = saved_; }

 private:
  std::int8_t saved_;
};

}  // namespace ondix::testing

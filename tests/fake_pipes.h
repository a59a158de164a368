// A pipe layer that logs every call and plays scripted results.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "link/pipe_layer.h"

namespace ondix::testing {

// Every override appends one line to calls, so a test can compare the exact sequence of loads,
// opens, writes, reads and closes, with their pipes, lengths and timeouts.
class FakePipes : public PipeLayer {
 public:
  // A scripted result holds whether the call succeeds, the count it reports, and the error
  // recorded when it fails.
  struct Transfer {
    bool ok;
    std::uint32_t count;
    PipeError error = PipeError::None;
  };

  bool Load() override {
    calls.push_back("load");
    return loads;
  }
  Pipe Open(const char* selector, const char* endpoint, std::uint32_t direction) override {
    calls.push_back(std::string("open ") + selector + " " + endpoint + " " + std::to_string(direction));
    // The pipe is taken from opens indexed by direction, so direction must be 0 or 1. An
    // InvalidPipe there makes openError the last error.
    const Pipe pipe = opens[direction];
    if (pipe == InvalidPipe) error = openError;
    return pipe;
  }
  bool Write(Pipe pipe, const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
             std::uint32_t timeoutMs) override {
    written.emplace_back(data, data + length);
    calls.push_back("write " + std::to_string(pipe) + " " + std::to_string(length) + " " + std::to_string(timeoutMs));
    return Play(writes, sent);
  }
  bool Read(Pipe pipe, std::uint8_t*, std::uint32_t length, std::uint32_t& received, std::uint32_t timeoutMs) override {
    calls.push_back("read " + std::to_string(pipe) + " " + std::to_string(length) + " " + std::to_string(timeoutMs));
    return Play(reads, received);
  }
  void Close(Pipe pipe) override { calls.push_back("close " + std::to_string(pipe)); }
  const PipeFailure& LastFailure() const override {
    // The failure is rebuilt from the current error on every call, with empty texts when there is
    // none. It is mutable because this method is const.
    failure = {error, error == PipeError::None ? "" : "fake_call", error == PipeError::None ? "" : "FAKE_ERROR"};
    return failure;
  }

  bool loads = true;
  Pipe opens[2] = {10, 11};
  PipeError openError = PipeError::NotFound;
  std::deque<Transfer> writes, reads;  // empty: succeeds with the full count of 4
  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> written;  // the bytes of each write, in order
  PipeError error = PipeError::None;

 private:
  mutable PipeFailure failure;

  // Without a script, a transfer succeeds with 4. A failing transfer records its error but still
  // reports its count, and a later success does not clear that error.
  bool Play(std::deque<Transfer>& script, std::uint32_t& count) {
    Transfer t{true, 4};
    if (!script.empty()) t = script.front(), script.pop_front();
    count = t.count;
    if (!t.ok) error = t.error;
    return t.ok;
  }
};

}  // namespace ondix::testing

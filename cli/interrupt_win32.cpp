#include <windows.h>

#include <atomic>

#include "cli/interrupt.h"

namespace ondix::cli {

namespace {

HANDLE interrupted = nullptr;  // set by the handler
HANDLE finished = nullptr;     // set once the output is back where it belongs
std::atomic<int> raised{0};

// Windows ends the process as soon as the handler of a close, logoff or shutdown returns, and
// allows it a few seconds: it returns once the sweep has put the output back.
constexpr DWORD CloseGraceMs = 4000;

}  // namespace

int __stdcall ConsoleControl(unsigned long event) {
  const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  int expected = 0;
  raised.compare_exchange_strong(expected, closing ? 1 : 2);  // as SIGHUP or SIGINT
  SetEvent(interrupted);
  if (closing) WaitForSingleObject(finished, CloseGraceMs);
  return TRUE;  // handled: the sweep ends itself and leaves the output as it should
}

namespace {

BOOL WINAPI OnControl(DWORD event) { return ConsoleControl(event); }

}  // namespace

Interrupt::Interrupt() {
  interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  raised = 0;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

Interrupt::~Interrupt() {
  Finished();
  SetConsoleCtrlHandler(OnControl, FALSE);
  CloseHandle(interrupted);
  CloseHandle(finished);
  interrupted = finished = nullptr;
}

void Interrupt::Finished() {
  if (finished != nullptr) SetEvent(finished);
}

int Interrupt::Signal() const { return raised.load(); }

bool Interrupt::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait has whole milliseconds; the rest of the last one is spun off.
    const DWORD wait = left.count() > 1 ? static_cast<DWORD>(left.count() - 1) : 0;
    if (WaitForSingleObject(interrupted, wait) == WAIT_OBJECT_0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
  }
}

}  // namespace ondix::cli

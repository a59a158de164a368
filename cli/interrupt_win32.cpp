#include <windows.h>

#include "cli/interrupt.h"

namespace ondix::cli {

namespace {

HANDLE event = nullptr;

BOOL WINAPI OnControl(DWORD) {
  SetEvent(event);
  return TRUE;  // handled: the sweep ends itself and leaves the output as it should
}

}  // namespace

Interrupt::Interrupt() {
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

Interrupt::~Interrupt() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  CloseHandle(event);
  event = nullptr;
}

bool Interrupt::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait has whole milliseconds; the rest of the last one is spun off.
    const DWORD wait = left.count() > 1 ? static_cast<DWORD>(left.count() - 1) : 0;
    if (WaitForSingleObject(event, wait) == WAIT_OBJECT_0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
  }
}

}  // namespace ondix::cli

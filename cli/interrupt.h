// Ctrl+C, SIGTERM and SIGHUP (on Windows, Ctrl+C, Ctrl+Break, closing the console, logoff and
// shutdown) while a long command runs: caught for the life of this object, and waited for
// together with a deadline.
#pragma once

#include <chrono>

namespace ondix::cli {

// What a sweep waits with: until its next deadline, or until it is told to stop.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits until `deadline`; false, at once, when interrupted before or meanwhile.
  virtual bool WaitUntil(std::chrono::steady_clock::time_point deadline) = 0;
  // The signal that interrupted, 0 while none did.
  virtual int Signal() const = 0;
  // What an interruption asked for is done: the output is back where it belongs.
  virtual void Finished() {}
};

class Interrupt final : public Waiter {
 public:
  Interrupt();
  ~Interrupt() override;
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  bool WaitUntil(std::chrono::steady_clock::time_point deadline) override;
  int Signal() const override;
  // The command has cleaned up after the interruption: on Windows a console close may now end
  // the process. Called by the destructor too.
  void Finished() override;
};

#ifdef _WIN32
// The console control handler installed while an Interrupt lives. For a close, logoff or
// shutdown it returns only once Finished() was called (or after the few seconds Windows
// allows), for Windows ends the process when it returns.
int __stdcall ConsoleControl(unsigned long event);
#endif

}  // namespace ondix::cli

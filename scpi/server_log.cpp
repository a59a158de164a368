/*
 * Writes log lines to standard error, each flushed at once; Command lines appear only when
 * verbose, and quiet silences Event unless verbose overrides it.
 */
#include "scpi/server_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ondix::scpi {

ServerLog::ServerLog(bool verbose, bool quiet)
    : verbose_(verbose), quiet_(quiet), journal_(std::getenv("JOURNAL_STREAM") != nullptr) {}

void ServerLog::Event(const std::string& line) {
  if (quiet_ && !verbose_) return;
  // Under the systemd journal (JOURNAL_STREAM set) the journal stamps each line itself, so no time
  // is added.
  if (journal_) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds past the whole second: an epoch time of 1234567 ms gives 567.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s.%03d %s\n", stamp, static_cast<int>(millis), line.c_str());
  }
  std::fflush(stderr);
}

void ServerLog::Command(const std::string& line) {
  if (verbose_) Event(line);
}

}  // namespace ondix::scpi

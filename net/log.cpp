/*
 * Writes ServerLog lines to standard error. The constructor records whether JOURNAL_STREAM is set
 * in the environment. Event escapes control characters in each line and, unless that flag is set,
 * prefixes it with local time to the millisecond. Command logs only in verbose mode.
 */
#include "net/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace ondix::net {

ServerLog::ServerLog(bool verbose, bool quiet)
    : verbose_(verbose), quiet_(quiet), journal_(std::getenv("JOURNAL_STREAM") != nullptr) {}

namespace {

// Lines carry what clients sent: a control character of theirs could end a line or drive the
// terminal, so each is written as \xNN.
std::string Printable(const std::string& line) {
  std::string out;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL are escaped, so "\r" becomes \x0D. Bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 text intact.
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void ServerLog::Event(const std::string& raw) {
  // quiet drops every event unless verbose is also set, which overrides it.
  if (quiet_ && !verbose_) return;
  const std::string line = Printable(raw);
  if (journal_) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // This is the millisecond part of the current time, so a line reads like "12:00:00.042".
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
  // Flushing shows each line at once, even when standard error goes to a file or a pipe.
  std::fflush(stderr);
}

void ServerLog::Command(const std::string& line) {
  if (verbose_) Event(line);
}

}  // namespace ondix::net

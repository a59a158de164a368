// The server's log on standard error, one line per event: with a timestamp on a terminal or in a
// file, without one under systemd, whose journal stamps each line itself.
#pragma once

#include <string>

namespace ondix::net {

class ServerLog {
 public:
  // `quiet`: events too only with `verbose`, for a tool rather than a server.
  explicit ServerLog(bool verbose, bool quiet = false);
  void Event(const std::string& line);    // connections, disconnections, the device
  void Command(const std::string& line);  // each command, with -v only
  bool Verbose() const { return verbose_; }

 private:
  bool verbose_;
  bool quiet_;
  bool journal_;
};

}  // namespace ondix::net

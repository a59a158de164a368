// The raw socket (SCPI-RAW, VISA's TCPIP::host::port::SOCKET): each instrument on a TCP port of
// its own, the listen port for inst0 and the ports after it for the others, or a port pinned to
// one of its names; a SCPI session per connection, messages ended by line feeds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ondix::scpi {
class Server;
}  // namespace ondix::scpi

namespace ondix::raw {

struct Options {
  // Ports pinned to instruments, by any of their names.
  std::vector<std::pair<std::string, std::uint16_t>> pinned;
};

class Server {
 public:
  // Listens for every instrument served now, and for each served later. Throws Error (Usage)
  // when one of those served now cannot be listened for; a later one goes without, logged.
  Server(scpi::Server& server, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::raw

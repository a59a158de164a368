// The web pages' HTTP server, on the instrument server's event loop, on a port of its own, under
// the same allow-list: requests parsed by Boost.Beast's HTTP parser, answered by the Site, and
// the page's live state pushed as Server-Sent Events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scpi/server.h"

namespace ondix::web {

struct Options {
  std::uint16_t port = 8080;
  std::vector<std::string> hosts;  // names the page answers to besides its own (--web-host)
};

class HttpServer {
 public:
  // Throws Error (Usage) when it cannot listen.
  HttpServer(scpi::Server& server, Options options);
  ~HttpServer();
  std::uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::web

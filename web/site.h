// The instrument's web page and its API, apart from any socket: a request in, a response out.
// The page shows the generator live (Server-Sent Events, sent by the HTTP server from State()),
// and acts on it through SCPI sessions of its own, as every transport does; the one conversion
// it asks for is of a value as a person types it, by the rules of ondix1ctl.
#pragma once

#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <vector>
#include <memory>
#include <string>

#include "scpi/instrument.h"
#include "scpi/server.h"
#include "scpi/session.h"

namespace ondix::web {

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string peer;                            // "127.0.0.1:4711", for the log
  std::string local;                           // the address the request came in on
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;
  bool events = false;  // the start of a stream of Server-Sent Events, not a whole answer
  // A SCPI message whose answer completes the response later, with this session.
  std::function<void(std::function<void(Response)>)> later;
};

// The transports besides the raw socket and the page, for the resource strings.
struct SiteTransports {
  bool vxi11 = false;
  std::uint16_t hislip = 0;  // its port, 0 without it
};

class Site {
 public:
  using Transports = SiteTransports;
  // `hosts`: names the page answers to besides the listen address, localhost and the host's own
  // name.
  Site(scpi::Server& server, std::vector<std::string> hosts, Transports transports = {});
  ~Site();
  // The port the page is served on, once it listens: the identification document names it, and
  // a Host names it.
  void Listening(std::uint16_t port) { port_ = port; }

  // Everything a request can ask; a response that comes later (a SCPI message carried out on
  // the generator) has `later` set.
  Response Respond(const Request& request);
  // The state of the generator as the page's events carry it, with the sweep's points from
  // `from` on; `from` is moved past them.
  std::string StateJson(std::size_t& from) const;
  // Whether a Host header (or an Origin's host) names this server: a request for another name
  // is a page of another site that a DNS rebinding sent here.
  bool KnownHost(const std::string& host, const std::string& local) const;

 private:
  Response Scpi(const Request& request);
  Response Value(const Request& request) const;
  Response Identification(const Request& request) const;
  std::string PageHtml(const Request& request);
  // The VISA resource strings of the instrument at `address`.
  std::vector<std::string> Resources(const std::string& address) const;

  scpi::Server& server_;
  std::uint16_t port_ = 0;
  std::vector<std::string> hosts_;
  Transports transports_;
  // The pages served, by id, with their tokens; the oldest is forgotten at the cap.
  std::map<std::string, std::string> issued_;
  std::deque<std::string> issuedOrder_;
  struct PageSession;  // a page's SCPI session, by the page's id
  std::map<std::string, std::unique_ptr<PageSession>> pages_;
};

// "&" "<" ">" "\"" "'" escaped, for text inside HTML or XML.
std::string Escaped(const std::string& text);

}  // namespace ondix::web

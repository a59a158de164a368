// The instruments' web pages and their API, apart from any socket: a request in, a response out.
// `/` lists every instrument live; `/instN/` is instrument N's page, which shows its generator
// live (Server-Sent Events, sent by the HTTP server from StateJson()) and acts on it through SCPI
// sessions of its own, as every transport does; the one conversion it asks for is of a value as
// a person types it, by the rules of ondix1ctl.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scpi/instrument.h"
#include "scpi/server.h"
#include "scpi/session.h"
#include "web/page_token.h"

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
  int stream = -1;      // of that instrument's state; -1: of the list
  // A SCPI message whose answer completes the response later, with this session.
  std::function<void(std::function<void(Response)>)> later;
};

class Site {
 public:
  // `hosts`: names the page answers to besides the listen address, localhost and the host's own
  // name.
  Site(scpi::Server& server, std::vector<std::string> hosts);
  ~Site();
  // The port the page is served on, once it listens: the identification document names it, and
  // a Host names it.
  void Listening(std::uint16_t port) { port_ = port; }

  // Everything a request can ask; a response that comes later (a SCPI message carried out on
  // the generator) has `later` set.
  Response Respond(const Request& request);
  // The state of instrument `number` as its page's events carry it, with the sweep's points from
  // `from` on; `from` is moved past them.
  std::string StateJson(std::size_t number, std::size_t& from) const;
  // Every instrument's names and state, as the list's events carry it.
  std::string ListJson() const;
  // Whether a Host header (or an Origin's host) names this server: a request for another name
  // is a page of another site that a DNS rebinding sent here.
  bool KnownHost(const std::string& host, const std::string& local) const;

 private:
  Response Instrument(const Request& request, scpi::Served& served, const std::string& rest);
  Response Scpi(const Request& request, scpi::Served& served);
  Response Value(const Request& request, scpi::Served& served) const;
  Response List(const Request& request, scpi::Served& served) const;
  Response Identification(const Request& request) const;
  std::string PageHtml(const Request& request, scpi::Served& served);
  std::string ListHtml(const Request& request) const;

  scpi::Server& server_;
  std::uint16_t port_ = 0;
  std::vector<std::string> hosts_;
  PageTokens tokens_;
  struct PageSession;  // a page's SCPI session, by the page's id
  std::map<std::string, std::unique_ptr<PageSession>> pages_;
};

// "&" "<" ">" "\"" "'" escaped, for text inside HTML or XML.
std::string Escaped(const std::string& text);

}  // namespace ondix::web

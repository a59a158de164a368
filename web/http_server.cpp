/*
 * Serves the web pages over HTTP/1.1 on the instrument server's event loop. Impl owns the
 * listening Transport, the Site that answers, and the set of pages following events. Each accepted
 * socket becomes a Connection that buffers input and feeds it to Beast's request parser. It turns
 * each whole request into a Request for Site::Respond and writes the Response at once, later
 * through its callback, or as the head of a Server-Sent Events stream. Instrument changes call
 * StateChanged, which gathers a burst into one SendEvents after EventPause, while a separate timer
 * sends every stream a comment line each KeepAlive.
 */
#include "web/http_server.h"

#include <asio.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <random>
#include <set>

#include "net/limits.h"
#include "net/log.h"
#include "net/transport.h"
#include "web/site.h"

namespace ondix::web {

using asio::ip::tcp;
namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t MaxHeaderBytes = net::WebHeaderBytes, MaxBodyBytes = net::WebBodyBytes;
// A page whose events pile up unread this far is let go.
constexpr std::size_t MaxStreamBacklog = net::MaxPendingOutput / 2;
constexpr auto IdleTimeout = net::WebIdleTimeout;
constexpr auto RequestTimeout = net::WebRequestTime;
constexpr auto EventPause = std::chrono::milliseconds(50);  // the most often a page is told
constexpr auto KeepAlive = std::chrono::seconds(15);

// A status not listed here gets the phrase Error, so a 500 goes out as "500 Error".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string Head(const Response& r, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  head += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  // Nothing the page gets may be framed by, or run code from, anywhere else.
  head += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
  head += "Cache-Control: no-store\r\n";
  // An event stream has no known length, so it gets no Content-Length and always stays open; other
  // answers carry their body's length and ask to close when keepAlive is false.
  if (r.events) return head + "Connection: keep-alive\r\n\r\n";
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

class Connection;

}  // namespace

struct HttpServer::Impl {
  Impl(scpi::Server& s, Options o)
      : server(s),
        options(o),
        web(s.kit(), "web ", net::WebConnections, IdleTimeout),
        site(s, o.hosts),
        events(s.io()),
        keepAlive(s.io()) {}
  scpi::Server& server;
  Options options;
  net::Transport web;
  Site site;
  // Keeps the streaming connections alive until their Closing removes them; StateChanged and the
  // keep-alive timer send only to these.
  std::set<std::shared_ptr<Connection>> streams;
  asio::steady_timer events, keepAlive;
  // eventPending allows at most one wait on the events timer at a time; stopped makes Accept
  // refuse new connections and StateChanged schedule nothing.
  bool eventPending = false, stopped = false;

  void Accept();
  void StateChanged();
  void SendEvents();
  void SendKeepAlive();
  void Stop();
};

namespace {

class Connection final : public net::Connection {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket, std::string name)
      : net::Connection(server.web, std::move(socket), std::move(name)), server_(server), request_(server.server.io()) {
    NewParser();
  }

  // An event for a page that streams them; a page far behind is let go.
  void Event(const std::string& text) {
    // Closes instead of queueing more once the unsent output passes half of MaxPendingOutput.
    if (Pending() > MaxStreamBacklog) return Close(": its events went unread");
    Send(text);
  }
  std::size_t& EventsFrom() { return from_; }
  int Stream() const { return stream_; }  // the instrument it follows; -1: the list

 private:
  void NewParser() {
    // A Beast parser serves one message, so each request gets a fresh one with the same header and
    // body limits.
    parser_.emplace();
    parser_->header_limit(MaxHeaderBytes);
    parser_->body_limit(MaxBodyBytes);
  }
  // No input is asked for while a deferred answer is pending, so requests behind it wait their
  // turn.
  bool WantsInput() const override { return !waiting_; }
  bool Busy() const override { return waiting_ || streaming_; }
  // Removing the connection from streams stops further events to it and drops the set's reference.
  void Closing() override {
    request_.cancel();
    server_.streams.erase(std::static_pointer_cast<Connection>(shared_from_this()));
  }
  // A request begun has RequestTimeout to be whole, however its bytes trickle in.
  void ArmRequest() {
    // The timer starts at a request's first bytes, and only once. Parse clears begun_ and cancels
    // it when the request is whole, so a late expiry finds begun_ false and does nothing. An
    // expiry that comes first answers 408 and closes.
    if (begun_) return;
    begun_ = true;
    request_.expires_after(RequestTimeout);
    request_.async_wait([this, self = shared_from_this()](const std::error_code& error) {
      if (error || Closed() || !begun_) return;
      in_.clear();
      Respond({408, "text/plain; charset=utf-8", "the request did not come whole in time\n", {}, false, -1, {}}, false);
    });
  }
  // Beast's parser takes only whole headers: what it leaves is kept, and given again with more.
  void Received(std::string_view data) override {
    if (streaming_ || closing_) return;  // a stream's page sends nothing more
    in_.append(data);
    Parse();
  }
  void Parse() {
    // Runs until the buffer is used up or the connection stops taking requests. Two pipelined
    // requests in one read are both handled, unless the first is deferred, which stops the loop
    // until its answer calls Parse again. A parser that takes no bytes and is not done ends the
    // loop, so it cannot spin.
    while (!in_.empty() && !Closed() && !waiting_ && !streaming_ && !closing_) {
      ArmRequest();
      boost::beast::error_code error;
      const std::size_t used = parser_->put(boost::asio::buffer(in_.data(), in_.size()), error);
      in_.erase(0, used);
      if (error == http::error::need_more) break;
      if (error) {
        // Any parse error is answered once and closes the connection; the buffered rest is
        // dropped.
        const int status = error == http::error::header_limit ? 431 : error == http::error::body_limit ? 413 : 400;
        in_.clear();
        Respond({status, "text/plain; charset=utf-8", std::string(Reason(status)) + "\n", {}, false, -1, {}}, false);
        return;
      }
      if (parser_->is_done()) {
        // A fresh parser before the request is handled: an answer ready at once takes the
        // next request from within Handle.
        auto message = parser_->release();
        NewParser();
        begun_ = false;
        request_.cancel();
        Handle(std::move(message));
      } else if (used == 0) {
        break;
      }
    }
  }
  void Handle(http::request<http::string_body> message) {
    Touch();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.body = std::move(message.body());
    // Names are lowercased for lookup; a repeated field keeps only its last value.
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    request.peer = Name();
    std::error_code ignored;
    request.local = socket().local_endpoint(ignored).address().to_string();
    keepAlive_ = message.keep_alive();
    Response response;
    // An exception from the Site becomes a logged 500, answered with the request's own keep-alive
    // choice.
    try {
      response = server_.site.Respond(request);
    } catch (const std::exception& e) {
      server_.server.log().Event("web " + Name() + ": internal error: " + e.what());
      response = {500, "text/plain; charset=utf-8", "internal error\n", {}, false, -1, {}};
    }
    server_.server.log().Command("web " + Name() + ": " + request.method + " " + request.target.substr(0, 80) + " -> " +
                                 std::to_string(response.status));
    if (response.later) {
      // waiting_ halts reading and parsing until the answer comes. The callback may come at any
      // time and holds self, so the connection outlives it. Through Later, it sends the answer,
      // parses the bytes kept meanwhile and asks for more.
      waiting_ = true;
      response.later([this, self = shared_from_this()](Response done) {
        Later([this, done = std::move(done)]() mutable {
          waiting_ = false;
          Respond(std::move(done), keepAlive_);
          Parse();
          ReadMore();
        });
      });
      return;
    }
    if (response.events) return Stream(response);
    Respond(std::move(response), keepAlive_);
  }
  void Stream(const Response& response) {
    const auto self = std::static_pointer_cast<Connection>(shared_from_this());
    std::size_t fromPeer = 0;
    for (const auto& s : server_.streams) fromPeer += s->PeerAddress() == PeerAddress() ? 1 : 0;
    // Over the total or the per-peer limit, the page gets a 503 and the connection closes;
    // otherwise only the head is sent, and the body is the events that follow.
    if (server_.streams.size() >= net::WebStreams.total || fromPeer >= net::WebStreams.perPeer)
      return Respond({503, "text/plain; charset=utf-8", "too many pages follow the instrument\n", {}, false, -1, {}},
                     false);
    streaming_ = true;
    in_.clear();
    Send(Head(response, true));
    server_.streams.insert(self);
    from_ = 0;
    stream_ = response.stream;
    server_.StateChanged();  // the state as it is, at once
  }
  void Respond(Response response, bool keepAlive) {
    Send(Head(response, keepAlive) + response.body);
    // closing_ makes Received ignore any further input while the last answer drains.
    if (!keepAlive) {
      closing_ = true;
      CloseWhenSent();
    }
  }

  HttpServer::Impl& server_;
  asio::steady_timer request_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string in_;  // read, not yet parsed
  std::size_t from_ = 0;
  int stream_ = -1;
  bool waiting_ = false, streaming_ = false, keepAlive_ = true, closing_ = false, begun_ = false;
};

}  // namespace

void HttpServer::Impl::Accept() {
  web.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    // After Stop, new sockets get no connection.
    if (stopped) return nullptr;
    return std::make_shared<Connection>(*this, std::move(socket), std::move(name));
  });
}

// Changes come in bursts (a sweep's points): the pages are told at most every EventPause.
void HttpServer::Impl::StateChanged() {
  if (eventPending || stopped || streams.empty()) return;
  eventPending = true;
  events.expires_after(EventPause);
  events.async_wait([this](const std::error_code& error) {
    eventPending = false;
    if (!error) SendEvents();
  });
}

void HttpServer::Impl::SendEvents() {
  std::string list;
  // Iterates over a copy because Event may close a connection, whose Closing erases it from
  // streams mid-loop. The list JSON is built at most once per round and shared by every list page,
  // while each instrument page gets its own StateJson with its own position.
  for (const auto& stream : std::vector<std::shared_ptr<Connection>>(streams.begin(), streams.end())) {
    if (stream->Stream() >= 0) {
      stream->Event("event: state\ndata: " +
                    site.StateJson(static_cast<std::size_t>(stream->Stream()), stream->EventsFrom()) + "\n\n");
    } else {
      if (list.empty()) list = "event: instruments\ndata: " + site.ListJson() + "\n\n";
      stream->Event(list);
    }
  }
}

void HttpServer::Impl::SendKeepAlive() {
  keepAlive.expires_after(KeepAlive);
  // A line starting with a colon is an event-stream comment that pages ignore; it gives idle
  // streams traffic each KeepAlive, and the timer rearms itself until stopped or cancelled.
  keepAlive.async_wait([this](const std::error_code& error) {
    if (error || stopped) return;
    for (const auto& stream : std::vector<std::shared_ptr<Connection>>(streams.begin(), streams.end()))
      stream->Event(": still here\n\n");
    SendKeepAlive();
  });
}

void HttpServer::Impl::Stop() {
  // stopped is set first, so a cancelled wait or a late accept finds it and does nothing further.
  stopped = true;
  events.cancel();
  keepAlive.cancel();
  web.Stop();
}

HttpServer::HttpServer(scpi::Server& server, Options options) : impl_(std::make_unique<Impl>(server, options)) {
  try {
    // Port() means something only once Listen succeeds, and a failure becomes a UsageError; an
    // IPv6 address is bracketed in the logged URL, as URLs require.
    impl_->web.Listen(tcp::endpoint(server.Address(), options.port));
  } catch (const std::system_error& e) {
    throw UsageError("cannot serve the web page on port " + std::to_string(options.port) + ": " + e.code().message());
  }
  impl_->site.Listening(Port());
  server.log().Event(
      "web page on http://" +
      (server.Address().is_v6() ? "[" + server.Address().to_string() + "]" : server.Address().to_string()) + ":" +
      std::to_string(Port()) + "/");
  server.OnServed([this](scpi::Served& served) {
    // Each newly served instrument's changes feed the same coalescing StateChanged as the others.
    served.instrument().OnChange([this] { impl_->StateChanged(); });
    impl_->StateChanged();  // the list has one more
  });
  server.AtStop([this] { impl_->Stop(); });
  impl_->Accept();
  impl_->SendKeepAlive();
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::Port() const { return impl_->web.Port(); }

}  // namespace ondix::web

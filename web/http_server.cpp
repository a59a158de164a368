#include "web/http_server.h"

#include <asio.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <random>
#include <set>

#include "scpi/server_log.h"
#include "web/site.h"

namespace ondix::web {

using asio::ip::tcp;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t MaxConnections = 64;
constexpr std::uint32_t MaxHeaderBytes = 8 * 1024, MaxBodyBytes = 8 * 1024;
constexpr std::size_t MaxStreamBacklog = 256 * 1024;  // a page that does not read its events is let go
constexpr auto IdleTimeout = std::chrono::seconds(60);
constexpr auto EventPause = std::chrono::milliseconds(50);  // the most often a page is told
constexpr auto KeepAlive = std::chrono::seconds(15);
constexpr auto LingerTime = std::chrono::seconds(2);

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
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
  if (r.events) return head + "Connection: keep-alive\r\n\r\n";
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

std::string RandomToken() {
  std::random_device random;
  std::string token;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += hex[random() % 16];
  return token;
}

class Connection;

}  // namespace

struct HttpServer::Impl {
  Impl(scpi::Server& s, Options o)
      : server(s), options(o), acceptor(s.io()), site(s, RandomToken()), events(s.io()), keepAlive(s.io()) {}
  scpi::Server& server;
  Options options;
  tcp::acceptor acceptor;
  Site site;
  std::set<std::shared_ptr<Connection>> connections;
  std::set<std::shared_ptr<Connection>> streams;
  asio::steady_timer events, keepAlive;
  bool eventPending = false, stopped = false;

  void Accept();
  void StateChanged();
  void SendEvents();
  void SendKeepAlive();
  void Stop();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket, std::string name)
      : server_(server), socket_(std::move(socket)), name_(std::move(name)), idle_(server.server.io()) {}

  void Start() {
    NewParser();
    ArmIdle();
    Read();
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    idle_.cancel();
    socket_.close(ignored);
    const auto self = shared_from_this();
    server_.connections.erase(self);
    server_.streams.erase(self);
  }
  // An event for a page that streams them; a page far behind is let go.
  void Event(const std::string& text) {
    if (pending_ > MaxStreamBacklog) return Close();
    Send(text);
  }
  std::size_t& EventsFrom() { return from_; }

 private:
  void NewParser() {
    parser_.emplace();
    parser_->header_limit(MaxHeaderBytes);
    parser_->body_limit(MaxBodyBytes);
  }
  void ArmIdle() {
    idle_.expires_after(IdleTimeout);
    idle_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error && !self->streaming_) self->Close();
    });
  }
  void Read() {
    if (closed_ || waiting_ || reading_) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (error) return self->Close();
      self->Take(std::string_view(self->buffer_, n));
    });
  }
  // Beast's parser takes only whole headers: what it leaves is kept, and given again with more.
  void Take(std::string_view data) {
    in_.append(data);
    while (!in_.empty() && !closed_ && !waiting_ && !streaming_) {
      boost::beast::error_code error;
      const std::size_t used = parser_->put(boost::asio::buffer(in_.data(), in_.size()), error);
      in_.erase(0, used);
      if (error == http::error::need_more) break;
      if (error) {
        const int status = error == http::error::header_limit ? 431 : error == http::error::body_limit ? 413 : 400;
        in_.clear();
        Respond({status, "text/plain; charset=utf-8", std::string(Reason(status)) + "\n", {}, false, {}}, false);
        return;
      }
      if (parser_->is_done()) {
        // A fresh parser before the request is handled: an answer ready at once takes the
        // next request from within Handle.
        auto message = parser_->release();
        NewParser();
        Handle(std::move(message));
      } else if (used == 0) {
        break;
      }
    }
    if (!streaming_ && !waiting_ && !closeAfterWrite_) Read();
  }
  void Handle(http::request<http::string_body> message) {
    ArmIdle();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.body = std::move(message.body());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    request.peer = name_;
    std::error_code ignored;
    request.local = socket_.local_endpoint(ignored).address().to_string();
    keepAlive_ = message.keep_alive();
    Response response;
    try {
      response = server_.site.Respond(request);
    } catch (const std::exception& e) {
      server_.server.log().Event("web " + name_ + ": internal error: " + e.what());
      response = {500, "text/plain; charset=utf-8", "internal error\n", {}, false, {}};
    }
    server_.server.log().Command("web " + name_ + ": " + request.method + " " + request.target.substr(0, 80) + " -> " +
                                 std::to_string(response.status));
    if (response.later) {
      waiting_ = true;
      response.later([self = shared_from_this()](Response done) {
        self->waiting_ = false;
        self->Respond(std::move(done), self->keepAlive_);
        self->Take({});
      });
      return;
    }
    if (response.events) {
      streaming_ = true;
      idle_.cancel();
      Send(Head(response, true));
      server_.streams.insert(shared_from_this());
      from_ = 0;
      server_.StateChanged();  // the state as it is, at once
      Drain();  // a page sends nothing more; its close is seen at once
      return;
    }
    Respond(std::move(response), keepAlive_);
  }
  void Respond(Response response, bool keepAlive) {
    Send(Head(response, keepAlive) + response.body);
    if (!keepAlive) closeAfterWrite_ = true;
  }
  void Send(std::string text) {
    if (closed_) return;
    pending_ += text.size();
    out_.push_back(std::move(text));
    Write();
  }
  void Write() {
    if (writing_ || out_.empty() || closed_) return;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_.front()), [self = shared_from_this()](const std::error_code& error, std::size_t) {
      self->writing_ = false;
      if (error) return self->Close();
      self->pending_ -= self->out_.front().size();
      self->out_.pop_front();
      if (self->out_.empty() && self->closeAfterWrite_) return self->Linger();
      self->Write();
    });
  }
  // Closed at once, a socket with unread input would reset the connection and could take the
  // answer with it: the client is told the end, and what it still sends is read and dropped.
  void Linger() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    idle_.expires_after(LingerTime);
    idle_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->Close();
    });
    Drain();
  }
  // Reads and drops what comes in, until the client closes.
  void Drain() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error, std::size_t) {
      if (self->closed_) return;
      if (error) return self->Close();
      self->Drain();
    });
  }

  HttpServer::Impl& server_;
  tcp::socket socket_;
  std::string name_;
  asio::steady_timer idle_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<std::string> out_;
  std::string in_;  // read, not yet parsed
  std::size_t pending_ = 0, from_ = 0;
  bool closed_ = false, reading_ = false, writing_ = false, waiting_ = false, streaming_ = false, keepAlive_ = true,
       closeAfterWrite_ = false;
  char buffer_[4096];
};

}  // namespace

void HttpServer::Impl::Accept() {
  server.AcceptOn(acceptor, "web ", [this](tcp::socket socket, std::string name) {
    std::error_code ignored;
    if (stopped) return socket.close(ignored);
    if (connections.size() >= MaxConnections) {
      server.log().Event("web: refused " + name + ", " + std::to_string(MaxConnections) + " connections are open");
      return socket.close(ignored);
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket), name);
    connections.insert(connection);
    connection->Start();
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
  for (const auto& stream : std::vector<std::shared_ptr<Connection>>(streams.begin(), streams.end()))
    stream->Event("event: state\ndata: " + site.StateJson(stream->EventsFrom()) + "\n\n");
}

void HttpServer::Impl::SendKeepAlive() {
  keepAlive.expires_after(KeepAlive);
  keepAlive.async_wait([this](const std::error_code& error) {
    if (error || stopped) return;
    for (const auto& stream : std::vector<std::shared_ptr<Connection>>(streams.begin(), streams.end()))
      stream->Event(": still here\n\n");
    SendKeepAlive();
  });
}

void HttpServer::Impl::Stop() {
  stopped = true;
  std::error_code ignored;
  acceptor.close(ignored);
  events.cancel();
  keepAlive.cancel();
  for (const auto& c : std::vector<std::shared_ptr<Connection>>(connections.begin(), connections.end())) c->Close();
}

HttpServer::HttpServer(scpi::Server& server, Options options) : impl_(std::make_unique<Impl>(server, options)) {
  const tcp::endpoint endpoint(server.Address(), options.port);
  std::error_code error;
  impl_->acceptor.open(endpoint.protocol(), error);
  if (!error) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl_->acceptor.bind(endpoint, error);
  if (!error) impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw UsageError("cannot serve the web page on port " + std::to_string(options.port) + ": " + error.message());
  impl_->site.Listening(Port());
  server.log().Event("web page on http://" + (server.Address().is_v6() ? "[" + server.Address().to_string() + "]"
                                                                        : server.Address().to_string()) +
                     ":" + std::to_string(Port()) + "/");
  server.instrument().OnChange([this] { impl_->StateChanged(); });
  server.AtStop([this] { impl_->Stop(); });
  impl_->Accept();
  impl_->SendKeepAlive();
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::Port() const {
  std::error_code ignored;
  return impl_->acceptor.local_endpoint(ignored).port();
}

}  // namespace ondix::web

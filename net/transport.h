// The transport kit: what every network transport of the server is built on, so that each of
// them knows only its bytes and message boundaries, and none of them can be held by a client,
// however slow, stalled or hostile. It knows no instrument and no protocol. A transport is a Transport (one listen, one
// connection set with caps in total and per peer address) and a kind of Connection (bounded output with asynchronous
// writes and back-pressure, an idle time-out, a catch-all around its handlers).
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/limits.h"
#include "net/slots.h"

namespace ondix::net {

class Access;
class ServerLog;

// What every transport of one server shares: its event loop, its log, who may connect, and how
// long a client may hold a slot without traffic (zero: for ever).
struct Kit {
  asio::io_context& io;
  ServerLog& log;
  const Access& access;
  std::chrono::seconds idleTimeout = DefaultIdleTimeout;
};

class Connection;

// One transport's listening socket and its connections.
class Transport {
 public:
  // `what` names the transport in the log ("" for the raw socket, "VXI-11 ", "web "...). Without
  // traffic for the kit's idle time-out a connection that holds its slot and does nothing is
  // closed, and one whose peer takes none of its output is dropped.
  Transport(Kit& kit, std::string what, Caps caps) : Transport(kit, std::move(what), caps, kit.idleTimeout) {}
  Transport(Kit& kit, std::string what, Caps caps, std::chrono::seconds idleTimeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Listens on `endpoint`; throws std::system_error when it cannot.
  void Listen(const asio::ip::tcp::endpoint& endpoint);
  // Accepts until Stop(), handing each admitted socket (allowed network, a slot free or made) to
  // `make`, which returns the connection to start, or null to close it.
  using Make = std::function<std::shared_ptr<Connection>(asio::ip::tcp::socket, std::string name)>;
  void Accept(Make make);
  // Closes the listening socket and every connection, with all they still had to do.
  void Stop();

  std::uint16_t Port() const;
  asio::io_context& io();
  ServerLog& log();
  Kit& kit() { return kit_; }
  std::chrono::seconds IdleTimeout() const { return idleTimeout_; }
  const std::string& What() const { return what_; }
  std::size_t Count() const { return connections_.size(); }

 private:
  friend class Connection;
  void AcceptNext();
  void Gone(const std::shared_ptr<Connection>& connection, const std::string& why);

  Kit& kit_;
  std::string what_;
  Slots slots_;
  std::chrono::seconds idleTimeout_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backOff_;
  bool failing_ = false, stopped_ = false;
  Make make_;
  std::set<std::shared_ptr<Connection>> connections_;
};

// One client's TCP connection. A transport derives its own and says what the bytes mean
// (Received), whether it wants more of them now (WantsInput) and whether it waits for the
// instrument (Busy); the kit reads, writes, times out and closes.
class Connection : public std::enable_shared_from_this<Connection>, public Slot {
 public:
  Connection(Transport& transport, asio::ip::tcp::socket socket, std::string name);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Closes at once, dropping what waits; `why` goes into the log line.
  void Close(const std::string& why = {});
  const std::string& Name() const { return name_; }
  const asio::ip::address& PeerAddress() const override { return peer_; }
  bool Closed() const { return closed_; }
  // Holds its slot and does nothing: nothing to carry out, nothing waiting to be sent.
  bool Quiet() const { return !Busy() && Pending() == 0; }
  // May give its slot to a newcomer.
  bool Idle() const override { return Yields() && Quiet(); }
  SteadyClock::time_point LastActive() const override { return lastActive_; }
  void GiveWay(const std::string& why) override { Close(why); }

 protected:
  // The bytes read, in order. A handler that throws is logged and closes this connection only.
  virtual void Received(std::string_view data) = 0;
  // The peer will send no more (a half-close); by default the connection closes once its output
  // has gone.
  virtual void Ended() { CloseWhenSent(); }
  // False: leave the peer's bytes in the socket for now (back-pressure); say ReadMore() later.
  virtual bool WantsInput() const { return true; }
  // Waits for the instrument or holds something for the peer: not idle.
  virtual bool Busy() const { return false; }
  // False: when quiet, it is still not given up for a newcomer (it holds a session whose own
  // slots say who gives way).
  virtual bool Yields() const { return true; }
  // The connection is closing: drop sessions, links, locks. Called once.
  virtual void Closing() {}

  // Queues `text`; what is queued while a write is on its way goes out together in the next one.
  void Send(std::string_view text);
  std::size_t Pending() const { return queued_.size() + inFlight_.size(); }
  // The idle time-out counts from now.
  void Touch() { lastActive_ = SteadyClock::now(); }
  // Reading resumes if it had paused and is wanted now.
  void ReadMore();
  // Once the output has gone: the end is sent, what the peer still sends is dropped, and the
  // connection closes when the peer closes or after a short linger.
  void CloseWhenSent();
  // Runs `work` later on the loop, with the connection kept alive and the catch-all around it.
  void Later(std::function<void()> work);
  // Runs `work` now with the catch-all around it: a fault closes this connection only.
  void Guarded(const std::function<void()>& work);
  asio::io_context& io();
  Transport& transport() { return transport_; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  void Read();
  void Write();
  void ArmIdle();
  void Linger();

  Transport& transport_;
  asio::ip::tcp::socket socket_;
  std::string name_;
  asio::ip::address peer_;
  asio::steady_timer idle_, linger_;
  std::string queued_, inFlight_;
  SteadyClock::time_point lastActive_ = SteadyClock::now(), writeSince_;
  bool reading_ = false, closed_ = false, ended_ = false, closeWhenSent_ = false, lingering_ = false;
  char buffer_[4096];
};

}  // namespace ondix::net

/*
 * Implements the transport kit: Transport listens and accepts, and Connection runs one client's
 * reads, writes, idle timer and close. Accept stores the factory, and AcceptNext loops. Each
 * accepted socket passes Access::Admit and Slots::MakeRoom before make_ builds a Connection, which
 * is tracked in connections_ and slots_ and then started. Every pending handler of a Connection
 * holds a shared_from_this reference. Reading pauses while output reaches MaxPendingOutput or the
 * subclass wants no input, and resumes after a write or on ReadMore. Close runs only once and ends
 * in Transport::Gone, which drops the transport's reference.
 */
#include "net/transport.h"

#include <asio.hpp>
#include <vector>

#include "net/access.h"
#include "net/log.h"

namespace ondix::net {

using asio::ip::tcp;

namespace {

// After the system refused a connection (no descriptor left, say), accepting waits this long.
constexpr auto AcceptBackOff = std::chrono::milliseconds(100);
// A connection told its end reads and drops what still comes this long, so that unread input
// does not reset the connection and take the last answer with it.
constexpr auto LingerTime = std::chrono::seconds(2);

std::string Seconds(SteadyClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

Transport::Transport(Kit& kit, std::string what, Caps caps, std::chrono::seconds idleTimeout)
    : kit_(kit),
      what_(what),
      slots_(what, "connections", caps),
      idleTimeout_(idleTimeout),
      acceptor_(kit.io),
      backOff_(kit.io) {}

Transport::~Transport() = default;

void Transport::Listen(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  // reuse_address lets a restarted server bind again while old connections still sit in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t Transport::Port() const {
  std::error_code ignored;
  // After a listen on port 0, this returns the port the system picked; if the endpoint cannot be
  // read, the error is ignored.
  return acceptor_.local_endpoint(ignored).port();
}

asio::io_context& Transport::io() { return kit_.io; }
ServerLog& Transport::log() { return kit_.log; }

void Transport::Accept(Make make) {
  make_ = std::move(make);
  AcceptNext();
}

void Transport::AcceptNext() {
  acceptor_.async_accept([this](const std::error_code& error, tcp::socket socket) {
    // Once Stop closes the acceptor, the pending accept completes as aborted, and the loop ends
    // here instead of arming again.
    if (error == asio::error::operation_aborted || stopped_ || !acceptor_.is_open()) return;
    if (error) {
      // failing_ logs only the first of a run of errors, and the retry waits AcceptBackOff instead
      // of spinning, for instance while no descriptor is free.
      if (!failing_) log().Event(what_ + "cannot accept a connection: " + error.message() + "; trying again");
      failing_ = true;
      backOff_.expires_after(AcceptBackOff);
      backOff_.async_wait([this](const std::error_code& e) {
        if (!e && !stopped_) AcceptNext();
      });
      return;
    }
    failing_ = false;
    // A throw from Admit, MakeRoom or make_ is logged and loses only this socket; the loop still
    // arms again below.
    try {
      std::string name;
      std::error_code ignored;
      if (kit_.access.Admit(socket, what_, name, log())) {
        const auto peer = socket.remote_endpoint(ignored).address();
        if (!slots_.MakeRoom(peer, name, log())) {
          socket.close(ignored);
        } else if (auto connection = make_(std::move(socket), name)) {
          // The connection enters both sets before Start, so a Close during Start finds it and
          // logs the disconnection.
          connections_.insert(connection);
          slots_.Add(*connection);
          log().Event(what_ + "connection from " + name);
          connection->Start();
        }
      }
    } catch (const std::exception& e) {
      log().Event(what_ + "internal error while accepting: " + e.what());
    } catch (...) {
      log().Event(what_ + "internal error while accepting");
    }
    AcceptNext();
  });
}

void Transport::Gone(const std::shared_ptr<Connection>& connection, const std::string& why) {
  slots_.Remove(*connection);
  // Gone removes the connection from the slots in any case, but logs only when the connection was
  // still tracked.
  if (connections_.erase(connection) > 0) log().Event(what_ + "disconnected " + connection->Name() + why);
}

void Transport::Stop() {
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  backOff_.cancel();
  // The loop runs over a copy, because each Close calls Gone, which erases from connections_.
  for (const auto& c : std::vector<std::shared_ptr<Connection>>(connections_.begin(), connections_.end())) c->Close();
}

Connection::Connection(Transport& transport, tcp::socket socket, std::string name)
    : transport_(transport),
      socket_(std::move(socket)),
      name_(std::move(name)),
      idle_(transport.io()),
      linger_(transport.io()) {
  std::error_code ignored;
  // If the remote endpoint cannot be read, peer_ keeps a default-constructed address.
  peer_ = socket_.remote_endpoint(ignored).address();
}

Connection::~Connection() = default;

asio::io_context& Connection::io() { return transport_.io(); }

void Connection::Start() {
  ArmIdle();
  Read();
}

void Connection::Close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  const auto self = shared_from_this();  // Gone may hold the last other reference
  // Closing runs while the socket is still open, and a fault in it is logged without stopping the
  // close.
  try {
    Closing();
  } catch (...) {
    transport_.log().Event(transport_.What() + name_ + ": internal error while closing");
  }
  std::error_code ignored;
  idle_.cancel();
  linger_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Clearing and shrinking frees the queued output now, even though pending handlers may keep the
  // object alive a while longer.
  queued_.clear();
  queued_.shrink_to_fit();
  transport_.Gone(self, why);
}

void Connection::Guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    transport_.log().Event(transport_.What() + name_ + ": internal error, the connection closed: " + e.what());
    Close();
  } catch (...) {
    transport_.log().Event(transport_.What() + name_ + ": internal error, the connection closed");
    Close();
  }
}

void Connection::Later(std::function<void()> work) {
  asio::post(io(), [self = shared_from_this(), work = std::move(work)] {
    // Work posted before a close is skipped.
    if (!self->closed_) self->Guarded(work);
  });
}

void Connection::ReadMore() {
  if (!closed_) Read();
}

// A peer is read while it takes its output and the transport wants its bytes: one that does
// not read is left unread (TCP's own flow control then holds it back), so that it cannot make
// the server's memory grow.
void Connection::Read() {
  if (reading_ || closed_ || ended_) return;
  // While lingering, reading goes on regardless of output and WantsInput, so the peer's remaining
  // input is drained and dropped.
  if (!lingering_ && (Pending() >= MaxPendingOutput || !WantsInput())) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const std::error_code& error, std::size_t n) {
                            self->reading_ = false;
                            if (self->closed_) return;
                            if (self->lingering_) {
                              // During the linger, the read data is discarded, and end of file or
                              // any error closes the connection.
                              if (error) return self->Close();
                              return self->Read();
                            }
                            if (error == asio::error::eof) {
                              // ended_ stops any further read. By default, Ended leads to
                              // CloseWhenSent.
                              self->ended_ = true;
                              return self->Guarded([&] { self->Ended(); });
                            }
                            if (error) return self->Close();
                            self->Guarded([&] { self->Received(std::string_view(self->buffer_, n)); });
                            // This read may pause again if Received queued output up to the cap or
                            // WantsInput turned false.
                            self->Read();
                          });
}

void Connection::Send(std::string_view text) {
  if (closed_ || text.empty()) return;
  queued_.append(text);
  Write();
}

void Connection::Write() {
  // Only one async_write runs at a time; whatever is queued meanwhile goes out together in the
  // next one.
  if (closed_ || !inFlight_.empty() || queued_.empty()) return;
  inFlight_.swap(queued_);
  // writeSince_ marks when this write began, so ArmIdle can drop a peer whose write has been in
  // flight for a whole time-out.
  writeSince_ = SteadyClock::now();
  asio::async_write(socket_, asio::buffer(inFlight_),
                    [self = shared_from_this()](const std::error_code& error, std::size_t) {
                      if (self->closed_) return;
                      if (error) return self->Close();
                      self->inFlight_.clear();
                      // A buffer that grew past the cap is released, so one large answer does not
                      // keep its memory.
                      if (self->inFlight_.capacity() > MaxPendingOutput) self->inFlight_.shrink_to_fit();
                      // inFlight_ is empty here, so an empty queued_ means nothing is pending and
                      // the deferred close can begin.
                      if (self->closeWhenSent_ && self->queued_.empty()) return self->Linger();
                      self->Write();
                      self->Read();  // in case reading waited for the output to drain
                    });
}

void Connection::CloseWhenSent() {
  closeWhenSent_ = true;
  // With output still pending, the write handler starts the linger once the output has gone.
  if (Pending() == 0) Linger();
}

void Connection::Linger() {
  if (lingering_ || closed_) return;
  lingering_ = true;
  std::error_code ignored;
  // Only the sending half is shut: the peer sees the end, and its remaining input is still read so
  // that the connection is not reset.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // A peer that has already ended will send nothing more, so there is nothing to linger for.
  if (ended_) return Close();
  linger_.expires_after(LingerTime);
  linger_.async_wait([self = shared_from_this()](const std::error_code& error) {
    // Cancelling during Close completes the wait with an error, so only a real expiry closes here.
    if (!error) self->Close();
  });
  Read();
}

// A connection that holds its slot with no traffic for the idle time-out gives it up; one that
// waits for the instrument does not. One whose peer has taken none of its output for as long is
// dropped, whatever it waits for.
void Connection::ArmIdle() {
  const auto timeout = transport_.IdleTimeout();
  // A zero time-out means the timer is never armed, so a connection is never timed out.
  if (timeout.count() <= 0) return;
  // The timer fires at lastActive_ plus the time-out, and each firing arms again from the current
  // value. With 300 s and a Touch 100 s in, the first firing at 300 s finds 200 s of quiet and
  // arms again for 400 s.
  idle_.expires_at(lastActive_ + timeout);
  idle_.async_wait([self = shared_from_this(), timeout](const std::error_code& error) {
    if (error || self->closed_) return;
    const auto now = SteadyClock::now();
    if (!self->inFlight_.empty() && now - self->writeSince_ >= timeout)
      return self->Close(": took none of its output for " + Seconds(timeout));
    if (now - self->lastActive_ < timeout) return self->ArmIdle();
    // A busy connection, or one with output pending, is not idle, so its count restarts from now.
    if (!self->Quiet()) {
      self->Touch();  // busy: counted from now
      return self->ArmIdle();
    }
    self->Close(": no complete message for " + Seconds(timeout));
  });
}

}  // namespace ondix::net

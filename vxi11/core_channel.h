// VXI-11's core channel: one TCP connection of a client, its calls carried out one at a time, a
// call that waits (a read for its response, a write for the lock) holding the ones after it;
// while one waits, the peer is read only until one more has come. Each link a SCPI session of
// its own on the instrument its device name names, with that instrument's lock.
#pragma once

#include <asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/transport.h"
#include "scpi/instrument_lock.h"
#include "vxi11/codes.h"
#include "vxi11/links.h"
#include "vxi11/rpc.h"

namespace ondix::vxi11 {

class CoreConnection final : public net::Connection {
 public:
  // `abort`: the abort channel, whose port create_link tells.
  CoreConnection(net::Transport& core, const net::Transport& abort, Links& links, asio::ip::tcp::socket socket,
                 std::string name);

  // Closes the link, as destroy_link does; `why` for the log.
  void Destroy(std::int32_t id, const std::string& why);

 private:
  void Received(std::string_view data) override;
  bool WantsInput() const override { return calls_.empty(); }
  bool Busy() const override { return busy_ || !calls_.empty(); }
  void Closing() override;

  void Next();
  void Handle(const Call& call);
  void Answer(std::uint32_t xid, std::string result);
  void AnswerStatus(std::uint32_t xid, Accept status);
  Link* Find(std::int32_t id);
  void ReleaseLock(Link* link) { link->Lock().Release(link->session->LockOwner()); }
  bool MayLock(const Link* link) const { return link->Lock().FreeFor(link->session->LockOwner()); }
  bool TakeLock(Link* link) {
    return link->Lock().Take(link->session->LockOwner(), "VXI-11 link " + std::to_string(link->id) + " from " + Name());
  }
  enum class Waited { Ready, TimedOut, Aborted, Refused };  // Refused: too many wait for the lock
  static std::int32_t Failed(Waited how, std::int32_t otherwise) {
    return how == Waited::Aborted ? Aborted : how == Waited::Refused ? OutOfResources : otherwise;
  }
  // Holds the calls after this one until `ready` holds (checked now and whenever `recheck` is
  // called), `timeoutMs` has passed, or the link's call is aborted; then `then`.
  // Returns the flag that says the wait has ended, or null when `ready` held at once.
  std::shared_ptr<bool> Await(std::uint32_t timeoutMs, std::function<bool()> ready, std::function<void(Waited)> then,
                              std::function<void()>& recheck, Link* link);
  // The same, rechecked whenever the lock is released; returns the recheck, null when `ready`
  // held at once.
  std::shared_ptr<std::function<void()>> AwaitLock(std::uint32_t timeoutMs, std::function<bool()> ready,
                                                   std::function<void(Waited)> then, Link* link);

  void Create(std::uint32_t xid, XdrReader& in);
  void Write(std::uint32_t xid, XdrReader& in);
  void ReadResponse(std::uint32_t xid, XdrReader& in);
  void Lock(std::uint32_t xid, XdrReader& in);

  const net::Transport& abort_;
  Links& server_;
  RecordReader records_;
  std::deque<std::string> calls_;
  bool busy_ = false;
  asio::steady_timer timer_;
  std::shared_ptr<bool> waitDone_;        // of the call that waits, if one does
  scpi::InstrumentLock::Wait lockWatch_;  // its wait at the lock
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace ondix::vxi11

/*
 * Serves VXI-11's core channel over one TCP connection. Bytes are gathered into RPC records,
 * queued in calls_, and handled one at a time, each procedure answering with XDR-encoded results.
 * The connection owns the links it creates; each link has its own SCPI session, whose responses
 * pile up in the link's output until device_read takes them. A call that cannot finish at once (a
 * lock held elsewhere, a session not taking input, no response yet) goes through Await. Await sets
 * busy_, which stops the queue until the wait ends by readiness, time-out or abort, and the next
 * call is then started through Later. Closing and Destroy release a link's lock, close its session
 * and remove it from the shared Links.
 */
#include "vxi11/core_channel.h"

#include <algorithm>

#include "net/limits.h"
#include "net/log.h"
#include "scpi/server.h"
#include "vxi11/codes.h"

namespace ondix::vxi11 {

using asio::ip::tcp;

CoreConnection::CoreConnection(net::Transport& core, const net::Transport& abort, Links& links, tcp::socket socket,
                               std::string name)
    : Connection(core, std::move(socket), std::move(name)),
      abort_(abort),
      server_(links),
      timer_(links.server().io()) {}

// Marking the current wait done makes its finish do nothing. Cancelling the lock watch drops this
// connection's place among the lock's waiters.
void CoreConnection::Closing() {
  timer_.cancel();
  if (waitDone_) *waitDone_ = true;
  lockWatch_.Cancel();  // its wait for the lock is gone with it
  for (auto& link : links_) {
    if (link->Lock().HeldBy(link->session->LockOwner()))
      server_.log().Event("VXI-11 link " + std::to_string(link->id) +
                          " held the lock: released as its connection closed");
    // The lock is released whether or not this link held it. The log line is written only when it
    // did.
    ReleaseLock(link.get());
    link->session->Close();
    server_.Remove(*link);
  }
  links_.clear();
  calls_.clear();
}

void CoreConnection::Received(std::string_view data) {
  // Feed refuses a record longer than MaxCoreRecord. The whole connection is closed rather than
  // answered.
  if (!records_.Feed(data, MaxCoreRecord)) {
    server_.log().Event("VXI-11 " + Name() + ": a record too large, the connection dropped");
    return Close();
  }
  while (auto record = records_.Next()) {
    Touch();
    calls_.push_back(std::move(*record));
  }
  Next();
}

void CoreConnection::Next() {
  // Runs calls in arrival order. A call that starts a wait sets busy_ and stops this loop until
  // its finish resumes it.
  while (!busy_ && !Closed() && !calls_.empty()) {
    const std::string record = std::move(calls_.front());
    calls_.pop_front();
    std::string rejected;
    const auto call = ParseCall(record, rejected);
    if (!call) {
      // A non-empty rejected is a reply ParseCall built for a call it could not accept; it is sent
      // and the queue goes on. An empty one means the bytes were not an RPC call at all.
      if (!rejected.empty()) {
        Send(Framed(rejected));
        continue;
      }
      server_.log().Event("VXI-11 " + Name() + ": not an RPC call, the connection dropped");
      return Close();
    }
    try {
      Handle(*call);
    } catch (const std::exception& e) {
      // A fault of the program: the call fails, the connection and the others go on.
      server_.log().Event("VXI-11 " + Name() + ": internal error: " + e.what());
      // busy_ is cleared so that a wait the failed call may have begun does not keep the queue
      // stopped.
      busy_ = false;
      AnswerStatus(call->xid, Accept::GarbageArguments);
    }
  }
  // While calls are still queued behind a wait, nothing more is read from the socket. A client
  // therefore cannot pile up calls without limit.
  if (calls_.empty()) ReadMore();
}

void CoreConnection::Answer(std::uint32_t xid, std::string result) {
  Send(Framed(Reply(xid, Accept::Success, result)));
}

void CoreConnection::AnswerStatus(std::uint32_t xid, Accept status) { Send(Framed(Reply(xid, status))); }

Link* CoreConnection::Find(std::int32_t id) {
  for (auto& link : links_)
    if (link->id == id) return link.get();
  return nullptr;
}

// If ready() already holds, then runs at once and the result is nullptr. Otherwise it returns the
// wait's done flag, and finish runs at most once, from the timer, from recheck or from
// link->abort, whichever comes first.
std::shared_ptr<bool> CoreConnection::Await(std::uint32_t timeoutMs, std::function<bool()> ready,
                                            std::function<void(Waited)> then, std::function<void()>& recheck,
                                            Link* link) {
  if (ready()) {
    then(Waited::Ready);
    return nullptr;
  }
  busy_ = true;
  auto done = std::make_shared<bool>(false);
  // Kept so that Closing can mark the wait done.
  waitDone_ = done;
  if (link != nullptr) link->waiting = true;
  // Whatever ends the wait, the calls after it go on later, not from inside the one that ended
  // it (a response's arrival, a lock's release).
  const auto finish = [self = std::static_pointer_cast<CoreConnection>(shared_from_this()), done, then,
                       id = link ? link->id : 0](Waited how) {
    // The done flag stops a second ending, such as a recheck arriving after the time-out already
    // answered.
    if (*done || self->Closed()) return;
    *done = true;
    self->timer_.cancel();
    self->lockWatch_.Cancel();
    // The link is found again by id because it may have been destroyed during the wait. Id 0 is
    // used when there is no link.
    if (Link* waiter = self->Find(id)) waiter->waiting = false;
    then(how);
    self->Later([self] {
      self->busy_ = false;
      self->Next();
    });
  };
  // Handed back through the caller's slot. Callers invoke it whenever the condition may have
  // changed: a lock's release, or a new response through link->wake.
  recheck = [finish, ready, done] {
    if (!*done && ready()) finish(Waited::Ready);
  };
  if (link != nullptr) link->abort = [finish] { finish(Waited::Aborted); };
  // A client's time-out longer than net::MaxWaitMs is cut down to it.
  timer_.expires_after(std::chrono::milliseconds(std::min(timeoutMs, net::MaxWaitMs)));
  timer_.async_wait([finish](const std::error_code& error) {
    // A cancelled timer reports an error, so only a real expiry ends the wait as TimedOut.
    if (!error) finish(Waited::TimedOut);
  });
  return done;
}

std::shared_ptr<std::function<void()>> CoreConnection::AwaitLock(std::uint32_t timeoutMs, std::function<bool()> ready,
                                                                 std::function<void(Waited)> then, Link* link) {
  // Looks again at every release, until its wait has ended: another waiter may take the lock
  // first, and this one waits on. The lock's bounds hold for VXI-11 too.
  auto recheck = std::make_shared<std::function<void()>>();
  // Each release of the lock calls recheck. recheck stays empty until Await fills it, so an early
  // release does nothing.
  auto watch = link->Lock().Watch(PeerAddress().to_string(), [recheck] {
    if (*recheck) (*recheck)();
    return false;  // the wait ends with its call, which cancels the watch
  });
  // Refused only when the watch could not join the lock's waiters and the lock cannot be taken now
  // either.
  if (!watch.Waiting() && !ready()) {
    server_.log().Event("VXI-11 link " + std::to_string(link->id) + ": refused a wait for the lock, " +
                        std::to_string(link->Lock().Waiting()) + " wait already");
    then(Waited::Refused);
    return nullptr;
  }
  auto done = Await(timeoutMs, std::move(ready), std::move(then), *recheck, link);
  // Ready at once: no wait began, and the watch is dropped here.
  if (!done) return nullptr;
  server_.log().Command("VXI-11 link " + std::to_string(link->id) + " waits for " +
                        (link->Lock().Held() ? "the lock of " + link->Lock().HolderName() : "room"));
  // Kept until the wait ends, when finish cancels it. busy_ allows only one wait per connection,
  // so one watch member is enough.
  lockWatch_ = std::move(watch);
  return recheck;
}

void CoreConnection::Handle(const Call& call) {
  if (call.program != CoreProgram) return AnswerStatus(call.xid, Accept::ProgramUnavailable);
  // Both the lowest and the highest supported version are ChannelVersion.
  if (call.version != ChannelVersion) return Send(Framed(MismatchReply(call.xid, ChannelVersion, ChannelVersion)));
  XdrReader in(call.arguments);
  const auto status = [&](std::int32_t error) { Answer(call.xid, XdrWriter().Int(error).Data()); };
  // These four read their own arguments, link id included. The rest share the id read below.
  switch (call.procedure) {
    case CreateLink: return Create(call.xid, in);
    case DeviceWrite: return Write(call.xid, in);
    case DeviceRead: return ReadResponse(call.xid, in);
    case DeviceLock: return Lock(call.xid, in);
    default: break;
  }
  const std::int32_t id = in.Int();
  if (in.Failed()) return AnswerStatus(call.xid, Accept::GarbageArguments);
  Link* link = Find(id);
  if (link != nullptr) link->used = net::SteadyClock::now();
  if (link == nullptr) {
    // device_read_stb's reply always carries a status byte after the error, even for an unknown
    // link.
    if (call.procedure == DeviceReadStb) return Answer(call.xid, XdrWriter().Int(InvalidLink).Uint(0).Data());
    // Any procedure numbered up to DestroyLink answers InvalidLink for an unknown id. The
    // interrupt-channel procedures and unknown numbers reach the switch, where none of their cases
    // touches the link.
    if (call.procedure <= DestroyLink) return status(InvalidLink);
  }
  switch (call.procedure) {
    case DeviceReadStb: return Answer(call.xid, XdrWriter().Int(NoError).Uint(link->session->StatusByte()).Data());
    case DeviceTrigger: link->session->DeviceTrigger(); return status(NoError);
    case DeviceClear:
      // Both buffers emptied and whatever waits dropped, as IEEE 488.2's device clear has it.
      link->session->DeviceClear();
      link->output.clear();
      // readOffset is reset along with the buffers, so the next read starts at the beginning of a
      // new response.
      link->outputBytes = link->readOffset = 0;
      return status(NoError);
    case DeviceRemote:
    case DeviceLocal: return status(NoError);  // no front panel to lock out
    case DeviceUnlock:
      // Only the link that holds the lock may unlock it.
      if (!link->Lock().HeldBy(link->session->LockOwner())) return status(NoLockHeld);
      ReleaseLock(link);
      return status(NoError);
    case DeviceEnableSrq: return status(NoError);  // no interrupt channel: service requests are polled (*STB?, readstb)
    case DestroyLink: Destroy(id, ""); return status(NoError);
    case DeviceDoCmd:
    case CreateIntrChan:
    case DestroyIntrChan: return status(OperationNotSupported);
    default: return AnswerStatus(call.xid, Accept::ProcedureUnavailable);
  }
}

void CoreConnection::Create(std::uint32_t xid, XdrReader& in) {
  // clientId is read only to move past it.
  in.Int();  // clientId
  const bool lockDevice = in.Bool();
  const std::uint32_t lockTimeout = in.Uint();
  const std::string device = in.Opaque(MaxDeviceName);
  // All arguments are read before Failed is checked once, because the reader reports any earlier
  // failure there.
  if (in.Failed()) return AnswerStatus(xid, Accept::GarbageArguments);
  const auto refuse = [&](std::int32_t error) {
    // A refused link answers an error, then link id 0, abort port 0 and the maximum write size.
    Answer(xid, XdrWriter().Int(error).Int(0).Uint(0).Uint(MaxReceive).Data());
  };
  // The instrument by any of its names (instN, its serial or path; the plain INSTR is inst0).
  scpi::Served* served = server_.server().Find(device);
  if (served == nullptr) return refuse(DeviceNotAccessible);
  // MakeRoom may refuse a new link for this peer; the client then gets OutOfResources.
  if (!server_.MakeRoom(PeerAddress(), Name())) return refuse(OutOfResources);
  auto link = std::make_unique<Link>();
  link->id = server_.NewId();
  link->owner = this;
  link->instrument = &served->instrument();
  Link* raw = link.get();
  link->session =
      std::make_unique<scpi::Session>(served->instrument(), server_.log(),
                                      Name() + " link " + std::to_string(link->id) + " to " + served->Name().Inst(),
                                      server_.server().options().version, [raw](std::string response) {
                                        // Each response is queued whole, and its size is counted
                                        // in outputBytes. wake lets a waiting read recheck.
                                        raw->outputBytes += response.size();
                                        raw->output.push_back(std::move(response));
                                        if (raw->wake) raw->wake();
                                      });
  // Told from within the session: looked at once the session is done.
  raw->session->WhenReady([this, id = raw->id] {
    Later([this, id] {
      if (Link* link = Find(id); link && link->ready) link->ready();
    });
  });
  server_.Add(*raw);
  links_.push_back(std::move(link));
  server_.log().Event("VXI-11 link " + std::to_string(raw->id) + " from " + Name());
  const std::uint16_t abortPort = abort_.Port();
  const auto created = [this, xid, raw, abortPort](std::int32_t error) {
    Answer(xid, XdrWriter().Int(error).Int(raw->id).Uint(abortPort).Uint(MaxReceive).Data());
  };
  // Without lock_device, the link is answered at once. Otherwise the answer waits until the lock
  // is taken, refused or timed out.
  if (!lockDevice) return created(NoError);
  AwaitLock(
      lockTimeout, [this, raw] { return MayLock(raw); },
      [this, raw, created](Waited how) {
        // Any end other than Ready answers with the error Failed gives for it, with DeviceLocked
        // passed in.
        if (how != Waited::Ready) return created(Failed(how, DeviceLocked));
        TakeLock(raw);
        created(NoError);
      },
      raw);
}

void CoreConnection::Write(std::uint32_t xid, XdrReader& in) {
  const std::int32_t id = in.Int();
  const std::uint32_t ioTimeout = in.Uint();
  const std::uint32_t lockTimeout = in.Uint();
  const std::uint32_t flags = in.Uint();
  // Data longer than MaxReceive, the size create_link announces, makes the reader fail.
  const std::string data = in.Opaque(MaxReceive);
  const auto answer = [this, xid](std::int32_t error, std::size_t size) {
    Answer(xid, XdrWriter().Int(error).Uint(static_cast<std::uint32_t>(size)).Data());
  };
  if (in.Failed()) return answer(ParameterError, 0);  // more than maxRecvSize, or malformed
  Link* link = Find(id);
  if (link == nullptr) return answer(InvalidLink, 0);
  const auto take = [link, data, flags, answer] {
    // A client that does not read its answers is not let grow the server.
    if (link->outputBytes > net::MaxPendingOutput) return answer(OutOfResources, 0);
    link->session->Input(data, (flags & End) != 0);  // END ends a message too
    answer(NoError, data.size());
  };
  // Another link's lock, or messages waiting their turn in the session (back-pressure): the
  // write waits, for the lock up to its lock time-out, for room up to its I/O time-out.
  const auto mayWrite = [this, link] { return MayLock(link) && link->session->WantsInput(); };
  if (mayWrite()) return take();
  // Without the waitlock flag, another link's lock answers DeviceLocked at once. A session that
  // only lacks room is always waited for.
  const bool locked = !MayLock(link);
  if (locked && (flags & WaitLock) == 0) return answer(DeviceLocked, 0);
  // The time-out is picked by what blocks at the start: the lock time-out if locked, otherwise the
  // I/O time-out.
  const auto recheck = AwaitLock(
      locked ? lockTimeout : ioTimeout, mayWrite,
      [this, link, take, answer](Waited how) {
        if (how == Waited::Ready) return take();
        // The error is picked by what still blocks when the wait ends: the lock, or else the
        // session.
        answer(Failed(how, !MayLock(link) ? DeviceLocked : IoTimeout), 0);
      },
      link);
  // Called through Create's WhenReady callback when the session takes input again. recheck is
  // nullptr when the wait was refused.
  link->ready = [recheck] {
    if (recheck) (*recheck)();
  };
}

void CoreConnection::ReadResponse(std::uint32_t xid, XdrReader& in) {
  const std::int32_t id = in.Int();
  const std::uint32_t requestSize = in.Uint();
  const std::uint32_t ioTimeout = in.Uint();
  in.Uint();  // lock_timeout: a read takes nothing another link could be locked out of
  const std::uint32_t flags = in.Uint();
  const char termChar = static_cast<char>(in.Uint());
  if (in.Failed()) return AnswerStatus(xid, Accept::GarbageArguments);
  Link* link = Find(id);
  const auto answer = [this, xid](std::int32_t error, std::int32_t reason, std::string_view data) {
    Answer(xid, XdrWriter().Int(error).Int(reason).Opaque(data).Data());
  };
  if (link == nullptr) return answer(InvalidLink, 0, {});
  const auto give = [link, requestSize, flags, termChar, answer] {
    const std::string& front = link->output.front();
    std::string_view rest = std::string_view(front).substr(link->readOffset);
    // A request size of 0 counts as 1, so every read takes at least one byte. For example, a
    // request of 0 on "ABC" gives "A".
    std::size_t take = std::min<std::size_t>(rest.size(), std::max<std::uint32_t>(requestSize, 1));
    std::int32_t reason = 0;
    if ((flags & TermCharSet) != 0) {
      const auto at = rest.substr(0, take).find(termChar);
      // A term char inside the taken part cuts the read just after it. For example, rest "1.5\n2",
      // request 10 and '\n' give take 4, with reason TermChar only.
      if (at != std::string_view::npos) take = at + 1, reason |= ReasonTermChar;
    }
    // END is set when the rest of the response is taken. Otherwise the request count ended the
    // read, unless the term char did. For example, "ABC" with request 2 gives "AB" and
    // RequestCount.
    if (take == rest.size())
      reason |= ReasonEnd;
    else if ((reason & ReasonTermChar) == 0)
      reason |= ReasonRequestCount;
    const std::string data(rest.substr(0, take));
    link->readOffset += take;
    // A fully read response is dropped from the queue and its bytes are taken off outputBytes.
    if (link->readOffset == front.size()) {
      link->outputBytes -= front.size();
      link->output.pop_front();
      link->readOffset = 0;
    }
    answer(NoError, reason, data);
  };
  // link->wake is the recheck slot, so a response arriving from the session ends the wait.
  Await(
      ioTimeout, [link] { return !link->output.empty(); },
      [link, give, answer](Waited how) {
        // A response that has arrived is given even when the wait timed out. Only an abort answers
        // with an error while output is waiting.
        if (how != Waited::Aborted && !link->output.empty()) return give();
        answer(how == Waited::Aborted ? Aborted : IoTimeout, 0, {});
      },
      link->wake, link);
}

void CoreConnection::Lock(std::uint32_t xid, XdrReader& in) {
  const std::int32_t id = in.Int();
  const std::uint32_t flags = in.Uint();
  const std::uint32_t lockTimeout = in.Uint();
  const auto status = [this, xid](std::int32_t error) { Answer(xid, XdrWriter().Int(error).Data()); };
  if (in.Failed()) return AnswerStatus(xid, Accept::GarbageArguments);
  Link* link = Find(id);
  if (link == nullptr) return status(InvalidLink);
  // TakeLock reports whether the lock was taken now.
  if (TakeLock(link)) return status(NoError);
  if ((flags & WaitLock) == 0) return status(DeviceLocked);
  AwaitLock(
      lockTimeout, [this, link] { return MayLock(link); },
      [this, id, status](Waited how) {
        // The link is found again by id because it may have been destroyed while waiting.
        Link* link = Find(id);
        if (how != Waited::Ready || link == nullptr) return status(Failed(how, DeviceLocked));
        TakeLock(link);
        status(NoError);
      },
      link);
}

// An unknown id does nothing. why is appended to the log line.
void CoreConnection::Destroy(std::int32_t id, const std::string& why) {
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if ((*it)->id != id) continue;
    // The lock is released and the session closed before the link leaves Links and its unique_ptr
    // frees it.
    ReleaseLock(it->get());
    (*it)->session->Close();
    server_.Remove(**it);
    server_.log().Event("VXI-11 link " + std::to_string(id) + " closed" + why);
    links_.erase(it);
    return;
  }
}

}  // namespace ondix::vxi11

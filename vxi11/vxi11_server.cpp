#include "vxi11/vxi11_server.h"

#include <asio.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "scpi/instrument.h"
#include "scpi/network_interface.h"
#include "net/log.h"
#include "scpi/session.h"
#include "net/access.h"
#include "net/transport.h"
#include "vxi11/rpc.h"

namespace ondix::vxi11 {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

enum Procedure : std::uint32_t {
  CreateLink = 10,
  DeviceWrite = 11,
  DeviceRead = 12,
  DeviceReadStb = 13,
  DeviceTrigger = 14,
  DeviceClear = 15,
  DeviceRemote = 16,
  DeviceLocal = 17,
  DeviceLock = 18,
  DeviceUnlock = 19,
  DeviceEnableSrq = 20,
  DeviceDoCmd = 22,
  DestroyLink = 23,
  CreateIntrChan = 25,
  DestroyIntrChan = 26,
  DeviceAbort = 1,  // on the abort channel
};

// VXI-11's error codes.
enum Status : std::int32_t {
  NoError = 0,
  SyntaxError = 1,
  DeviceNotAccessible = 3,
  InvalidLink = 4,
  ParameterError = 5,
  OperationNotSupported = 8,
  OutOfResources = 9,
  DeviceLocked = 11,
  NoLockHeld = 12,
  IoTimeout = 15,
  Aborted = 23,
};

constexpr std::uint32_t WaitLock = 1, End = 8, TermCharSet = 128;
constexpr std::int32_t ReasonRequestCount = 1, ReasonTermChar = 2, ReasonEnd = 4;
constexpr std::size_t MaxLinks = 32;
constexpr std::uint32_t MaxReceive = 4096;  // what a write carries at most, as create_link tells
constexpr std::size_t MaxDeviceName = 256;
constexpr std::uint32_t PortmapNull = 0, PortmapSet = 1, PortmapUnset = 2, PortmapGetPort = 3, PortmapDump = 4;
constexpr std::uint32_t ProtocolTcp = 6, ProtocolUdp = 17;
// A wait a client asks for is kept within this, so that none holds a call for ever.
constexpr std::uint32_t MaxWaitMs = 3600 * 1000;

using SteadyClock = std::chrono::steady_clock;

struct Link;
class CoreConnection;

}  // namespace

struct Server::Impl {
  Impl(scpi::Server& s, Options o);

  scpi::Server& server;
  Options options;
  net::Transport core, abort;
  std::unique_ptr<net::Transport> portmapTcp;
  std::unique_ptr<udp::socket> portmapUdp;
  bool registered = false;  // with the system's rpcbind
  unsigned udpInterface = 0;  // the portmapper's UDP socket takes this interface's datagrams only
  std::map<std::int32_t, Link*> links;
  std::int32_t nextLink = 1;
  // Room for a new link: at a cap the link idle the longest gives way, one of the same peer's
  // first.
  net::Slots links_;
  asio::steady_timer watch;  // links left idle, and a lock held by a client gone quiet

  net::ServerLog& log() { return server.log(); }
  void Stop();
  void Watch();
  std::string Portmap(const Call& call);
};

namespace {

struct Link final : net::Slot {
  std::int32_t id = 0;
  CoreConnection* owner = nullptr;
  scpi::Instrument* instrument = nullptr;  // the one its device name named
  std::unique_ptr<scpi::Session> session;
  std::deque<std::string> output;  // responses not yet read, each with its line end
  std::size_t outputBytes = 0, readOffset = 0;
  std::function<void()> wake;    // a read waiting for a response
  std::function<void()> abort;   // ends the call of this link that waits, with Aborted
  std::function<void()> ready;   // a write waiting for room in the session
  bool waiting = false;          // a call of this link waits
  SteadyClock::time_point used = SteadyClock::now();  // its last call
  bool Busy() const { return waiting || !output.empty() || !session->Idle(); }
  scpi::InstrumentLock& Lock() const { return instrument->Lock(); }
  // A link that holds the lock never gives way: its client would lose the lock unawares.
  bool Idle() const override { return !Busy() && !Lock().HeldBy(session->LockOwner()); }
  const asio::ip::address& PeerAddress() const override;
  SteadyClock::time_point LastActive() const override { return used; }
  void GiveWay(const std::string& why) override;
};

// What a core-channel call carries at most: a write of MaxReceive bytes and its headers.
constexpr std::size_t MaxCoreRecord = 16 * 1024;
// Links in all, and of them from one address.
constexpr std::size_t MaxLinksPerPeer = 16;

// One TCP connection of the core channel: its calls are carried out one at a time, a call that
// waits (a read for its response, a write for the lock) holding the ones after it; while one
// waits, the peer is read only until one more has come.
class CoreConnection final : public net::Connection {
 public:
  CoreConnection(Server::Impl& server, tcp::socket socket, std::string name)
      : Connection(server.core, std::move(socket), std::move(name)), server_(server), timer_(server.server.io()) {}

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
  std::shared_ptr<std::function<void()>> AwaitLock(std::uint32_t timeoutMs, std::function<bool()> ready, std::function<void(Waited)> then, Link* link);

  void Create(std::uint32_t xid, XdrReader& in);
  void Write(std::uint32_t xid, XdrReader& in);
  void ReadResponse(std::uint32_t xid, XdrReader& in);
  void Lock(std::uint32_t xid, XdrReader& in);

  Server::Impl& server_;
  RecordReader records_;
  std::deque<std::string> calls_;
  bool busy_ = false;
  asio::steady_timer timer_;
  std::shared_ptr<bool> waitDone_;  // of the call that waits, if one does
  scpi::InstrumentLock::Wait lockWatch_;  // its wait at the lock
  std::vector<std::unique_ptr<Link>> links_;
};

void CoreConnection::Closing() {
  timer_.cancel();
  if (waitDone_) *waitDone_ = true;
  lockWatch_.Cancel();  // its wait for the lock is gone with it
  for (auto& link : links_) {
    if (link->Lock().HeldBy(link->session->LockOwner()))
      server_.log().Event("VXI-11 link " + std::to_string(link->id) + " held the lock: released as its connection closed");
    ReleaseLock(link.get());
    link->session->Close();
    server_.links.erase(link->id);
    server_.links_.Remove(*link);
  }
  links_.clear();
  calls_.clear();
}

void CoreConnection::Received(std::string_view data) {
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
  while (!busy_ && !Closed() && !calls_.empty()) {
    const std::string record = std::move(calls_.front());
    calls_.pop_front();
    std::string rejected;
    const auto call = ParseCall(record, rejected);
    if (!call) {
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
      busy_ = false;
      AnswerStatus(call->xid, Accept::GarbageArguments);
    }
  }
  if (calls_.empty()) ReadMore();
}

void CoreConnection::Answer(std::uint32_t xid, std::string result) { Send(Framed(Reply(xid, Accept::Success, result))); }

void CoreConnection::AnswerStatus(std::uint32_t xid, Accept status) { Send(Framed(Reply(xid, status))); }

Link* CoreConnection::Find(std::int32_t id) {
  for (auto& link : links_)
    if (link->id == id) return link.get();
  return nullptr;
}

std::shared_ptr<bool> CoreConnection::Await(std::uint32_t timeoutMs, std::function<bool()> ready,
                                            std::function<void(Waited)> then, std::function<void()>& recheck, Link* link) {
  if (ready()) {
    then(Waited::Ready);
    return nullptr;
  }
  busy_ = true;
  auto done = std::make_shared<bool>(false);
  waitDone_ = done;
  if (link != nullptr) link->waiting = true;
  // Whatever ends the wait, the calls after it go on later, not from inside the one that ended
  // it (a response's arrival, a lock's release).
  const auto finish = [self = std::static_pointer_cast<CoreConnection>(shared_from_this()), done, then,
                       id = link ? link->id : 0](Waited how) {
    if (*done || self->Closed()) return;
    *done = true;
    self->timer_.cancel();
    self->lockWatch_.Cancel();
    if (Link* waiter = self->Find(id)) waiter->waiting = false;
    then(how);
    self->Later([self] {
      self->busy_ = false;
      self->Next();
    });
  };
  recheck = [finish, ready, done] {
    if (!*done && ready()) finish(Waited::Ready);
  };
  if (link != nullptr) link->abort = [finish] { finish(Waited::Aborted); };
  timer_.expires_after(std::chrono::milliseconds(std::min(timeoutMs, MaxWaitMs)));
  timer_.async_wait([finish](const std::error_code& error) {
    if (!error) finish(Waited::TimedOut);
  });
  return done;
}

std::shared_ptr<std::function<void()>> CoreConnection::AwaitLock(std::uint32_t timeoutMs, std::function<bool()> ready,
                                                                std::function<void(Waited)> then, Link* link) {
  // Looks again at every release, until its wait has ended: another waiter may take the lock
  // first, and this one waits on. The lock's bounds hold for VXI-11 too.
  auto recheck = std::make_shared<std::function<void()>>();
  auto watch = link->Lock().Watch(PeerAddress().to_string(), [recheck] {
    if (*recheck) (*recheck)();
    return false;  // the wait ends with its call, which cancels the watch
  });
  if (!watch.Waiting() && !ready()) {
    server_.log().Event("VXI-11 link " + std::to_string(link->id) + ": refused a wait for the lock, " +
                        std::to_string(link->Lock().Waiting()) + " wait already");
    then(Waited::Refused);
    return nullptr;
  }
  auto done = Await(timeoutMs, std::move(ready), std::move(then), *recheck, link);
  if (!done) return nullptr;
  server_.log().Command("VXI-11 link " + std::to_string(link->id) + " waits for " +
                        (link->Lock().Held() ? "the lock of " + link->Lock().HolderName() : "room"));
  lockWatch_ = std::move(watch);
  return recheck;
}

void CoreConnection::Handle(const Call& call) {
  if (call.program != CoreProgram) return AnswerStatus(call.xid, Accept::ProgramUnavailable);
  if (call.version != ChannelVersion) return Send(Framed(MismatchReply(call.xid, ChannelVersion, ChannelVersion)));
  XdrReader in(call.arguments);
  const auto status = [&](std::int32_t error) { Answer(call.xid, XdrWriter().Int(error).Data()); };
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
  if (link != nullptr) link->used = SteadyClock::now();
  if (link == nullptr) {
    if (call.procedure == DeviceReadStb) return Answer(call.xid, XdrWriter().Int(InvalidLink).Uint(0).Data());
    if (call.procedure <= DestroyLink) return status(InvalidLink);
  }
  switch (call.procedure) {
    case DeviceReadStb:
      return Answer(call.xid, XdrWriter().Int(NoError).Uint(link->session->StatusByte()).Data());
    case DeviceTrigger:
      link->session->DeviceTrigger();
      return status(NoError);
    case DeviceClear:
      // Both buffers emptied and whatever waits dropped, as IEEE 488.2's device clear has it.
      link->session->DeviceClear();
      link->output.clear();
      link->outputBytes = link->readOffset = 0;
      return status(NoError);
    case DeviceRemote:
    case DeviceLocal:
      return status(NoError);  // no front panel to lock out
    case DeviceUnlock:
      if (!link->Lock().HeldBy(link->session->LockOwner())) return status(NoLockHeld);
      ReleaseLock(link);
      return status(NoError);
    case DeviceEnableSrq:
      return status(NoError);  // no interrupt channel: service requests are polled (*STB?, readstb)
    case DestroyLink:
      Destroy(id, "");
      return status(NoError);
    case DeviceDoCmd:
    case CreateIntrChan:
    case DestroyIntrChan:
      return status(OperationNotSupported);
    default:
      return AnswerStatus(call.xid, Accept::ProcedureUnavailable);
  }
}

void CoreConnection::Create(std::uint32_t xid, XdrReader& in) {
  in.Int();  // clientId
  const bool lockDevice = in.Bool();
  const std::uint32_t lockTimeout = in.Uint();
  const std::string device = in.Opaque(MaxDeviceName);
  if (in.Failed()) return AnswerStatus(xid, Accept::GarbageArguments);
  const auto refuse = [&](std::int32_t error) {
    Answer(xid, XdrWriter().Int(error).Int(0).Uint(0).Uint(MaxReceive).Data());
  };
  // The instrument by any of its names (instN, its serial or path; the plain INSTR is inst0).
  scpi::Served* served = server_.server.Find(device);
  if (served == nullptr) return refuse(DeviceNotAccessible);
  if (!server_.links_.MakeRoom(PeerAddress(), Name(), server_.log())) return refuse(OutOfResources);
  auto link = std::make_unique<Link>();
  link->id = server_.nextLink++;
  link->owner = this;
  link->instrument = &served->instrument();
  Link* raw = link.get();
  link->session = std::make_unique<scpi::Session>(served->instrument(), server_.log(),
                                                  Name() + " link " + std::to_string(link->id) + " to " + served->Name().Inst(),
                                                  server_.server.options().version, [raw](std::string response) {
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
  server_.links[link->id] = raw;
  server_.links_.Add(*raw);
  links_.push_back(std::move(link));
  server_.log().Event("VXI-11 link " + std::to_string(raw->id) + " from " + Name());
  const std::uint16_t abortPort = server_.abort.Port();
  const auto created = [this, xid, raw, abortPort](std::int32_t error) {
    Answer(xid, XdrWriter().Int(error).Int(raw->id).Uint(abortPort).Uint(MaxReceive).Data());
  };
  if (!lockDevice) return created(NoError);
  AwaitLock(
      lockTimeout, [this, raw] { return MayLock(raw); },
      [this, raw, created](Waited how) {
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
  const bool locked = !MayLock(link);
  if (locked && (flags & WaitLock) == 0) return answer(DeviceLocked, 0);
  const auto recheck = AwaitLock(
      locked ? lockTimeout : ioTimeout, mayWrite,
      [this, link, take, answer](Waited how) {
        if (how == Waited::Ready) return take();
        answer(Failed(how, !MayLock(link) ? DeviceLocked : IoTimeout), 0);
      },
      link);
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
    std::size_t take = std::min<std::size_t>(rest.size(), std::max<std::uint32_t>(requestSize, 1));
    std::int32_t reason = 0;
    if ((flags & TermCharSet) != 0) {
      const auto at = rest.substr(0, take).find(termChar);
      if (at != std::string_view::npos) take = at + 1, reason |= ReasonTermChar;
    }
    if (take == rest.size()) reason |= ReasonEnd;
    else if ((reason & ReasonTermChar) == 0) reason |= ReasonRequestCount;
    const std::string data(rest.substr(0, take));
    link->readOffset += take;
    if (link->readOffset == front.size()) {
      link->outputBytes -= front.size();
      link->output.pop_front();
      link->readOffset = 0;
    }
    answer(NoError, reason, data);
  };
  Await(
      ioTimeout, [link] { return !link->output.empty(); },
      [link, give, answer](Waited how) {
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
  if (TakeLock(link)) return status(NoError);
  if ((flags & WaitLock) == 0) return status(DeviceLocked);
  AwaitLock(
      lockTimeout, [this, link] { return MayLock(link); },
      [this, id, status](Waited how) {
        Link* link = Find(id);
        if (how != Waited::Ready || link == nullptr) return status(Failed(how, DeviceLocked));
        TakeLock(link);
        status(NoError);
      },
      link);
}

const asio::ip::address& Link::PeerAddress() const { return owner->PeerAddress(); }
void Link::GiveWay(const std::string& why) { owner->Destroy(id, why); }

void CoreConnection::Destroy(std::int32_t id, const std::string& why) {
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if ((*it)->id != id) continue;
    ReleaseLock(it->get());
    (*it)->session->Close();
    server_.links.erase(id);
    server_.links_.Remove(**it);
    server_.log().Event("VXI-11 link " + std::to_string(id) + " closed" + why);
    links_.erase(it);
    return;
  }
}

}  // namespace

// A connection of the abort channel or of the portmapper over TCP: record-marked calls, one
// reply each, read only while the peer takes its replies.
class ReplyConnection final : public net::Connection {
 public:
  using Answer = std::function<std::string(const Call&)>;
  // `inUse`: whether the connection is needed though quiet (an abort channel while its client
  // has links), so that it neither idles out nor gives way.
  ReplyConnection(net::Transport& transport, tcp::socket socket, std::string name, Answer answer,
                  std::function<bool(const asio::ip::address&)> inUse = {})
      : Connection(transport, std::move(socket), std::move(name)), answer_(std::move(answer)), inUse_(std::move(inUse)) {}

 private:
  void Received(std::string_view data) override {
    if (!records_.Feed(data, 1024)) return Close(": a record too large");
    while (auto record = records_.Next()) {
      Touch();
      std::string rejected;
      const auto call = ParseCall(*record, rejected);
      if (!call && rejected.empty()) return Close(": not an RPC call");
      Send(Framed(call ? answer_(*call) : rejected));
    }
  }
  bool WantsInput() const override { return Pending() == 0; }
  bool Busy() const override { return inUse_ && inUse_(PeerAddress()); }

  Answer answer_;
  std::function<bool(const asio::ip::address&)> inUse_;
  RecordReader records_;
};

Server::Impl::Impl(scpi::Server& s, Options o)
    : server(s), options(o), core(s.kit(), "VXI-11 ", net::Vxi11Links), abort(s.kit(), "VXI-11 abort ", net::Vxi11Links),
      links_("VXI-11 ", "links", net::Vxi11Links), watch(s.io()) {}

// device_abort ends a call that waits on a link's core channel.
std::string AbortCall(Server::Impl& server, const Call& call) {
  if (call.program != AbortProgram) return Reply(call.xid, Accept::ProgramUnavailable);
  if (call.procedure != DeviceAbort) return Reply(call.xid, Accept::ProcedureUnavailable);
  XdrReader in(call.arguments);
  const std::int32_t id = in.Int();
  const auto found = server.links.find(id);
  std::int32_t status = InvalidLink;
  if (found != server.links.end()) {
    status = NoError;
    if (found->second->abort) found->second->abort();
  }
  return Reply(call.xid, Accept::Success, XdrWriter().Int(status).Data());
}

// Once a second: a link without a call for the idle time-out is closed, and so is the lock of
// a link whose client has gone quiet (stopped, say, with its connection still open).
void Server::Impl::Watch() {
  const auto timeout = server.options().idleTimeout;
  if (timeout.count() <= 0) return;
  watch.expires_after(std::chrono::seconds(1));
  watch.async_wait([this, timeout](const std::error_code& error) {
    if (error) return;
    try {
      const auto now = SteadyClock::now();
      std::vector<Link*> quiet;
      for (const auto& [id, link] : links)
        if (now - link->used >= timeout) quiet.push_back(link);
      for (Link* link : quiet) {
        const std::string why = ": no call for " + std::to_string(timeout.count()) + " s";
        if (link->Lock().HeldBy(link->session->LockOwner())) {
          log().Event("VXI-11 link " + std::to_string(link->id) + " held the lock" + why + ": released");
          link->Lock().Release(link->session->LockOwner());
        }
        if (!link->Busy()) link->owner->Destroy(link->id, why);
      }
    } catch (const std::exception& e) {
      log().Event(std::string("VXI-11: internal error while watching the links: ") + e.what());
    }
    Watch();
  });
}

std::string Server::Impl::Portmap(const Call& call) {
  if (call.program != PortmapperProgram) return Reply(call.xid, Accept::ProgramUnavailable);
  if (call.version != PortmapperVersion) return MismatchReply(call.xid, PortmapperVersion, PortmapperVersion);
  XdrReader in(call.arguments);
  const std::uint16_t corePort = core.Port();
  switch (call.procedure) {
    case PortmapNull:
      return Reply(call.xid, Accept::Success);
    case PortmapGetPort: {
      const std::uint32_t program = in.Uint(), version = in.Uint(), protocol = in.Uint();
      if (in.Failed()) return Reply(call.xid, Accept::GarbageArguments);
      std::uint32_t port = 0;
      if (program == CoreProgram && version == ChannelVersion && protocol == ProtocolTcp) port = corePort;
      if (program == PortmapperProgram && version == PortmapperVersion) port = options.portmapperPort;
      return Reply(call.xid, Accept::Success, XdrWriter().Uint(port).Data());
    }
    case PortmapDump: {
      XdrWriter list;
      const auto entry = [&](std::uint32_t program, std::uint32_t version, std::uint32_t protocol, std::uint32_t port) {
        list.Bool(true).Uint(program).Uint(version).Uint(protocol).Uint(port);
      };
      entry(PortmapperProgram, PortmapperVersion, ProtocolTcp, options.portmapperPort);
      entry(PortmapperProgram, PortmapperVersion, ProtocolUdp, options.portmapperPort);
      entry(CoreProgram, ChannelVersion, ProtocolTcp, corePort);
      list.Bool(false);
      return Reply(call.xid, Accept::Success, list.Data());
    }
    case PortmapSet:
    case PortmapUnset:
      return Reply(call.xid, Accept::Success, XdrWriter().Bool(false).Data());  // no other program's
    default:
      return Reply(call.xid, Accept::ProcedureUnavailable);
  }
}

void Server::Impl::Stop() {
  std::error_code ignored;
  watch.cancel();
  core.Stop();
  abort.Stop();
  if (portmapTcp) portmapTcp->Stop();
  if (portmapUdp) portmapUdp->close(ignored);
  if (registered) {
    // Taken back from rpcbind, so that no client is sent to a port nobody serves.
    udp::socket socket(server.io());
    socket.open(udp::v4(), ignored);
    const std::string call = XdrWriter().Uint(2).Uint(0).Uint(RpcVersion).Uint(PortmapperProgram).Uint(PortmapperVersion)
                                 .Uint(PortmapUnset).Uint(0).Uint(0).Uint(0).Uint(0)
                                 .Uint(CoreProgram).Uint(ChannelVersion).Uint(ProtocolTcp).Uint(0).Data();
    socket.send_to(asio::buffer(call), udp::endpoint(asio::ip::address_v4::loopback(), PortmapperPort), 0, ignored);
  }
}

namespace {

// A call to the system's portmapper on loopback, answered within a short while or not at all.
std::optional<std::string> AskRpcbind(asio::io_context& io, const std::string& call) {
  std::error_code error;
  udp::socket socket(io);
  socket.open(udp::v4(), error);
  if (error) return std::nullopt;
  socket.send_to(asio::buffer(call), udp::endpoint(asio::ip::address_v4::loopback(), PortmapperPort), 0, error);
  if (error) return std::nullopt;
  socket.non_blocking(true, error);
  char reply[512];
  for (int tries = 0; tries < 30; ++tries) {
    const std::size_t n = socket.receive(asio::buffer(reply), 0, error);
    if (!error) return std::string(reply, n);
    if (error != asio::error::would_block) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// One datagram to the portmapper, answered when its sender is in the allowed networks.
void AnswerDatagram(Server::Impl& server, std::string_view datagram, const udp::endpoint& from,
                    const std::function<void(const std::string&)>& reply) {
  if (!server.server.kit().access.Allowed(from.address())) return;
  std::string rejected;
  const auto call = ParseCall(datagram, rejected);
  const std::string answer = call ? server.Portmap(*call) : rejected;
  if (!answer.empty()) reply(answer);
  if (call && call->procedure == PortmapGetPort && call->program == PortmapperProgram)
    server.log().Command("VXI-11 portmapper: GETPORT from " + from.address().to_string());
}

void ServeUdp(Server::Impl& server, std::shared_ptr<std::array<char, 1024>> buffer, std::shared_ptr<udp::endpoint> from) {
  server.portmapUdp->async_receive_from(
      asio::buffer(*buffer), *from, [&server, buffer, from](const std::error_code& error, std::size_t n) {
        if (error == asio::error::operation_aborted || !server.portmapUdp || !server.portmapUdp->is_open()) return;
        // Broadcast discovery comes this way too. Never blocks the loop: a reply the socket has
        // no room for is dropped, as UDP may.
        if (!error)
          AnswerDatagram(server, {buffer->data(), n}, *from, [&server, from](const std::string& reply) {
            std::error_code ignored;
            server.portmapUdp->send_to(asio::buffer(reply), *from, 0, ignored);
          });
        ServeUdp(server, buffer, from);
      });
}

#if defined(__linux__)
// A message header for recvmsg and sendmsg: a peer, one buffer, and room for IP_PKTINFO.
msghdr PacketHeader(sockaddr_in& peer, iovec& io, char* control, std::size_t controlSize) {
  msghdr header{};
  header.msg_name = &peer;
  header.msg_namelen = sizeof peer;
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = controlSize;
  return header;
}

// Listening on one address of an interface, the portmapper's socket is bound to every address,
// since Linux delivers no broadcast to a socket bound to a unicast one; what did not come in on
// that interface is dropped, and replies leave from the listen address.
void ServeUdpOn(Server::Impl& server, unsigned interface, asio::ip::address_v4 source) {
  server.portmapUdp->async_wait(udp::socket::wait_read, [&server, interface, source](const std::error_code& error) {
    if (error == asio::error::operation_aborted || !server.portmapUdp || !server.portmapUdp->is_open()) return;
    for (int datagrams = 0; datagrams < 64; ++datagrams) {
      char data[1024], control[CMSG_SPACE(sizeof(in_pktinfo))];
      sockaddr_in peer{};
      iovec io{data, sizeof data};
      msghdr message = PacketHeader(peer, io, control, sizeof control);
      const ssize_t n = recvmsg(server.portmapUdp->native_handle(), &message, MSG_DONTWAIT);
      if (n < 0) break;
      unsigned arrived = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          arrived = static_cast<unsigned>(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
      if (arrived != interface) continue;
      const udp::endpoint from(asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
      AnswerDatagram(server, {data, static_cast<std::size_t>(n)}, from, [&server, &peer, source](const std::string& reply) {
        char out[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec body{const_cast<char*>(reply.data()), reply.size()};
        msghdr answer = PacketHeader(peer, body, out, sizeof out);
        cmsghdr* c = CMSG_FIRSTHDR(&answer);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(source.to_uint());
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        sendmsg(server.portmapUdp->native_handle(), &answer, MSG_DONTWAIT);
      });
    }
    ServeUdpOn(server, interface, source);
  });
}
#endif

}  // namespace

Server::Server(scpi::Server& server, Options options) : impl_(std::make_unique<Impl>(server, options)) {
  Impl& s = *impl_;
  const asio::ip::address address = server.Address();
  try {
    s.core.Listen(tcp::endpoint(address, options.corePort));
    s.abort.Listen(tcp::endpoint(address, 0));
  } catch (const std::system_error& e) {
    throw UsageError("cannot listen for VXI-11 on " + address.to_string() + ": " + e.code().message());
  }
  const std::uint16_t corePort = s.core.Port();

  // rpcbind, when it runs, keeps the registration; else this answers the portmapper's port.
  const std::string nullCall = XdrWriter().Uint(1).Uint(0).Uint(RpcVersion).Uint(PortmapperProgram).Uint(PortmapperVersion)
                                   .Uint(PortmapNull).Uint(0).Uint(0).Uint(0).Uint(0).Data();
  if (options.portmapperPort == PortmapperPort && AskRpcbind(server.io(), nullCall)) {
    const std::string set = XdrWriter().Uint(2).Uint(0).Uint(RpcVersion).Uint(PortmapperProgram).Uint(PortmapperVersion)
                                .Uint(PortmapSet).Uint(0).Uint(0).Uint(0).Uint(0)
                                .Uint(CoreProgram).Uint(ChannelVersion).Uint(ProtocolTcp).Uint(corePort).Data();
    const auto reply = AskRpcbind(server.io(), set);
    s.registered = reply && reply->size() >= 28 && static_cast<unsigned char>((*reply)[27]) == 1;
    s.log().Event(s.registered ? "VXI-11 on port " + std::to_string(corePort) + ", registered with rpcbind"
                               : "VXI-11 on port " + std::to_string(corePort) +
                                     "; rpcbind runs but refused the registration: clients need the port given");
  } else {
    try {
      s.portmapTcp = std::make_unique<net::Transport>(server.kit(), "portmapper ",
                                                            net::PortmapperConnections);
      s.portmapTcp->Listen(tcp::endpoint(address, options.portmapperPort));
      s.portmapUdp = std::make_unique<udp::socket>(server.io());
      s.portmapUdp->open(address.is_v6() ? udp::v6() : udp::v4());
      s.portmapUdp->set_option(udp::socket::reuse_address(true));
      s.portmapUdp->non_blocking(true);
      // A unicast IPv4 address of an interface: the wildcard, and only that interface answered.
#if defined(__linux__)
      if (address.is_v4() && !address.is_loopback() && !address.to_v4().is_unspecified())
        if (const auto found = scpi::InterfaceOf(address.to_string())) s.udpInterface = found->index;
      if (s.udpInterface != 0) {
        const int on = 1;
        setsockopt(s.portmapUdp->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        s.portmapUdp->bind(udp::endpoint(asio::ip::address_v4::any(), options.portmapperPort));
      } else
#endif
      {
        s.portmapUdp->bind(udp::endpoint(address, options.portmapperPort));
      }
      s.log().Event("VXI-11 on port " + std::to_string(corePort) + ", its portmapper on port " +
                    std::to_string(options.portmapperPort));
    } catch (const std::system_error& e) {
      s.portmapTcp.reset();
      s.portmapUdp.reset();
      s.log().Event("VXI-11 on port " + std::to_string(corePort) + ", but no portmapper: port " +
                    std::to_string(options.portmapperPort) + ": " + e.code().message() +
                    " (it needs root or CAP_NET_BIND_SERVICE, or rpcbind)");
    }
  }

  s.core.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    return std::make_shared<CoreConnection>(*impl_, std::move(socket), std::move(name));
  });
  s.abort.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    return std::make_shared<ReplyConnection>(
        impl_->abort, std::move(socket), std::move(name), [this](const Call& call) { return AbortCall(*impl_, call); },
        [this](const asio::ip::address& peer) {
          for (const auto& [id, link] : impl_->links)
            if (link->owner->PeerAddress() == peer) return true;
          return false;
        });
  });
  if (s.portmapTcp)
    s.portmapTcp->Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
      return std::make_shared<ReplyConnection>(*impl_->portmapTcp, std::move(socket), std::move(name),
                                               [this](const Call& call) { return impl_->Portmap(call); });
    });
  s.Watch();
#if defined(__linux__)
  if (s.portmapUdp && s.udpInterface != 0) ServeUdpOn(s, s.udpInterface, address.to_v4());
  else
#endif
  if (s.portmapUdp) ServeUdp(s, std::make_shared<std::array<char, 1024>>(), std::make_shared<udp::endpoint>());
  server.Offer({true, 0});
  server.AtStop([this] { impl_->Stop(); });
}

Server::~Server() = default;

std::uint16_t Server::CorePort() const { return impl_->core.Port(); }

}  // namespace ondix::vxi11

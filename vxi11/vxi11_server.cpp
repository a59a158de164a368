#include "vxi11/vxi11_server.h"

#include <asio.hpp>
#include <deque>
#include <map>
#include <set>

#include "scpi/instrument.h"
#include "scpi/server_log.h"
#include "scpi/session.h"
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

using Clock = std::chrono::steady_clock;

struct Link;
class CoreConnection;

}  // namespace

struct Server::Impl {
  Impl(scpi::Server& s, Options o) : server(s), options(o), core(s.io()), abort(s.io()) {}

  scpi::Server& server;
  Options options;
  tcp::acceptor core, abort;
  std::unique_ptr<tcp::acceptor> portmapTcp;
  std::unique_ptr<udp::socket> portmapUdp;
  bool registered = false;  // with the system's rpcbind
  std::set<std::shared_ptr<CoreConnection>> connections;
  std::set<std::shared_ptr<class AbortConnection>> aborts;
  std::map<std::int32_t, Link*> links;
  std::int32_t nextLink = 1;
  std::int32_t lockHolder = 0;  // the link that holds the instrument's lock, 0 for none
  // Calls waiting for the lock: each looks again at every release, until its wait has ended.
  struct LockWaiter {
    std::shared_ptr<const bool> done;
    std::shared_ptr<std::function<void()>> recheck;
  };
  std::vector<LockWaiter> lockWaiters;

  scpi::ServerLog& log() { return server.log(); }
  void ReleaseLock(std::int32_t link);
  void Stop();
  std::string Portmap(const Call& call, bool& handled);
};

namespace {

struct Link {
  std::int32_t id = 0;
  CoreConnection* owner = nullptr;
  std::unique_ptr<scpi::Session> session;
  std::string input;          // a message not yet ended
  bool discarding = false;    // the rest of a message too long to keep
  std::deque<std::string> output;  // responses not yet read, each with its line end
  std::size_t outputBytes = 0, readOffset = 0;
  std::function<void()> wake;    // a read waiting for a response
  std::function<void()> abort;   // ends the call of this link that waits, with Aborted
};

// One TCP connection of the core channel: its calls are carried out one at a time, a call that
// waits (a read for its response, a write for the lock) holding the ones after it.
class CoreConnection : public std::enable_shared_from_this<CoreConnection> {
 public:
  CoreConnection(Server::Impl& server, tcp::socket socket, std::string name)
      : server_(server), socket_(std::move(socket)), name_(std::move(name)), timer_(server.server.io()) {}

  void Start() { Read(); }
  void Close();
  const std::string& Name() const { return name_; }

 private:
  void Read();
  void Next();
  void Handle(const Call& call);
  void Answer(std::uint32_t xid, std::string result);
  void AnswerStatus(std::uint32_t xid, Accept status);
  Link* Find(std::int32_t id);
  enum class Waited { Ready, TimedOut, Aborted };
  // Holds the calls after this one until `ready` holds (checked now and whenever `recheck` is
  // called), `timeoutMs` has passed, or the link's call is aborted; then `then`.
  // Returns the flag that says the wait has ended, or null when `ready` held at once.
  std::shared_ptr<bool> Await(std::uint32_t timeoutMs, std::function<bool()> ready, std::function<void(Waited)> then,
                              std::function<void()>& recheck, Link* link);
  // The same, rechecked whenever the lock is released.
  void AwaitLock(std::uint32_t timeoutMs, std::function<bool()> ready, std::function<void(Waited)> then, Link* link);

  void Create(std::uint32_t xid, XdrReader& in);
  void Write(std::uint32_t xid, XdrReader& in);
  void ReadResponse(std::uint32_t xid, XdrReader& in);
  void Lock(std::uint32_t xid, XdrReader& in);
  void Destroy(std::int32_t id);

  Server::Impl& server_;
  tcp::socket socket_;
  std::string name_;
  RecordReader records_;
  std::deque<std::string> calls_;
  bool busy_ = false, closed_ = false, writing_ = false;
  std::deque<std::string> out_;
  asio::steady_timer timer_;
  std::shared_ptr<bool> waitDone_;  // of the call that waits, if one does
  std::vector<std::unique_ptr<Link>> links_;
  char buffer_[4096];
};

void CoreConnection::Close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  if (waitDone_) *waitDone_ = true;  // a lock waiter of this connection is let go
  for (auto& link : links_) {
    link->session->Close();
    server_.links.erase(link->id);
    server_.ReleaseLock(link->id);
  }
  links_.clear();
  std::error_code ignored;
  socket_.close(ignored);
  auto self = shared_from_this();
  if (server_.connections.erase(self) > 0) server_.log().Event("VXI-11 disconnected " + name_);
}

void CoreConnection::Read() {
  socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
    if (self->closed_) return;
    if (error) return self->Close();
    if (!self->records_.Feed({self->buffer_, n})) {
      self->server_.log().Event("VXI-11 " + self->name_ + ": a record too large, the connection dropped");
      return self->Close();
    }
    while (auto record = self->records_.Next()) {
      // A client may send its calls ahead; a bounded few wait their turn.
      if (self->calls_.size() >= 64) return self->Close();
      self->calls_.push_back(std::move(*record));
    }
    self->Next();
    self->Read();
  });
}

void CoreConnection::Next() {
  while (!busy_ && !closed_ && !calls_.empty()) {
    const std::string record = std::move(calls_.front());
    calls_.pop_front();
    std::string rejected;
    const auto call = ParseCall(record, rejected);
    if (!call) {
      if (!rejected.empty()) {
        out_.push_back(Framed(rejected));
        continue;
      }
      server_.log().Event("VXI-11 " + name_ + ": not an RPC call, the connection dropped");
      return Close();
    }
    try {
      Handle(*call);
    } catch (const std::exception& e) {
      // A fault of the program: the call fails, the connection and the others go on.
      server_.log().Event("VXI-11 " + name_ + ": internal error: " + e.what());
      busy_ = false;
      AnswerStatus(call->xid, Accept::GarbageArguments);
    }
  }
  if (!writing_ && !out_.empty()) {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_.front()), [self = shared_from_this()](const std::error_code& error, std::size_t) {
      self->writing_ = false;
      if (error || self->closed_) return self->Close();
      self->out_.pop_front();
      self->Next();
    });
  }
}

void CoreConnection::Answer(std::uint32_t xid, std::string result) {
  out_.push_back(Framed(Reply(xid, Accept::Success, result)));
}

void CoreConnection::AnswerStatus(std::uint32_t xid, Accept status) { out_.push_back(Framed(Reply(xid, status))); }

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
  // Whatever ends the wait, the calls after it go on later, not from inside the one that ended
  // it (a response's arrival, a lock's release).
  const auto finish = [self = shared_from_this(), done, then](Waited how) {
    if (*done || self->closed_) return;
    *done = true;
    self->timer_.cancel();
    then(how);
    asio::post(self->server_.server.io(), [self] {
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

void CoreConnection::AwaitLock(std::uint32_t timeoutMs, std::function<bool()> ready, std::function<void(Waited)> then,
                               Link* link) {
  auto recheck = std::make_shared<std::function<void()>>();
  auto done = Await(timeoutMs, std::move(ready), std::move(then), *recheck, link);
  if (!done) return;
  std::erase_if(server_.lockWaiters, [](const auto& waiter) { return *waiter.done; });
  server_.lockWaiters.push_back({std::move(done), std::move(recheck)});
}

void CoreConnection::Handle(const Call& call) {
  if (call.program != CoreProgram) return AnswerStatus(call.xid, Accept::ProgramUnavailable);
  if (call.version != ChannelVersion) return out_.push_back(Framed(MismatchReply(call.xid, ChannelVersion, ChannelVersion)));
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
      link->input.clear();
      link->output.clear();
      link->outputBytes = link->readOffset = 0;
      link->discarding = false;
      return status(NoError);
    case DeviceRemote:
    case DeviceLocal:
      return status(NoError);  // no front panel to lock out
    case DeviceUnlock:
      if (server_.lockHolder != id) return status(NoLockHeld);
      server_.ReleaseLock(id);
      return status(NoError);
    case DeviceEnableSrq:
      return status(NoError);  // no interrupt channel: service requests are polled (*STB?, readstb)
    case DestroyLink:
      Destroy(id);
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
  // The one device of this instrument, by the names VISA gives it.
  std::string lower;
  for (char c : device) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "inst0" && lower != "inst" && lower != "instr") return refuse(DeviceNotAccessible);
  if (server_.links.size() >= MaxLinks) {
    server_.log().Event("VXI-11 " + name_ + ": refused a link, " + std::to_string(MaxLinks) + " are open");
    return refuse(OutOfResources);
  }
  auto link = std::make_unique<Link>();
  link->id = server_.nextLink++;
  link->owner = this;
  Link* raw = link.get();
  link->session = std::make_unique<scpi::Session>(server_.server.instrument(), server_.log(),
                                                  name_ + " link " + std::to_string(link->id),
                                                  server_.server.options().version, [raw](std::string response) {
                                                    raw->outputBytes += response.size();
                                                    raw->output.push_back(std::move(response));
                                                    if (raw->wake) raw->wake();
                                                  });
  server_.links[link->id] = raw;
  links_.push_back(std::move(link));
  server_.log().Event("VXI-11 link " + std::to_string(raw->id) + " from " + name_);
  const std::uint16_t abortPort = server_.abort.local_endpoint().port();
  const auto created = [this, xid, raw, abortPort](std::int32_t error) {
    Answer(xid, XdrWriter().Int(error).Int(raw->id).Uint(abortPort).Uint(MaxReceive).Data());
  };
  if (!lockDevice) return created(NoError);
  AwaitLock(
      lockTimeout, [this, raw] { return server_.lockHolder == 0 || server_.lockHolder == raw->id; },
      [this, raw, created](Waited how) {
        if (how != Waited::Ready) return created(how == Waited::Aborted ? Aborted : DeviceLocked);
        server_.lockHolder = raw->id;
        created(NoError);
      },
      raw);
}

void CoreConnection::Write(std::uint32_t xid, XdrReader& in) {
  const std::int32_t id = in.Int();
  in.Uint();  // io_timeout: the message is taken at once, or refused
  const std::uint32_t lockTimeout = in.Uint();
  const std::uint32_t flags = in.Uint();
  const std::string data = in.Opaque(MaxReceive);
  const auto answer = [this, xid](std::int32_t error, std::size_t size) {
    Answer(xid, XdrWriter().Int(error).Uint(static_cast<std::uint32_t>(size)).Data());
  };
  if (in.Failed()) return answer(ParameterError, 0);  // more than maxRecvSize, or malformed
  Link* link = Find(id);
  if (link == nullptr) return answer(InvalidLink, 0);
  const auto take = [this, link, data, flags, answer] {
    // A client that does not read its answers is not let grow the server.
    if (link->outputBytes > scpi::MaxPendingOutput) return answer(OutOfResources, 0);
    for (char c : data) {
      if (c == '\n') {
        if (!link->discarding) {
          std::string line = std::exchange(link->input, {});
          if (!line.empty() && line.back() == '\r') line.pop_back();
          link->session->Message(line);
        }
        link->discarding = false;
      } else if (link->discarding) {
      } else if (link->input.size() >= scpi::MaxMessageBytes) {
        link->session->Overrun(scpi::MaxMessageBytes);
        link->input.clear();
        link->discarding = true;
      } else {
        link->input += c;
      }
    }
    // END ends a message too, with or without its line feed.
    if ((flags & End) != 0) {
      if (!link->discarding && !link->input.empty()) link->session->Message(std::exchange(link->input, {}));
      link->discarding = false;
    }
    answer(NoError, data.size());
  };
  const auto mayWrite = [this, id] { return server_.lockHolder == 0 || server_.lockHolder == id; };
  if (mayWrite()) return take();
  if ((flags & WaitLock) == 0) return answer(DeviceLocked, 0);
  AwaitLock(
      lockTimeout, mayWrite,
      [take, answer](Waited how) {
        if (how != Waited::Ready) return answer(how == Waited::Aborted ? Aborted : DeviceLocked, 0);
        take();
      },
      link);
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
  const auto free = [this, id] { return server_.lockHolder == 0 || server_.lockHolder == id; };
  if (free()) {
    server_.lockHolder = id;
    return status(NoError);
  }
  if ((flags & WaitLock) == 0) return status(DeviceLocked);
  AwaitLock(
      lockTimeout, free,
      [this, id, status](Waited how) {
        if (how != Waited::Ready) return status(how == Waited::Aborted ? Aborted : DeviceLocked);
        server_.lockHolder = id;
        status(NoError);
      },
      link);
}

void CoreConnection::Destroy(std::int32_t id) {
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if ((*it)->id != id) continue;
    (*it)->session->Close();
    server_.links.erase(id);
    server_.ReleaseLock(id);
    server_.log().Event("VXI-11 link " + std::to_string(id) + " closed");
    links_.erase(it);
    return;
  }
}

}  // namespace

// The abort channel: device_abort ends a call that waits on a link's core channel.
class AbortConnection : public std::enable_shared_from_this<AbortConnection> {
 public:
  AbortConnection(Server::Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}
  void Start() { Read(); }
  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
    server_.aborts.erase(shared_from_this());
  }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
      if (error || !self->records_.Feed({self->buffer_, n}, 1024)) return self->Close();
      while (auto record = self->records_.Next()) {
        std::string rejected;
        const auto call = ParseCall(*record, rejected);
        if (!call) return self->Close();
        XdrReader in(call->arguments);
        const std::int32_t id = in.Int();
        std::string reply;
        if (call->program != AbortProgram || call->procedure != DeviceAbort) {
          reply = Reply(call->xid, call->program != AbortProgram ? Accept::ProgramUnavailable : Accept::ProcedureUnavailable);
        } else {
          const auto found = self->server_.links.find(id);
          std::int32_t status = InvalidLink;
          if (found != self->server_.links.end()) {
            status = NoError;
            if (found->second->abort) found->second->abort();
          }
          reply = Reply(call->xid, Accept::Success, XdrWriter().Int(status).Data());
        }
        asio::write(self->socket_, asio::buffer(Framed(reply)));
      }
      self->Read();
    });
  }

  Server::Impl& server_;
  tcp::socket socket_;
  RecordReader records_;
  char buffer_[512];
};

void Server::Impl::ReleaseLock(std::int32_t link) {
  if (lockHolder != link) return;
  lockHolder = 0;
  // Every waiter looks again; the first whose call goes on takes the lock, and the others wait
  // on for the next release.
  auto waiters = std::exchange(lockWaiters, {});
  for (const auto& waiter : waiters)
    if (!*waiter.done) (*waiter.recheck)();
  std::erase_if(waiters, [](const auto& waiter) { return *waiter.done; });
  lockWaiters.insert(lockWaiters.begin(), waiters.begin(), waiters.end());
}

std::string Server::Impl::Portmap(const Call& call, bool& handled) {
  handled = true;
  if (call.program != PortmapperProgram) return Reply(call.xid, Accept::ProgramUnavailable);
  if (call.version != PortmapperVersion) return MismatchReply(call.xid, PortmapperVersion, PortmapperVersion);
  XdrReader in(call.arguments);
  const std::uint16_t corePort = core.local_endpoint().port();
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
  core.close(ignored);
  abort.close(ignored);
  if (portmapTcp) portmapTcp->close(ignored);
  if (portmapUdp) portmapUdp->close(ignored);
  for (const auto& c : std::vector<std::shared_ptr<CoreConnection>>(connections.begin(), connections.end())) c->Close();
  for (const auto& a : std::vector<std::shared_ptr<AbortConnection>>(aborts.begin(), aborts.end())) a->Close();
  lockWaiters.clear();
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

void Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

// The portmapper over TCP: record-marked calls, one reply each.
class PortmapConnection : public std::enable_shared_from_this<PortmapConnection> {
 public:
  PortmapConnection(Server::Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}
  void Start() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
      if (error || !self->records_.Feed({self->buffer_, n}, 1024)) return;
      while (auto record = self->records_.Next()) {
        std::string rejected;
        const auto call = ParseCall(*record, rejected);
        if (!call && rejected.empty()) return;
        bool handled = false;
        const std::string reply = call ? self->server_.Portmap(*call, handled) : rejected;
        std::error_code ignored;
        asio::write(self->socket_, asio::buffer(Framed(reply)), ignored);
      }
      self->Start();
    });
  }

 private:
  Server::Impl& server_;
  tcp::socket socket_;
  RecordReader records_;
  char buffer_[512];
};

void ServeUdp(Server::Impl& server, std::shared_ptr<std::array<char, 1024>> buffer, std::shared_ptr<udp::endpoint> from) {
  server.portmapUdp->async_receive_from(
      asio::buffer(*buffer), *from, [&server, buffer, from](const std::error_code& error, std::size_t n) {
        if (error == asio::error::operation_aborted || !server.portmapUdp || !server.portmapUdp->is_open()) return;
        // Broadcast discovery comes this way too: answered only to the networks allowed.
        if (!error && server.server.Allowed(from->address())) {
          std::string rejected;
          const auto call = ParseCall({buffer->data(), n}, rejected);
          bool handled = false;
          const std::string reply = call ? server.Portmap(*call, handled) : rejected;
          std::error_code ignored;
          if (!reply.empty()) server.portmapUdp->send_to(asio::buffer(reply), *from, 0, ignored);
          if (call && call->procedure == PortmapGetPort && call->program == PortmapperProgram)
            server.log().Command("VXI-11 portmapper: GETPORT from " + from->address().to_string());
        }
        ServeUdp(server, buffer, from);
      });
}

}  // namespace

Server::Server(scpi::Server& instrument, Options options) : impl_(std::make_unique<Impl>(instrument, options)) {
  Impl& s = *impl_;
  const asio::ip::address address = instrument.Address();
  try {
    Listen(s.core, tcp::endpoint(address, options.corePort));
    Listen(s.abort, tcp::endpoint(address, 0));
  } catch (const std::system_error& e) {
    throw UsageError("cannot listen for VXI-11 on " + address.to_string() + ": " + e.code().message());
  }
  const std::uint16_t corePort = s.core.local_endpoint().port();

  // rpcbind, when it runs, keeps the registration; else this answers the portmapper's port.
  const std::string nullCall = XdrWriter().Uint(1).Uint(0).Uint(RpcVersion).Uint(PortmapperProgram).Uint(PortmapperVersion)
                                   .Uint(PortmapNull).Uint(0).Uint(0).Uint(0).Uint(0).Data();
  if (options.portmapperPort == PortmapperPort && AskRpcbind(instrument.io(), nullCall)) {
    const std::string set = XdrWriter().Uint(2).Uint(0).Uint(RpcVersion).Uint(PortmapperProgram).Uint(PortmapperVersion)
                                .Uint(PortmapSet).Uint(0).Uint(0).Uint(0).Uint(0)
                                .Uint(CoreProgram).Uint(ChannelVersion).Uint(ProtocolTcp).Uint(corePort).Data();
    const auto reply = AskRpcbind(instrument.io(), set);
    s.registered = reply && reply->size() >= 28 && static_cast<unsigned char>((*reply)[27]) == 1;
    s.log().Event(s.registered ? "VXI-11 on port " + std::to_string(corePort) + ", registered with rpcbind"
                               : "VXI-11 on port " + std::to_string(corePort) +
                                     "; rpcbind runs but refused the registration: clients need the port given");
  } else {
    try {
      s.portmapTcp = std::make_unique<tcp::acceptor>(instrument.io());
      Listen(*s.portmapTcp, tcp::endpoint(address, options.portmapperPort));
      s.portmapUdp = std::make_unique<udp::socket>(instrument.io());
      s.portmapUdp->open(address.is_v6() ? udp::v6() : udp::v4());
      s.portmapUdp->set_option(udp::socket::reuse_address(true));
      s.portmapUdp->bind(udp::endpoint(address, options.portmapperPort));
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

  instrument.AcceptOn(s.core, "VXI-11 ", [this](tcp::socket socket, std::string name) {
    auto connection = std::make_shared<CoreConnection>(*impl_, std::move(socket), name);
    impl_->connections.insert(connection);
    impl_->log().Event("VXI-11 connection from " + name);
    connection->Start();
  });
  instrument.AcceptOn(s.abort, "VXI-11 abort ", [this](tcp::socket socket, std::string) {
    auto connection = std::make_shared<AbortConnection>(*impl_, std::move(socket));
    impl_->aborts.insert(connection);
    connection->Start();
  });
  if (s.portmapTcp)
    instrument.AcceptOn(*s.portmapTcp, "portmapper ", [this](tcp::socket socket, std::string) {
      std::make_shared<PortmapConnection>(*impl_, std::move(socket))->Start();
    });
  if (s.portmapUdp) ServeUdp(s, std::make_shared<std::array<char, 1024>>(), std::make_shared<udp::endpoint>());
  instrument.AtStop([this] { impl_->Stop(); });
}

Server::~Server() = default;

std::uint16_t Server::CorePort() const { return impl_->core.local_endpoint().port(); }

}  // namespace ondix::vxi11

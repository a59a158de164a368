#include "hislip/hislip_server.h"

#include <algorithm>
#include <asio.hpp>
#include <functional>
#include <map>
#include <string>

#include "scpi/instrument.h"
#include "net/log.h"
#include "scpi/session.h"
#include "net/transport.h"

namespace ondix::hislip {

using asio::ip::tcp;

namespace {

enum Type : std::uint8_t {
  Initialize = 0,
  InitializeResponse = 1,
  FatalError = 2,
  Error = 3,
  AsyncLock = 4,
  AsyncLockResponse = 5,
  Data = 6,
  DataEnd = 7,
  DeviceClearComplete = 8,
  DeviceClearAcknowledge = 9,
  AsyncRemoteLocalControl = 10,
  AsyncRemoteLocalResponse = 11,
  Trigger = 12,
  Interrupted = 13,
  AsyncInterrupted = 14,
  AsyncMaximumMessageSize = 15,
  AsyncMaximumMessageSizeResponse = 16,
  AsyncInitialize = 17,
  AsyncInitializeResponse = 18,
  AsyncDeviceClear = 19,
  AsyncServiceRequest = 20,
  AsyncStatusQuery = 21,
  AsyncStatusResponse = 22,
  AsyncDeviceClearAcknowledge = 23,
  AsyncLockInfo = 24,
  AsyncLockInfoResponse = 25,
  GetDescriptors = 26,
  GetDescriptorsResponse = 27,
  StartTLS = 28,
  AsyncStartTLS = 29,
  AsyncStartTLSResponse = 30,
};

// FatalError's codes, and Error's.
enum Fatal : std::uint8_t { PoorlyFormedHeader = 1, NoBothChannels = 2, InvalidInitialization = 3, TooManyClients = 4 };
enum NonFatal : std::uint8_t { UnrecognizedType = 1, UnrecognizedControl = 2, MessageTooLarge = 4 };

constexpr std::uint16_t ServerVersion = 0x0200;  // 2.0
constexpr std::uint32_t VendorId = ('O' << 8) | 'X';
constexpr std::size_t HeaderSize = 16;
// The largest payload of a Data message taken (the session refuses a message of more than
// MaxMessageBytes anyway), and of any other.
constexpr std::uint64_t MaxDataPayload = 64 * 1024, MaxOtherPayload = 1024;
constexpr std::size_t MaxSessions = 16;
constexpr std::uint32_t FirstMessageId = 0xFFFFFF00;
// The longest an AsyncLock may wait, whatever it asks.
constexpr std::uint32_t MaxLockWaitMs = 3600 * 1000;

struct Header {
  std::uint8_t type = 0, control = 0;
  std::uint32_t parameter = 0;
  std::uint64_t length = 0;
};

std::string Message(std::uint8_t type, std::uint8_t control, std::uint32_t parameter, std::string_view payload = {}) {
  std::string out = "HS";
  out += static_cast<char>(type);
  out += static_cast<char>(control);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(parameter >> shift);
  const std::uint64_t length = payload.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  return out.append(payload);
}

std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

class Connection;

}  // namespace

struct Server::Impl {
  // Two connections a session; room for one more than the sessions, so that a client beyond them
  // is told so (FatalError) rather than dropped; half of them from one address.
  Impl(scpi::Server& s, Options o)
      : server(s), options(o), hislip(s.kit(), "HiSLIP ", {2 * MaxSessions + 2, MaxSessions}) {}
  scpi::Server& server;
  Options options;
  net::Transport hislip;
  std::map<std::uint16_t, std::weak_ptr<Connection>> sessions;  // by id: their synchronous channels
  std::uint16_t nextSession = 1;

  net::ServerLog& log() { return server.log(); }
  std::uint16_t NewSessionId() {
    while (nextSession == 0 || sessions.contains(nextSession)) ++nextSession;
    return nextSession++;
  }
  void StatusChanged();
};

namespace {

// One TCP connection: the synchronous channel of a session, or its asynchronous one; which, its
// first message says.
class Connection final : public net::Connection {
 public:
  Connection(Server::Impl& server, tcp::socket socket, std::string name)
      : net::Connection(server.hislip, std::move(socket), std::move(name)), server_(server),
        lockTimer_(server.server.io()) {}

  // For the asynchronous channel: the service request a rise of the status byte's RQS sends.
  void CheckServiceRequest();
  // The other channel of the same session, while it is open.
  std::shared_ptr<Connection> Partner() const;

 private:
  enum class Role { Unknown, Sync, Async };

  void Received(std::string_view data) override;
  bool WantsInput() const override {
    if (role_ == Role::Sync) return session_ && session_->WantsInput() && in_.size() < HeaderSize + MaxDataPayload;
    return Pending() == 0;  // the asynchronous channel: one answer at a time
  }
  bool Busy() const override { return (session_ && !session_->Idle()) || lockWaiting_; }
  void Closing() override;

  void Handle(const Header& h, std::string_view payload);
  void Sync(const Header& h, std::string_view payload);
  void Async(const Header& h, std::string_view payload);
  void Begin(const Header& h, std::string_view subAddress);
  void BeginAsync(const Header& h);
  void Lock(const Header& h, std::string_view key);
  void Respond(std::string text);  // a response of the session, as Data and DataEnd
  void Fail(std::uint8_t code, const std::string& text);
  void Refuse(std::uint8_t code, const std::string& text) { Send(Message(Error, code, 0, text)); }
  std::string LockName() const { return "HiSLIP session " + std::to_string(id_) + " from " + Name(); }

  Server::Impl& server_;
  Role role_ = Role::Unknown;
  std::uint16_t id_ = 0;
  std::string in_;
  std::uint64_t skipping_ = 0;  // the rest of a payload too large, dropped as it comes
  bool fatal_ = false;
  // The synchronous channel's session and what it knows of its peer.
  std::unique_ptr<scpi::Session> session_;
  std::uint32_t messageId_ = FirstMessageId;  // of the client's latest Data, DataEnd or Trigger
  std::uint64_t clientMaximum_ = 1 << 20;     // the most a Data message to the client carries
  bool responseUnread_ = false;               // MAV: a response sent, no RMT-delivered since
  std::weak_ptr<Connection> partner_;
  // The asynchronous channel's lock request that waits.
  asio::steady_timer lockTimer_;
  bool lockWaiting_ = false;
  std::shared_ptr<bool> lockWait_;
  std::uint8_t lastStatus_ = 0;
  scpi::Instrument* instrument_ = nullptr;  // the sync channel's, by its sub-address
};

void Connection::Closing() {
  lockTimer_.cancel();
  if (lockWait_) *lockWait_ = true;
  if (role_ == Role::Sync && session_) {
    if (instrument_->Lock().HeldBy(session_->LockOwner()))
      server_.log().Event("HiSLIP session " + std::to_string(id_) + " held the lock: released as it closed");
    instrument_->Lock().Release(session_->LockOwner());
    session_->Close();
    server_.sessions.erase(id_);
    // The asynchronous channel goes with it.
    if (const auto partner = Partner()) partner->Later([partner] { partner->Close(": its session ended"); });
  } else if (role_ == Role::Async) {
    if (const auto partner = Partner()) partner->Later([partner] { partner->Close(": its asynchronous channel closed"); });
  }
}

std::shared_ptr<Connection> Connection::Partner() const { return partner_.lock(); }

// A fatal error: said, and the connection closed once it has gone.
void Connection::Fail(std::uint8_t code, const std::string& text) {
  server_.log().Event("HiSLIP " + Name() + ": " + text + ", the connection closed");
  fatal_ = true;
  in_.clear();
  Send(Message(FatalError, code, 0, text));
  CloseWhenSent();
}

void Connection::Received(std::string_view data) {
  if (fatal_) return;
  if (skipping_ > 0) {
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(skipping_, data.size()));
    skipping_ -= skip;
    data.remove_prefix(skip);
  }
  in_.append(data);
  while (!fatal_ && !Closed() && in_.size() >= HeaderSize) {
    if (in_.compare(0, 2, "HS") != 0) return Fail(PoorlyFormedHeader, "a message header without its prologue");
    Header h{static_cast<std::uint8_t>(in_[2]), static_cast<std::uint8_t>(in_[3]),
             static_cast<std::uint32_t>(BigEndian(std::string_view(in_).substr(4, 4))),
             BigEndian(std::string_view(in_).substr(8, 8))};
    const bool data = h.type == Data || h.type == DataEnd;
    if (h.length > (data ? MaxDataPayload : MaxOtherPayload)) {
      if (!data) return Fail(PoorlyFormedHeader, "a message of " + std::to_string(h.length) + " bytes");
      // Too large for this server, as it told with AsyncMaximumMessageSize: dropped, said, and
      // the connection goes on.
      Refuse(MessageTooLarge, "a message of more than " + std::to_string(MaxDataPayload) + " bytes");
      in_.erase(0, HeaderSize);
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(h.length, in_.size()));
      skipping_ = h.length - drop;
      in_.erase(0, drop);
      continue;
    }
    if (in_.size() < HeaderSize + h.length) break;
    const std::string payload = in_.substr(HeaderSize, static_cast<std::size_t>(h.length));
    in_.erase(0, HeaderSize + static_cast<std::size_t>(h.length));
    // Either channel's traffic is the session's: the other, quiet meanwhile, is not idle.
    Touch();
    if (const auto partner = Partner()) partner->Touch();
    Handle(h, payload);
    if (role_ == Role::Sync && session_ && !session_->WantsInput()) break;  // the rest waits its turn
  }
  if (in_.capacity() > 4 * HeaderSize + MaxDataPayload && in_.size() < HeaderSize) in_.shrink_to_fit();
}

void Connection::Handle(const Header& h, std::string_view payload) {
  switch (role_) {
    case Role::Unknown:
      if (h.type == Initialize) return Begin(h, payload);
      if (h.type == AsyncInitialize) return BeginAsync(h);
      return Fail(InvalidInitialization, "the first message is neither Initialize nor AsyncInitialize");
    case Role::Sync:
      return Sync(h, payload);
    case Role::Async:
      return Async(h, payload);
  }
}

void Connection::Begin(const Header& h, std::string_view subAddress) {
  // hislipN for instN, as VISA writes it; or any other name of the instrument.
  scpi::Served* served = server_.server.Find(subAddress);
  if (served == nullptr) return Fail(InvalidInitialization, "no instrument '" + std::string(subAddress) + "' here");
  instrument_ = &served->instrument();
  if (server_.sessions.size() >= MaxSessions)
    return Fail(TooManyClients, std::to_string(MaxSessions) + " sessions are open");
  role_ = Role::Sync;
  id_ = server_.NewSessionId();
  server_.sessions[id_] = std::static_pointer_cast<Connection>(shared_from_this());
  session_ = std::make_unique<scpi::Session>(*instrument_, server_.log(),
                                             Name() + " session " + std::to_string(id_) + " to " + served->Name().Inst(), server_.server.options().version,
                                             [this](std::string text) { Respond(std::move(text)); });
  // Room again: what was read and held is taken first, then the peer is read again.
  session_->WhenReady([this] {
    Later([this] {
      Received({});
      ReadMore();
    });
  });
  // A message that ends may change the status byte without a response (an error queued).
  session_->WhenIdle([this] { server_.StatusChanged(); });
  // The lower of the two versions; the client's vendor id is not ours to judge.
  const std::uint16_t version = std::min<std::uint16_t>(ServerVersion, static_cast<std::uint16_t>(h.parameter >> 16));
  server_.log().Event("HiSLIP session " + std::to_string(id_) + " from " + Name() + ", version " +
                      std::to_string(version >> 8) + "." + std::to_string(version & 0xFF));
  // Control code 0: synchronized mode preferred.
  Send(Message(InitializeResponse, 0, static_cast<std::uint32_t>(version) << 16 | id_));
}

void Connection::BeginAsync(const Header& h) {
  const auto found = server_.sessions.find(static_cast<std::uint16_t>(h.parameter));
  const auto sync = found == server_.sessions.end() ? nullptr : found->second.lock();
  if (!sync || sync->Partner()) return Fail(InvalidInitialization, "AsyncInitialize for no session waiting for it");
  role_ = Role::Async;
  id_ = static_cast<std::uint16_t>(h.parameter);
  partner_ = sync;
  sync->partner_ = std::static_pointer_cast<Connection>(shared_from_this());
  Send(Message(AsyncInitializeResponse, 0, VendorId));
}

void Connection::Sync(const Header& h, std::string_view payload) {
  if (!Partner()) return Fail(NoBothChannels, "a message before the asynchronous channel was opened");
  switch (h.type) {
    case Data:
    case DataEnd:
      if ((h.control & 1) != 0) {
        responseUnread_ = false;  // RMT-delivered: the last response was read
      } else if (responseUnread_ && h.parameter != messageId_) {
        // A new message while a response waits unread, as synchronized mode has it: the client
        // is told on both channels, with the new message's id, and drops what it still holds.
        responseUnread_ = false;
        Send(Message(Interrupted, 0, h.parameter));
        if (const auto partner = Partner()) partner->Send(Message(AsyncInterrupted, 0, h.parameter));
      }
      messageId_ = h.parameter;
      return session_->Input(payload, h.type == DataEnd);
    case Trigger:
      if ((h.control & 1) != 0) responseUnread_ = false;
      messageId_ = h.parameter;
      return session_->DeviceTrigger();
    case DeviceClearComplete:
      // The client's side of the clear is done: this one's too, in synchronized mode.
      session_->DeviceClear();
      in_.clear();
      responseUnread_ = false;
      messageId_ = FirstMessageId;
      return Send(Message(DeviceClearAcknowledge, 0, 0));
    case GetDescriptors:
      return Send(Message(GetDescriptorsResponse, 0, 0));  // none: no secure connection here
    case StartTLS:
      return Refuse(UnrecognizedType, "a secure connection is not supported");
    case Initialize:
    case AsyncInitialize:
      return Fail(InvalidInitialization, "Initialize again on an open session");
    default:
      return Refuse(UnrecognizedType, "message type " + std::to_string(h.type) + " is not taken on the synchronous channel");
  }
}

void Connection::Async(const Header& h, std::string_view payload) {
  const auto sync = Partner();
  if (!sync) return Fail(NoBothChannels, "its synchronous channel is gone");
  scpi::Session& session = *sync->session_;
  auto& lock = sync->instrument_->Lock();
  switch (h.type) {
    case AsyncMaximumMessageSize: {
      if (payload.size() == 8) sync->clientMaximum_ = std::max<std::uint64_t>(BigEndian(payload), 256);
      std::string size;
      for (int shift = 56; shift >= 0; shift -= 8) size += static_cast<char>(MaxDataPayload >> shift);
      return Send(Message(AsyncMaximumMessageSizeResponse, 0, 0, size));
    }
    case AsyncDeviceClear:
      // What waits is dropped now; the synchronous channel's DeviceClearComplete ends the clear.
      session.DeviceClear();
      return Send(Message(AsyncDeviceClearAcknowledge, 0, 0));
    case AsyncStatusQuery:
      if ((h.control & 1) != 0) sync->responseUnread_ = false;
      lastStatus_ = session.StatusByte(sync->responseUnread_);
      return Send(Message(AsyncStatusResponse, lastStatus_, 0));
    case AsyncRemoteLocalControl:
      if (h.control > 6) return Refuse(UnrecognizedControl, "remote/local request " + std::to_string(h.control));
      return Send(Message(AsyncRemoteLocalResponse, 0, 0));  // no front panel to lock out
    case AsyncLock:
      if (h.control == 1) return Lock(h, payload);
      if (h.control != 0) return Refuse(UnrecognizedControl, "lock control " + std::to_string(h.control));
      switch (lock.Release(session.LockOwner())) {
        case scpi::InstrumentLock::Released::Exclusive: return Send(Message(AsyncLockResponse, 1, 0));
        case scpi::InstrumentLock::Released::Shared: return Send(Message(AsyncLockResponse, 2, 0));
        case scpi::InstrumentLock::Released::Nothing: return Send(Message(AsyncLockResponse, 3, 0));
      }
      return;
    case AsyncLockInfo:
      return Send(Message(AsyncLockInfoResponse, lock.Exclusive() ? 1 : 0, static_cast<std::uint32_t>(lock.Holders())));
    case AsyncStartTLS:
      return Send(Message(AsyncStartTLSResponse, 0, 0));  // 0: refused, not supported here
    case AsyncInitialize:
    case Initialize:
      return Fail(InvalidInitialization, "Initialize again on an open session");
    default:
      return Refuse(UnrecognizedType, "message type " + std::to_string(h.type) + " is not taken on the asynchronous channel");
  }
}

// An exclusive lock (no key) or a shared one (its key), within the time-out the client gives.
void Connection::Lock(const Header& h, std::string_view key) {
  const auto sync = Partner();
  auto& lock = sync->instrument_->Lock();
  const scpi::InstrumentLock::Owner owner = sync->session_->LockOwner();
  const std::string shared(key);
  const auto take = [this, &lock, owner, shared] {
    return shared.empty() ? lock.Take(owner, LockName()) : lock.TakeShared(owner, shared, LockName());
  };
  if (lock.HeldBy(owner) && !(shared.empty() && !lock.Exclusive()))
    return Send(Message(AsyncLockResponse, 3, 0));  // it holds one already
  if (take()) return Send(Message(AsyncLockResponse, 1, 0));
  if (h.parameter == 0) return Send(Message(AsyncLockResponse, 0, 0));
  // Waits for a release, within its time-out; the answer comes from whichever ends first.
  server_.log().Command("HiSLIP session " + std::to_string(id_) + " waits for the lock of " + lock.HolderName());
  lockWaiting_ = true;
  auto done = std::make_shared<bool>(false);
  lockWait_ = done;
  const auto finish = [this, done](std::uint8_t result) {
    if (*done || Closed()) return;
    *done = true;
    lockWaiting_ = false;
    lockTimer_.cancel();
    Send(Message(AsyncLockResponse, result, 0));
  };
  lock.WhileWaiting(done, [done, take, finish] {
    if (!*done && take()) finish(1);
    return *done;
  });
  lockTimer_.expires_after(std::chrono::milliseconds(std::min(h.parameter, MaxLockWaitMs)));
  lockTimer_.async_wait([self = shared_from_this(), finish](const std::error_code& error) {
    if (!error) finish(0);
  });
}

void Connection::Respond(std::string text) {
  // Split to what the client said it takes; the last piece is DataEnd, with the id of the
  // client's latest message, as synchronized mode has it.
  std::string_view rest = text;
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(clientMaximum_, 1 << 20));
  while (rest.size() > piece) {
    Send(Message(Data, 0, messageId_, rest.substr(0, piece)));
    rest.remove_prefix(piece);
  }
  Send(Message(DataEnd, 0, messageId_, rest));
  responseUnread_ = true;
  server_.StatusChanged();
}

void Connection::CheckServiceRequest() {
  const auto sync = Partner();
  if (role_ != Role::Async || !sync || !sync->session_) return;
  const std::uint8_t status = sync->session_->StatusByte(sync->responseUnread_);
  // A rise of RQS, bit 6: the client is told at once, on this channel.
  if ((status & 0x40) != 0 && (lastStatus_ & 0x40) == 0) Send(Message(AsyncServiceRequest, status, 0));
  lastStatus_ = status;
}

}  // namespace

void Server::Impl::StatusChanged() {
  for (const auto& [id, weak] : sessions)
    if (const auto sync = weak.lock())
      if (const auto async = sync->Partner()) async->CheckServiceRequest();
}

Server::Server(scpi::Server& server, Options options) : impl_(std::make_unique<Impl>(server, options)) {
  try {
    impl_->hislip.Listen(tcp::endpoint(server.Address(), options.port));
  } catch (const std::system_error& e) {
    throw UsageError("cannot listen for HiSLIP on port " + std::to_string(options.port) + ": " + e.code().message());
  }
  server.log().Event("HiSLIP on port " + std::to_string(Port()));
  impl_->hislip.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    return std::make_shared<Connection>(*impl_, std::move(socket), std::move(name));
  });
  // The status byte also changes with the instrument (a sweep that ends, an unplug).
  server.OnServed([this](scpi::Served& served) { served.instrument().OnChange([this] { impl_->StatusChanged(); }); });
  server.Offer({false, Port()});
  server.AtStop([this] { impl_->hislip.Stop(); });
}

Server::~Server() = default;

std::uint16_t Server::Port() const { return impl_->hislip.Port(); }

}  // namespace ondix::hislip

/*
 * Runs one HiSLIP session between its two channels and a SCPI session. Data, DataEnd and Trigger
 * from the synchronous channel go into the SCPI session, and its responses come back through
 * Respond as Data pieces ending with DataEnd. The asynchronous channel carries clear, status, lock
 * and size requests. A session starts Pairing, with a timer that fails the synchronous channel if
 * no asynchronous one pairs in time, and turns Open on Pair. It becomes Closed once either channel
 * closes, which releases its lock, removes it from Sessions and closes the other channel.
 */
#include "hislip/session.h"

#include <algorithm>

#include "hislip/channel.h"
#include "hislip/sessions.h"
#include "net/limits.h"
#include "net/log.h"
#include "scpi/instrument.h"
#include "scpi/server.h"
#include "scpi/session.h"

namespace ondix::hislip {

namespace {

constexpr std::uint32_t VendorId = ('O' << 8) | 'X';
// The message id before the client's first message, set again after DeviceClearComplete.
constexpr std::uint32_t FirstMessageId = 0xFFFFFF00;

}  // namespace

// Until AsyncMaximumMessageSize says otherwise, responses go out in pieces of at most 1 MiB.
Session::Session(Sessions& sessions, std::uint16_t id, const std::shared_ptr<Channel>& sync, scpi::Served& served)
    : sessions_(sessions),
      id_(id),
      peer_(sync->PeerAddress()),
      name_(sync->Name()),
      sync_(sync),
      instrument_(served.instrument()),
      messageId_(FirstMessageId),
      clientMaximum_(1 << 20),
      pairing_(sessions.server().io()) {
  scpi::Server& server = sessions.server();
  scpi_ = std::make_unique<scpi::Session>(
      instrument_, server.log(), name_ + " session " + std::to_string(id_) + " to " + served.Name().Inst(),
      server.options().version, [this](std::string text) { Respond(std::move(text)); });
  // Room again: what the synchronous channel read and held is taken first.
  scpi_->WhenReady([this] {
    // Held input is fed again through Resume, which runs from the loop rather than inside this
    // callback.
    if (const auto sync = sync_.lock()) sync->Resume();
  });
  // A message that ends may change the status byte without a response (an error queued).
  scpi_->WhenIdle([this] { sessions_.StatusChanged(); });
}

Session::~Session() {
  lockWait_.Cancel();
  pairing_.cancel();
}

void Session::Start() {
  pairing_.expires_after(net::HislipPairingTime);
  // The handler holds only a weak pointer, so the timer keeps no session alive. A cancel, a
  // session that is gone, or one no longer Pairing leaves the handler doing nothing.
  pairing_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    const auto self = weak.lock();
    if (error || !self || self->state_ != State::Pairing) return;
    const std::string why = "no asynchronous channel within " + std::to_string(net::HislipPairingTime.count()) + " s";
    if (const auto sync = self->sync_.lock()) sync->Fail(NoBothChannels, why);
  });
}

bool Session::Pair(const std::shared_ptr<Channel>& async) {
  // A second AsyncInitialize, or one from an address other than the synchronous channel's, is
  // turned down.
  if (state_ != State::Pairing || async->PeerAddress() != peer_) return false;
  state_ = State::Open;
  pairing_.cancel();
  async_ = async;
  async->Post(Encode(AsyncInitializeResponse, 0, VendorId));
  return true;
}

void Session::Closed(Channel::Role role) {
  // Both Closing and Fail of either channel reach here; only the first call does the work.
  if (state_ == State::Closed) return;
  const bool wasOpen = state_ == State::Open;
  state_ = State::Closed;
  pairing_.cancel();
  lockWait_.Cancel();
  auto& lock = instrument_.Lock();
  // The lock is released whether held or not; whether it was held decides only the log line.
  if (lock.HeldBy(scpi_->LockOwner()))
    sessions_.log().Event("HiSLIP session " + std::to_string(id_) + " held the lock: released as it closed");
  lock.Release(scpi_->LockOwner());
  scpi_->Close();
  sessions_.Remove(id_, *this);
  if (role == Channel::Role::Sync) {
    // The asynchronous channel is closed from the loop, since this may run inside its own
    // session's handlers.
    if (const auto async = async_.lock(); async && wasOpen) async->CloseLater(": its session ended");
  } else if (const auto sync = sync_.lock()) {
    sync->CloseLater(": its asynchronous channel closed");
  }
}

void Session::GiveWay(const std::string& why) {
  if (const auto sync = sync_.lock()) sync->CloseLater(why);
}

bool Session::WantsInput() const { return state_ != State::Closed && scpi_->WantsInput(); }

// A pending lock wait counts as busy, as does a message still being carried out.
bool Session::Busy() const { return state_ != State::Closed && (!scpi_->Idle() || lockWait_.Waiting()); }

void Session::Touch() {
  lastActive_ = net::SteadyClock::now();
  // Traffic on one channel refreshes both, so a quiet asynchronous channel is not counted idle
  // while the synchronous one works.
  for (const auto& weak : {sync_, async_})
    if (const auto channel = weak.lock()) channel->Active();
}

std::string Session::LockName() const { return "HiSLIP session " + std::to_string(id_) + " from " + name_; }

void Session::ToAsync(const std::string& message) {
  if (const auto async = async_.lock()) async->Post(message);
}

void Session::Synchronous(const Header& h, std::string_view payload) {
  const auto sync = sync_.lock();
  if (!sync) return;
  if (state_ != State::Open) return sync->Fail(NoBothChannels, "a message before the asynchronous channel was opened");
  switch (h.type) {
    case Data:
    case DataEnd:
      if ((h.control & 1) != 0) {
        responseUnread_ = false;  // RMT-delivered: the last response was read
      } else if (responseUnread_ && h.parameter != messageId_) {
        // A new message while a response waits unread, as synchronized mode has it: the client
        // is told on both channels, with the new message's id, and drops what it still holds.
        responseUnread_ = false;
        // Example: a response to 0xFFFFFF00 waits unread, and Data with id 0xFFFFFF02 comes
        // without RMT-delivered; Interrupted and AsyncInterrupted both carry 0xFFFFFF02. Further
        // Data with the same id, as for a message sent in pieces, interrupts nothing.
        sync->Post(Encode(Interrupted, 0, h.parameter));
        ToAsync(Encode(AsyncInterrupted, 0, h.parameter));
      }
      // The id is stored before the input is passed on, so any response to this input carries it.
      messageId_ = h.parameter;
      return scpi_->Input(payload, h.type == DataEnd);
    case Trigger:
      if ((h.control & 1) != 0) responseUnread_ = false;
      messageId_ = h.parameter;
      return scpi_->DeviceTrigger();
    case DeviceClearComplete:
      // The client's side of the clear is done: this one's too, in synchronized mode.
      scpi_->DeviceClear();
      sync->DropInput();
      responseUnread_ = false;
      messageId_ = FirstMessageId;
      return sync->Post(Encode(DeviceClearAcknowledge, 0, 0));
    case GetDescriptors: return sync->Post(Encode(GetDescriptorsResponse, 0, 0));  // none: no secure connection here
    case StartTLS: return sync->Refuse(UnrecognizedType, "a secure connection is not supported");
    case Initialize:
    case AsyncInitialize: return sync->Fail(InvalidInitialization, "Initialize again on an open session");
    default:
      return sync->Refuse(UnrecognizedType,
                          "message type " + std::to_string(h.type) + " is not taken on the synchronous channel");
  }
}

void Session::Asynchronous(const Header& h, std::string_view payload) {
  const auto async = async_.lock();
  if (!async) return;
  auto& lock = instrument_.Lock();
  switch (h.type) {
    case AsyncMaximumMessageSize:
      // A payload of any other length leaves the maximum unchanged, and a value below 256 is
      // raised to 256. The response always gives this server's own limit.
      if (payload.size() == 8) clientMaximum_ = std::max<std::uint64_t>(BigEndian(payload), 256);
      return async->Post(Encode(AsyncMaximumMessageSizeResponse, 0, 0, Encode64(MaxDataPayload)));
    case AsyncDeviceClear:
      // What waits is dropped now; the synchronous channel's DeviceClearComplete ends the clear.
      scpi_->DeviceClear();
      return async->Post(Encode(AsyncDeviceClearAcknowledge, 0, 0));
    case AsyncStatusQuery:
      if ((h.control & 1) != 0) responseUnread_ = false;
      // MAV goes into the status byte. The byte sent is kept so that CheckServiceRequest sees only
      // later rises.
      lastStatus_ = scpi_->StatusByte(responseUnread_);
      return async->Post(Encode(AsyncStatusResponse, lastStatus_, 0));
    case AsyncRemoteLocalControl:
      if (h.control > 6) return async->Refuse(UnrecognizedControl, "remote/local request " + std::to_string(h.control));
      return async->Post(Encode(AsyncRemoteLocalResponse, 0, 0));  // no front panel to lock out
    case AsyncLock:
      if (h.control == 1) return Lock(h, payload);
      if (h.control != 0) return async->Refuse(UnrecognizedControl, "lock control " + std::to_string(h.control));
      // Control 0 releases the lock: the response is 1 for an exclusive lock released, 2 for a
      // shared one, and 3 when nothing was held.
      switch (lock.Release(scpi_->LockOwner())) {
        case scpi::InstrumentLock::Released::Exclusive: return async->Post(Encode(AsyncLockResponse, 1, 0));
        case scpi::InstrumentLock::Released::Shared: return async->Post(Encode(AsyncLockResponse, 2, 0));
        case scpi::InstrumentLock::Released::Nothing: return async->Post(Encode(AsyncLockResponse, 3, 0));
      }
      return;
    case AsyncLockInfo:
      return async->Post(
          Encode(AsyncLockInfoResponse, lock.Exclusive() ? 1 : 0, static_cast<std::uint32_t>(lock.Holders())));
    case AsyncStartTLS: return async->Post(Encode(AsyncStartTLSResponse, 0, 0));  // 0: refused, not supported here
    case AsyncInitialize:
    case Initialize: return async->Fail(InvalidInitialization, "Initialize again on an open session");
    default:
      return async->Refuse(UnrecognizedType,
                           "message type " + std::to_string(h.type) + " is not taken on the asynchronous channel");
  }
}

// An exclusive lock (no key) or a shared one (its key), within the time-out the client gives; one
// request of the session at a time.
void Session::Lock(const Header& h, std::string_view key) {
  auto& lock = instrument_.Lock();
  const scpi::InstrumentLock::Owner owner = scpi_->LockOwner();
  const std::string shared(key);
  if (lockWait_.Waiting()) {
    if (const auto async = async_.lock())
      async->Refuse(UnidentifiedError, "a lock request of this session waits already");
    return;
  }
  // A lock already held is answered at once with control 3. The exception is an exclusive request
  // (no key) while the lock is shared, which goes on to Acquire.
  if (lock.HeldBy(owner) && !(shared.empty() && !lock.Exclusive())) return ToAsync(Encode(AsyncLockResponse, 3, 0));
  const std::string holder = lock.HolderName();
  lockWait_ = lock.Acquire(
      owner, LockName(), peer_.to_string(), shared, std::chrono::milliseconds(std::min(h.parameter, net::MaxWaitMs)),
      [this](scpi::InstrumentLock::Outcome outcome) {
        if (outcome == scpi::InstrumentLock::Outcome::Refused)
          sessions_.log().Event(LockName() + ": refused a wait for the lock, " +
                                std::to_string(instrument_.Lock().Waiting()) + " wait already");
        // Granted gives 1; any other outcome, a refusal included, gives 0.
        ToAsync(Encode(AsyncLockResponse, outcome == scpi::InstrumentLock::Outcome::Granted ? 1 : 0, 0));
      });
  if (lockWait_.Waiting())
    sessions_.log().Command("HiSLIP session " + std::to_string(id_) + " waits for the lock of " + holder);
}

void Session::Respond(std::string text) {
  const auto sync = sync_.lock();
  if (!sync) return;
  // Split to what the client said it takes; the last piece is DataEnd, with the id of the
  // client's latest message, as synchronized mode has it.
  std::string_view rest = text;
  // Example: a client maximum of 256 and a 600-byte response give Data 256, Data 256 and DataEnd
  // 88, all carrying the latest message id.
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(clientMaximum_, 1 << 20));
  while (rest.size() > piece) {
    sync->Post(Encode(Data, 0, messageId_, rest.substr(0, piece)));
    rest.remove_prefix(piece);
  }
  sync->Post(Encode(DataEnd, 0, messageId_, rest));
  // MAV stays set until RMT-delivered or a clear, and the status change may raise a service
  // request.
  responseUnread_ = true;
  sessions_.StatusChanged();
}

void Session::CheckServiceRequest() {
  if (state_ != State::Open) return;
  const std::uint8_t status = scpi_->StatusByte(responseUnread_);
  // A rise of RQS, bit 6: the client is told at once, on the asynchronous channel.
  if ((status & 0x40) != 0 && (lastStatus_ & 0x40) == 0) ToAsync(Encode(AsyncServiceRequest, status, 0));
  lastStatus_ = status;
}

}  // namespace ondix::hislip

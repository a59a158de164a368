#include "hislip/channel.h"

#include <algorithm>

#include "hislip/session.h"
#include "hislip/sessions.h"
#include "net/log.h"
#include "scpi/server.h"

namespace ondix::hislip {

namespace {

constexpr std::uint16_t ServerVersion = 0x0200;  // 2.0
constexpr int MessagesPerTurn = 16;

}  // namespace

Channel::Channel(Sessions& sessions, net::Transport& transport, asio::ip::tcp::socket socket, std::string name)
    : Connection(transport, std::move(socket), std::move(name)),
      sessions_(sessions),
      reader_(MaxDataPayload, MaxOtherPayload) {}

void Channel::Fail(std::uint8_t code, const std::string& text) {
  if (fatal_) return;
  sessions_.log().Event("HiSLIP " + Name() + ": " + text + ", the connection closed");
  fatal_ = true;
  reader_.Clear();
  // The session ends now, not when the peer has gone: its slot and its lock are free at once.
  if (const auto session = session_.lock()) session->Closed(role_);
  Send(Encode(FatalError, code, 0, text));
  CloseWhenSent();
}

void Channel::CloseLater(const std::string& why) {
  Later([this, why] { Close(why); });
}

void Channel::Resume() {
  Later([this] {
    Received({});
    ReadMore();
  });
}

bool Channel::WantsInput() const {
  const auto session = session_.lock();
  switch (role_) {
    case Role::Sync: return session && session->WantsInput() && reader_.Held() < HeaderSize + MaxDataPayload;
    case Role::Async: return Pending() == 0;  // one answer at a time
    case Role::Unknown: break;
  }
  return true;
}

bool Channel::Busy() const {
  const auto session = session_.lock();
  return session && session->Busy();
}

void Channel::Closing() {
  if (const auto session = session_.lock()) session->Closed(role_);
}

void Channel::Received(std::string_view data) {
  // The session lives at least as long as its messages are handled, whatever they close.
  auto session = session_.lock();
  reader_.Feed(data);
  for (int handled = 0; !fatal_ && !Closed(); ++handled) {
    // The rest waits its turn while the SCPI session has no room.
    if (role_ == Role::Sync && session && !session->WantsInput()) break;
    // A peer that sends many messages at once shares the loop: the rest after the others' turns.
    if (handled == MessagesPerTurn && reader_.Held() >= HeaderSize) return Resume();
    auto message = reader_.Next();
    if (!message) break;
    using Kind = MessageReader::Message::Kind;
    switch (message->kind) {
      case Kind::NoPrologue: return Fail(PoorlyFormedHeader, "a message header without its prologue");
      case Kind::TooLong:
        return Fail(PoorlyFormedHeader, "a message of " + std::to_string(message->header.length) + " bytes");
      case Kind::Oversized:
        // Too large for this server, as it told with AsyncMaximumMessageSize: dropped, said, and
        // the channel goes on.
        Refuse(MessageTooLarge, "a message of more than " + std::to_string(MaxDataPayload) + " bytes");
        continue;
      case Kind::Whole: break;
    }
    Touch();
    if (session) session->Touch();
    Handle(message->header, message->payload);
    if (!session) session = session_.lock();
  }
}

void Channel::Handle(const Header& h, std::string_view payload) {
  if (role_ == Role::Unknown) {
    if (h.type == Initialize) return Begin(h, payload);
    if (h.type == AsyncInitialize) return BeginAsync(h);
    return Fail(InvalidInitialization, "the first message is neither Initialize nor AsyncInitialize");
  }
  const auto session = session_.lock();
  if (!session) return Fail(NoBothChannels, "its synchronous channel is gone");
  if (role_ == Role::Sync) return session->Synchronous(h, payload);
  session->Asynchronous(h, payload);
}

void Channel::Begin(const Header& h, std::string_view subAddress) {
  // hislipN for instN, as VISA writes it; or any other name of the instrument.
  scpi::Served* served = sessions_.server().Find(subAddress);
  if (served == nullptr) return Fail(InvalidInitialization, "no instrument '" + std::string(subAddress) + "' here");
  std::string why;
  if (!sessions_.MakeRoom(PeerAddress(), Name(), why)) return Fail(TooManyClients, why);
  role_ = Role::Sync;
  const std::uint16_t id = sessions_.NewId();
  own_ = std::make_shared<Session>(sessions_, id, std::static_pointer_cast<Channel>(shared_from_this()), *served);
  session_ = own_;
  sessions_.Add(id, own_);
  own_->Start();
  // The lower of the two versions; the client's vendor id is not ours to judge.
  const std::uint16_t version = std::min<std::uint16_t>(ServerVersion, static_cast<std::uint16_t>(h.parameter >> 16));
  sessions_.log().Event("HiSLIP session " + std::to_string(id) + " from " + Name() + ", version " +
                        std::to_string(version >> 8) + "." + std::to_string(version & 0xFF));
  // Control code 0: synchronized mode preferred.
  Send(Encode(InitializeResponse, 0, static_cast<std::uint32_t>(version) << 16 | id));
}

void Channel::BeginAsync(const Header& h) {
  const auto session = sessions_.Find(static_cast<std::uint16_t>(h.parameter));
  if (!session || !session->Pair(std::static_pointer_cast<Channel>(shared_from_this())))
    return Fail(InvalidInitialization, "AsyncInitialize for no session waiting for it");
  role_ = Role::Async;
  session_ = session;
}

}  // namespace ondix::hislip

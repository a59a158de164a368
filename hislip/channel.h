// One TCP connection of a HiSLIP session: its synchronous channel or its asynchronous one, which
// its first message says. A channel frames messages and hands them to its session; the session
// holds every state the two share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hislip/codec.h"
#include "net/transport.h"

namespace ondix::hislip {

class Session;
class Sessions;

class Channel final : public net::Connection {
 public:
  enum class Role { Unknown, Sync, Async };

  Channel(Sessions& sessions, net::Transport& transport, asio::ip::tcp::socket socket, std::string name);

  void Post(const std::string& message) { Send(message); }
  // A fatal error: said, and the channel closed once it has gone.
  void Fail(std::uint8_t code, const std::string& text);
  // A message refused, the channel goes on.
  void Refuse(std::uint8_t code, const std::string& text) { Post(Encode(Error, code, 0, text)); }
  // Closes from the loop, not from within a handler of its own session.
  void CloseLater(const std::string& why);
  // What was read and held is taken again, then the peer is read again.
  void Resume();
  // Drops what was read and not yet taken (a device clear).
  void DropInput() { reader_.Clear(); }
  void Active() { Touch(); }

 private:
  void Received(std::string_view data) override;
  bool WantsInput() const override;
  bool Busy() const override;
  // A channel of a session is given up only with its session.
  bool Yields() const override { return role_ == Role::Unknown; }
  void Closing() override;
  void Handle(const Header& h, std::string_view payload);
  void Begin(const Header& h, std::string_view subAddress);
  void BeginAsync(const Header& h);

  Sessions& sessions_;
  Role role_ = Role::Unknown;
  MessageReader reader_;
  bool fatal_ = false;
  std::shared_ptr<Session> own_;    // the synchronous channel's session, which lives while it does
  std::weak_ptr<Session> session_;  // either channel's
};

}  // namespace ondix::hislip

// Program messages out of a transport's bytes, apart from any session: a line feed ends one (a
// carriage return before it is dropped), and so does an END after the bytes. A message longer
// than MaxMessageBytes is refused once and the rest of it, to its line end or END, dropped as it
// comes, so that no client can make it grow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondix::scpi {

class MessageFramer {
 public:
  struct Framed {
    enum class Kind { Message, Overrun } kind;
    std::string text;  // a message, without its terminator
  };

  void Feed(std::string_view bytes, bool end = false);
  // The next message, or the refusal of one too long; none until more bytes come.
  std::optional<Framed> Next();
  // A whole message waits to be taken.
  bool HoldsMessage() const { return input_.find('\n') != std::string::npos || (endHeld_ && !input_.empty()); }
  // Room for more bytes: nothing whole waits.
  bool Ready() const { return !endHeld_ && input_.find('\n') == std::string::npos; }
  // A query is held without its line end.
  bool HoldsUnterminatedQuery() const {
    return !discarding_ && input_.find('?') != std::string::npos && input_.find('\n') == std::string::npos;
  }
  // Drops what is held, as a device clear does; `discarding` too, unless only the held bytes go.
  void Clear(bool all = true);

 private:
  std::string input_;        // bytes not yet taken as messages
  bool discarding_ = false;  // the rest of a message too long to keep
  bool endHeld_ = false;     // an END after the bytes held
};

}  // namespace ondix::scpi

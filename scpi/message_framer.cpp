/*
 * Feed appends a transport's bytes and notes an END, skipping the tail of an overlong message
 * while discarding_ is set; Next then cuts one message per call at a line feed, or the whole
 * buffer when an END is held, and reports a message longer than domain::MaxMessageBytes as
 * Overrun.
 */
#include "scpi/message_framer.h"

#include <utility>

#include "domain/limits.h"

namespace ondix::scpi {

void MessageFramer::Feed(std::string_view bytes, bool end) {
  if (discarding_) {
    // Only the end of the message too long is looked for; nothing of it is kept.
    const auto at = bytes.find('\n');
    if (at == std::string_view::npos) {
      if (end) discarding_ = false;
      return;
    }
    discarding_ = false;
    bytes.remove_prefix(at + 1);
  }
  input_.append(bytes);
  endHeld_ = endHeld_ || end;
}

std::optional<MessageFramer::Framed> MessageFramer::Next() {
  const auto at = input_.find('\n');
  if (at == std::string::npos) {
    std::optional<Framed> framed;
    if (input_.size() > domain::MaxMessageBytes) {
      input_.clear();
      // If the END already came, the overlong message has ended, so later bytes are not skipped.
      discarding_ = !endHeld_;
      framed = Framed{Framed::Kind::Overrun, {}};
    } else if (endHeld_ && !input_.empty()) {
      framed = Framed{Framed::Kind::Message, std::exchange(input_, {})};
    }
    endHeld_ = false;
    if (input_.capacity() > 2 * domain::MaxMessageBytes && input_.size() <= domain::MaxMessageBytes)
      input_.shrink_to_fit();
    return framed;
  }
  // endHeld_ is left set here: "A\nB" fed with END gives A, then B on the next call.
  std::string line = input_.substr(0, at);
  input_.erase(0, at + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > domain::MaxMessageBytes) return Framed{Framed::Kind::Overrun, {}};
  return Framed{Framed::Kind::Message, std::move(line)};
}

void MessageFramer::Clear(bool all) {
  input_.clear();
  if (all) discarding_ = endHeld_ = false;
}

}  // namespace ondix::scpi

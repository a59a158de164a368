// The session's framing alone: where a message ends, and what becomes of one too long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/limits.h"
#include "scpi/message_framer.h"

namespace ondix::scpi {
namespace {

// What the framer gives for bytes fed in order ({bytes, END after them}): each message, and
// "<overrun>" for each refusal.
std::vector<std::string> Framed(const std::vector<std::pair<std::string, bool>>& feeds) {
  MessageFramer framer;
  std::vector<std::string> out;
  for (const auto& [bytes, end] : feeds) {
    framer.Feed(bytes, end);
    while (auto f = framer.Next())
      out.push_back(f->kind == MessageFramer::Framed::Kind::Overrun ? "<overrun>" : f->text);
  }
  return out;
}

TEST(MessageFramer, LineFeedsAndEndEndMessagesAndALongOneIsRefusedOnceAndDropped) {
  const std::string longOne(domain::MaxMessageBytes + 1, 'x'), justFits(domain::MaxMessageBytes, 'y');
  using Out = std::vector<std::string>;
  const std::vector<std::pair<std::vector<std::pair<std::string, bool>>, Out>> cases = {
      {{{"A\nB\r\nC", false}}, Out{"A", "B"}},
      {{{"A\nB\r\nC", false}, {"", true}}, Out{"A", "B", "C"}},
      {{{"FR", false}, {"EQ 1", false}, {"\n", false}}, Out{"FREQ 1"}},
      {{{"\n", false}}, Out{""}},
      // Too long without its end: refused once, and what follows to its line end dropped.
      {{{longOne, false}, {"still the same message", false}, {"...\nNEXT\n", false}}, Out{"<overrun>", "NEXT"}},
      // Too long and ended by END: the next bytes are a message of their own.
      {{{longOne, true}, {"NEXT\n", false}}, Out{"<overrun>", "NEXT"}},
      // An END ends the dropping of one too long, too.
      {{{longOne, false}, {"rest", true}, {"NEXT\n", false}}, Out{"<overrun>", "NEXT"}},
      // Too long with its line end in the same bytes.
      {{{longOne + "\nQ\n", false}}, Out{"<overrun>", "Q"}},
      {{{justFits + "\n", false}}, Out{justFits}},
  };
  for (const auto& [feeds, expected] : cases) EXPECT_EQ(Framed(feeds), expected) << feeds.front().first.substr(0, 20);
}

TEST(MessageFramer, SaysWhetherAWholeMessageOrAnUnterminatedQueryIsHeld) {
  MessageFramer framer;
  framer.Feed("FREQ?");
  EXPECT_TRUE(framer.HoldsUnterminatedQuery());
  EXPECT_FALSE(framer.HoldsMessage());
  EXPECT_TRUE(framer.Ready());
  framer.Feed("\n*IDN?\n");
  EXPECT_FALSE(framer.HoldsUnterminatedQuery());
  EXPECT_TRUE(framer.HoldsMessage());
  EXPECT_FALSE(framer.Ready()) << "no more bytes until the whole ones are taken";
  framer.Clear();
  EXPECT_FALSE(framer.HoldsMessage());
  EXPECT_TRUE(framer.Ready());
}

}  // namespace
}  // namespace ondix::scpi

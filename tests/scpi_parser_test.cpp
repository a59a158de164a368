// The SCPI grammar of a program message, and the server's address rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scpi/parser.h"

namespace ondix::scpi {
namespace {

using ::testing::ElementsAre;

// A relative header replaces only the last node of the path before it: after SOUR:FREQ:STAR,
// "STOP" gives SOUR:FREQ:STOP. A leading ':' starts again from the root, so DWEL joins SWE.
// Parameter text keeps its inner space ("2 KHZ").
TEST(ScpiParser, RelativeHeadersContinueFromThePathBefore) {
  const Message m = ParseMessage("SOUR:FREQ:STAR 1KHZ; STOP 2 KHZ;:SWE:POIN 5;DWEL?;*OPC?;COUN 3");
  ASSERT_FALSE(m.error);
  ASSERT_EQ(m.units.size(), 6u);
  EXPECT_THAT(m.units[0].path, ElementsAre("SOUR", "FREQ", "STAR"));
  EXPECT_THAT(m.units[0].params, ElementsAre("1KHZ"));
  EXPECT_THAT(m.units[1].path, ElementsAre("SOUR", "FREQ", "STOP"));
  EXPECT_THAT(m.units[1].params, ElementsAre("2 KHZ"));
  EXPECT_THAT(m.units[2].path, ElementsAre("SWE", "POIN"));
  EXPECT_THAT(m.units[3].path, ElementsAre("SWE", "DWEL"));
  EXPECT_TRUE(m.units[3].query);
  EXPECT_TRUE(m.units[4].common);
  EXPECT_THAT(m.units[5].path, ElementsAre("SWE", "COUN")) << "a common command leaves the path alone";
}

TEST(ScpiParser, ParametersAndStrings) {
  // Quoted strings keep their quotes and doubled quote marks, and a ';' or ',' inside them splits
  // nothing; spaces around the commas are dropped.
  const Message m = ParseMessage("CMD:X \"a;b,c\" , 'it''s', 3");
  ASSERT_FALSE(m.error);
  ASSERT_EQ(m.units.size(), 1u);
  EXPECT_THAT(m.units[0].params, ElementsAre("\"a;b,c\"", "'it''s'", "3"));
}

TEST(ScpiParser, RefusedMessages) {
  // The NUL case is built with an explicit length of 7, so the byte after FREQ really is a NUL
  // rather than the end of the literal. A non-ASCII byte counts as an invalid character, not as a
  // syntax error.
  const std::pair<std::string, int> cases[] = {{"FREQ\x01", InvalidCharacter},
                                               {std::string("FREQ\0 1", 7), InvalidCharacter},
                                               {"FREQ \"open", SyntaxError},
                                               {"FREQ 1;;FREQ 2", SyntaxError},
                                               {"FREQ 1,,2", SyntaxError},
                                               {"FR-EQ 1", SyntaxError},
                                               {"*1DN?", SyntaxError},
                                               {"FREQ::CW 1", SyntaxError},
                                               {"FREQ\xc3\xa9", InvalidCharacter}};
  for (const auto& [line, code] : cases) {
    const Message m = ParseMessage(line);
    ASSERT_TRUE(m.error) << line;
    EXPECT_EQ(m.error->code, code) << line;
  }
  // An empty message is no error and yields no units.
  EXPECT_FALSE(ParseMessage("").error);
  EXPECT_TRUE(ParseMessage("").units.empty());
  EXPECT_FALSE(ParseMessage("FREQ 1;").error) << "a ';' before the end is let through";
}

TEST(ScpiParser, AHeaderDeeperThanAnyCommandIsRefusedBeforeItIsCopied) {
  // A:A:...:B, then ;B a thousand times: each relative B would carry the whole path before it.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "A:";
  deep += "B";
  for (int i = 0; i < 1046; ++i) deep += ";B";
  const Message m = ParseMessage(deep);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->code, UndefinedHeader);
  EXPECT_TRUE(m.units.empty());
  const Message eight = ParseMessage("A:B:C:D:E:F:G:H;I");
  EXPECT_FALSE(eight.error) << "as deep as the limit";
  EXPECT_EQ(eight.units.size(), 2u);
}

TEST(ScpiParser, UnitsBeforeAnErrorStay) {
  // The two units before the bad header are kept, and nothing after it is parsed.
  const Message m = ParseMessage("FREQ 1;FREQ 2;BAD-HEADER;FREQ 3");
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.units.size(), 2u);
}

TEST(ScpiParser, MnemonicsInLongOrShortForm) {
  // The short form is the uppercase prefix and the long form the whole word, both in any case; a
  // length between them, such as "FREQU", matches neither.
  EXPECT_TRUE(MnemonicMatches("freq", "FREQuency"));
  EXPECT_TRUE(MnemonicMatches("FREQUENCY", "FREQuency"));
  EXPECT_TRUE(MnemonicMatches("FreQuency", "FREQuency"));
  EXPECT_FALSE(MnemonicMatches("FREQU", "FREQuency")) << "nothing between the two forms";
  EXPECT_FALSE(MnemonicMatches("FRE", "FREQuency"));
}

}  // namespace
}  // namespace ondix::scpi

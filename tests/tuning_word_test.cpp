/*
 * Checks the conversion between hertz and signed 32-bit tuning words for three clocks, the word's
 * four bytes stored lowest first, and the decimal text shown for a stored word. Most tests choose
 * the clock through the global ClockIndex, beside the fixture's ClockIndexGuard. The later tests
 * pass a Clock explicitly and check that both forms agree. An exhaustive sweep confirms that every
 * settable frequency is shown back unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_link.h"
#include "protocol/tuning_word.h"

namespace ondix {
namespace {

using testing::ClockIndexGuard;

// One row: the clock index, the hertz, the expected word, and its bytes lowest first, so 42
// becomes {0x2A, 0, 0, 0}.
struct Conversion {
  std::int8_t index;
  std::int32_t hertz;
  std::uint32_t word;
  std::array<std::uint8_t, 4> bytes;
};

class TuningWordTest : public ::testing::Test {
  ClockIndexGuard guard_;
};

TEST_F(TuningWordTest, ConvertsKnownFrequenciesBothWays) {
  const Conversion cases[] = {
      {0, 0, 0, {0x00, 0x00, 0x00, 0x00}},
      {0, 1, 42, {0x2A, 0x00, 0x00, 0x00}},
      {0, 1000, 42949, {0xC5, 0xA7, 0x00, 0x00}},
      {0, 1000000, 42949679, {0x2F, 0x5C, 0x8F, 0x02}},
      {0, 10000000, 429496798, {0xDE, 0x99, 0x99, 0x19}},
      {1, 1000000, 53687096, {0x38, 0x33, 0x33, 0x03}},
      {2, 1000000, 64424191, {0xFF, 0x08, 0xD7, 0x03}},
      {0, 49999991, 0x7FFFFFD5, {0xD5, 0xFF, 0xFF, 0x7F}},
      // A double division gives one more for these two.
      {1, 20094190, 1078798718, {0x7E, 0x29, 0x4D, 0x40}},
      {2, 22649912, 1459202260, {0xD4, 0xA8, 0xF9, 0x56}},
  };
  // Each row is checked four ways: the word, its bytes, the bytes back to the word, and the word
  // back to the same decimal hertz.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << int(c.index) << ", " << c.hertz << " Hz");
    ClockIndex = c.index;
    const TuningWord word = WordFromHertz(c.hertz);
    EXPECT_EQ(static_cast<std::uint32_t>(word), c.word);
    EXPECT_EQ(WordBytes(word), c.bytes);
    EXPECT_EQ(WordFromBytes(c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]), word);
    EXPECT_EQ(HertzFromWord(word), std::to_string(c.hertz));
  }
}

TEST_F(TuningWordTest, TheTwoHardWordsReallyDefeatDoubleDivision) {
  // Guards the table above: if these ever agreed, it would no longer test exactness.
  EXPECT_EQ(std::trunc(20094190 / double(HzPerStep[1])), 1078798719.0);
  EXPECT_EQ(std::trunc(22649912 / double(HzPerStep[2])), 1459202261.0);
}

// Each step compares equal to an integer over a power of two, so a double holds it exactly.
TEST_F(TuningWordTest, StepsAreTheExactFloats) {
  EXPECT_EQ(double(HzPerStep[0]), 6249999.0 / (1 << 28));
  EXPECT_EQ(double(HzPerStep[1]), 9999999.0 / (1 << 29));
  EXPECT_EQ(double(HzPerStep[2]), 16666749.0 / (1 << 30));
}

// A clock's highest hertz is the last one with a non-negative word. One hertz more gives a
// quotient the signed word cannot hold.
TEST_F(TuningWordTest, HighestHertzIsTheLastWordBelowTwoToThe31) {
  const std::int32_t highest[] = {49999991, 39999995, 33333497};
  for (std::int8_t i = 0; i < 3; ++i) {
    ClockIndex = i;
    EXPECT_EQ(HighestHertz(), highest[i]);
    EXPECT_GE(WordFromHertz(highest[i]), 0);
    EXPECT_LT(WordFromHertz(highest[i] + 1), 0) << "quotient 2^31 or more wraps";
  }
}

// The shown text is the word times the step, rounded up. On clock 0, word 0x10000000 gives exactly
// 6249999. Word -42 is about -0.98 Hz and shows as 0, while -43 is about -1.001 Hz and shows as
// -1. The largest word shows 49999992, one above the highest settable hertz.
TEST_F(TuningWordTest, ShowsStoredWordsRoundedUp) {
  struct Shown {
    std::int8_t index;
    std::uint32_t word;
    const char* text;
  };
  const Shown cases[] = {
      {0, 0x10000000, "6249999"},  // exact product is not raised
      {0, static_cast<std::uint32_t>(-1), "0"},
      {0, static_cast<std::uint32_t>(-42), "0"},
      {0, static_cast<std::uint32_t>(-43), "-1"},
      {1, static_cast<std::uint32_t>(-53), "0"},
      {1, static_cast<std::uint32_t>(-54), "-1"},
      {2, static_cast<std::uint32_t>(-64), "0"},
      {2, static_cast<std::uint32_t>(-65), "-1"},
      {0, 0x80000000, "-49999992"},
      {0, 0x7FFFFFFF, "49999992"},
  };
  for (const auto& c : cases) {
    ClockIndex = c.index;
    EXPECT_EQ(HertzFromWord(static_cast<TuningWord>(c.word)), c.text)
        << "index " << int(c.index) << ", word " << std::hex << c.word;
  }
}

// The top byte's high bit makes the word negative.
TEST_F(TuningWordTest, WordFromBytesTakesTheTopByteAsSign) {
  EXPECT_EQ(WordFromBytes(0x00, 0x00, 0x00, 0x80), INT32_MIN);
  EXPECT_EQ(WordFromBytes(0xFF, 0xFF, 0xFF, 0xFF), -1);
  EXPECT_EQ(WordBytes(-1), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

// SelectClock moves ClockIndex for 'P' and 'B' only. 'd' and 0x41 leave the earlier value, so 'd'
// keeps 2 after 'B' and 1 after 'P'.
TEST_F(TuningWordTest, SelectClockChangesOnlyForPAndB) {
  const std::pair<ModelCode, std::int8_t> cases[] = {{'P', 1}, {'B', 2}, {'d', 2}, {0x41, 2}, {'P', 1}, {'d', 1}};
  ClockIndex = 0;
  for (const auto& [code, expected] : cases) {
    SelectClock(code);
    EXPECT_EQ(ClockIndex, expected) << "after '" << char(code) << "'";
  }
}

// Every frequency a user can set is shown unchanged at the next start.
// Every frequency of each range, as numbers; the text is formatted from that number, so it is
// checked on a sample and at the edges.
TEST_F(TuningWordTest, EveryFrequencyOfTheRangeRoundTrips) {
  for (Clock clock = 0; clock < 3; ++clock) {
    const std::int32_t highest = HighestHertz(clock);
    std::int32_t failures = 0;
    // Every hertz from 0 to the highest, about 50 million on clock 0, is compared as a number.
    // Reports stop after ten failures per clock to bound the output.
    for (std::int32_t hertz = 0; hertz <= highest && failures < 10; ++hertz) {
      if (ShownHertz(WordFromHertz(hertz, clock), clock) != hertz) {
        ADD_FAILURE() << "clock " << int(clock) << ": " << hertz << " Hz shows as "
                      << HertzFromWord(WordFromHertz(hertz, clock), clock);
        ++failures;
      }
    }
    // The text is checked where the digit count changes and at both ends of the range.
    for (std::int32_t hertz : {0, 1, 9, 10, 99999, 100000, 123456, 999999, 1000000, highest - 1, highest}) {
      EXPECT_EQ(HertzFromWord(WordFromHertz(hertz, clock), clock), std::to_string(hertz));
    }
    // A stride of 999983 starting at 7 samples the text across the whole range.
    for (std::int32_t hertz = 7; hertz <= highest; hertz += 999983)
      EXPECT_EQ(HertzFromWord(WordFromHertz(hertz, clock), clock), std::to_string(hertz));
  }
}

// For each clock, the forms that read ClockIndex must agree with the forms given the clock
// directly.
TEST_F(TuningWordTest, TheWindowsClockIndexSelectsTheSameConversion) {
  for (Clock clock = 0; clock < 3; ++clock) {
    ClockIndex = clock;
    EXPECT_EQ(WordFromHertz(20094190), WordFromHertz(20094190, clock));
    EXPECT_EQ(HighestHertz(), HighestHertz(clock));
    EXPECT_EQ(HertzFromWord(0x10000000), HertzFromWord(0x10000000, clock));
  }
  EXPECT_EQ(ClockOfModel('d'), Clock{0});
  EXPECT_EQ(ClockOfModel('P'), Clock{1});
  EXPECT_EQ(ClockOfModel('B'), Clock{2});
  EXPECT_EQ(ClockOfModel(0x41), std::nullopt);
}

}  // namespace
}  // namespace ondix

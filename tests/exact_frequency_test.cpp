// Decimal frequencies to words and words to exact hertz, against plain rational arithmetic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "domain/sweep_plan.h"
#include "protocol/error.h"
#include "protocol/exact_frequency.h"

namespace ondix {
namespace {

// Every reference below fits in 128 bits: a 17-digit N (about 2^55) shifted by 28 is about 2^83,
// and even times 10^12 in the corrected test it stays near 2^123.
__extension__ typedef unsigned __int128 Wide;

// The reference: floor(N / 10^k * 2^s / m) in one integer division.
TuningWord Reference(Wide n, int k, Clock clock) {
  // The step is significand / 2^shift hertz, so N / 10^k Hz divided by it is N * 2^shift / (10^k *
  // significand). For 1000 Hz at clock 0 that is 268435456000 / 6249999, which floors to 42949.
  const ExactStep step = StepOf(clock);
  Wide scale = 1;
  for (int i = 0; i < k; ++i) scale *= 10;
  // A single integer division floors once, with no intermediate rounding that could move a result
  // across a word boundary.
  return static_cast<TuningWord>((n << step.shift) / (scale * static_cast<Wide>(step.significand)));
}

// word * m / 2^s written out with all its s decimals: the lowest frequency of that word.
std::string LowestOfWord(std::uint32_t word, Clock clock) {
  // word * m / 2^s equals word * m * 5^s / 10^s, so multiplying by 5 s times gives an integer
  // whose last s digits are exactly the decimals.
  const ExactStep step = StepOf(clock);
  Wide value = static_cast<Wide>(word) * static_cast<Wide>(step.significand);
  for (int i = 0; i < step.shift; ++i) value *= 5;
  std::string text;
  // Digits come out least significant first and are prepended. The do-while still writes one digit
  // for a value of zero.
  do text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
  while ((value /= 10) != 0);
  // At least one digit must precede the point. Word 1 at clock 0 has 27 digits for a shift of 28,
  // so two zeros are padded, giving 0.0232830606400966644287109375.
  if (text.size() <= static_cast<std::size_t>(step.shift)) text.insert(0, step.shift - text.size() + 1, '0');
  text.insert(text.size() - step.shift, ".");
  return text;
}

Decimal Hz(const std::string& text) { return *ParseDecimal(text); }

// Decimal text goes through ParseDecimal and then WordFromDecimal at the clock's nominal step,
// which is the path every decimal test here checks.
TuningWord WordOf(const std::string& text, Clock clock) {
  const auto value = ParseDecimal(text);
  EXPECT_TRUE(value) << text;
  return *WordFromDecimal(*value, StepSizeOf(clock));
}

TEST(ExactFrequency, WholeHertzGiveTheWindowsWord) {
  // Clocks 0 to 2. Whole hertz, up to each clock's highest, must give the same word through the
  // decimal path as through the integer WordFromHertz.
  for (Clock clock = 0; clock < 3; ++clock)
    for (std::int32_t hertz : {0, 1, 999, 1000, 1000000, 10000000, 20094190, 22649912, HighestHertz(clock)})
      EXPECT_EQ(WordOf(std::to_string(hertz), clock), WordFromHertz(hertz, clock)) << hertz << " at " << int(clock);
  EXPECT_EQ(WordOf("20094190", 1), 1078798718) << "where a double division gives one more";
}

TEST(ExactFrequency, DecimalsAgreeWithRationalArithmetic) {
  // Each text is paired with its exact value as N over 10^k. An exponent is folded in, so 2.5e6 is
  // 2500000 with k 0 and 1e-3 is 1 with k 3.
  const std::pair<const char*, std::pair<Wide, int>> cases[] = {{"1000.5", {10005, 1}},
                                                                {"0.1", {1, 1}},
                                                                {"12345.678901234", {12345678901234, 9}},
                                                                {"33333497.999999999", {33333497999999999, 9}},
                                                                {"0.023283060", {23283060, 9}},
                                                                {".5", {5, 1}},
                                                                {"2.5e6", {2500000, 0}},
                                                                {"1e-3", {1, 3}}};
  for (Clock clock = 0; clock < 3; ++clock)
    for (const auto& [text, exact] : cases)
      EXPECT_EQ(WordOf(text, clock), Reference(exact.first, exact.second, clock)) << text << " at " << int(clock);
}

// At the lowest frequency of a word the word is reached exactly; the least bit below, it is not.
// These frequencies have 28 to 30 decimals, which binary floating point cannot hold.
TEST(ExactFrequency, TheEdgeOfEveryWordIsExact) {
  for (Clock clock = 0; clock < 3; ++clock) {
    for (std::uint32_t word : {1u, 2u, 42949u, 0x199999DEu, 0x404D297Eu, 0x7FFFFFFFu}) {
      std::string edge = LowestOfWord(word, clock);
      EXPECT_EQ(WordOf(edge, clock), static_cast<TuningWord>(word)) << edge;
      // Digits past a word's lowest frequency stay inside the same word until the next word's
      // edge.
      EXPECT_EQ(WordOf(edge + "0000001", clock), static_cast<TuningWord>(word));
      // Just below: the same digits less one in the last place.
      std::size_t last = edge.size() - 1;
      while (edge[last] == '0') edge[last--] = '9';
      --edge[last];
      EXPECT_EQ(WordOf(edge, clock), static_cast<TuningWord>(word - 1)) << edge;
    }
  }
  // A word of 2^31 or more has no tuning word, so WordFromDecimal gives nullopt instead of
  // wrapping.
  EXPECT_EQ(WordFromDecimal(*ParseDecimal(LowestOfWord(0x80000000u, 0)), StepSizeOf(0)), std::nullopt)
      << "2^31 does not fit";
}

TEST(ExactFrequency, ExactOutputHasEveryDecimal) {
  // Word times step is printed with every decimal and its trailing zeros dropped, as the
  // comparison with LowestOfWord at the end of this test shows.
  EXPECT_EQ(ExactOutputText(42949, StepSizeOf(0)), "999.9841714315116405487060546875");
  // 2^28 times 6249999 / 2^28 is exactly 6249999, so there is no fraction to print.
  EXPECT_EQ(ExactOutputText(0x10000000, StepSizeOf(0)), "6249999") << "no point without decimals";
  EXPECT_EQ(ExactOutputText(0, StepSizeOf(1)), "0");
  // 0xFFFFFFFF is above any tuning word, yet it is still printed as an unsigned value.
  EXPECT_EQ(ExactOutputText(0xFFFFFFFFu, StepSizeOf(2)), "66666995.984477880410850048065185546875")
      << "the word taken unsigned";
  for (Clock clock = 0; clock < 3; ++clock)
    EXPECT_EQ(ExactOutputText(0x7FFFFFFF, StepSizeOf(clock)),
              LowestOfWord(0x7FFFFFFF, clock).erase(LowestOfWord(0x7FFFFFFF, clock).find_last_not_of('0') + 1))
        << "the largest word, exactly";
}

TEST(ExactFrequency, ExactOutputIsCorrectlyRounded) {
  // ExactStepText prints the frequency of word 1, that is, the step itself.
  EXPECT_EQ(ExactStepText(StepSizeOf(0)), "0.0232830606400966644287109375");
  EXPECT_EQ(ExactStepText(StepSizeOf(1)), "0.01862644962966442108154296875");
  EXPECT_EQ(ExactStepText(StepSizeOf(2)), "0.015522119589149951934814453125");
  EXPECT_EQ(StepOf(0).significand, 6249999);
  EXPECT_EQ(StepOf(0).shift, 28);
}

// A corrected step is HzPerStep (1 + c / 10^12) exactly: words against one integer division, and
// the edge of a word exact at every correction, where the step has up to 42 decimals.
TEST(ExactFrequency, CorrectedStepsAreExact) {
  // The correction c is in parts per 10^12, so 12500000 scales the step by 1.0000125:
  // 0.02328306064… becomes 0.02328335168….
  EXPECT_EQ(ExactStepText(StepSizeOf(0, 12500000)), "0.02328335167835466563701629638671875");
  EXPECT_EQ(ExactOutputText(42949, StepSizeOf(0, 12500000)), "999.99667123365453444421291351318359375");
  EXPECT_EQ(StepFractionText(StepSizeOf(0)), "6249999/2^28");
  EXPECT_EQ(StepSizeOf(1, 0), StepSizeOf(1));
  EXPECT_EQ(HighestWholeHertz(StepSizeOf(0)), HighestHertz(0));
  // A correction of 10^9, which is 0.1%, moves the highest whole hertz from 49999991 to 50049991,
  // and a negative one of the same size moves it to 49949992.
  EXPECT_EQ(HighestWholeHertz(StepSizeOf(0, 1000000000)), 50049991);
  EXPECT_EQ(HighestWholeHertz(StepSizeOf(0, -1000000000)), 49949992);
  // A correction this large is refused outright with std::out_of_range.
  EXPECT_THROW(StepSizeOf(0, 200000000000), std::out_of_range);

  const std::pair<Wide, int> frequencies[] = {{5, 1}, {1000, 0}, {12345678901234, 9}, {10000000, 0}, {33333000, 0}};
  for (Clock clock = 0; clock < 3; ++clock) {
    const ExactStep nominal = StepOf(clock);
    for (std::int64_t c : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{12500000}, std::int64_t{-999999999},
                           std::int64_t{1000000000}, std::int64_t{123456789}}) {
      const StepSize step = StepSizeOf(clock, c);
      // floor(N / 10^k / (m (10^12 + c) / (2^s 10^12))).
      const Wide factor = static_cast<Wide>(1000000000000 + c);
      for (const auto& [n, k] : frequencies) {
        Wide scale = 1;
        for (int i = 0; i < k; ++i) scale *= 10;
        const Wide expected =
            (n << nominal.shift) * 1000000000000 / (scale * static_cast<Wide>(nominal.significand) * factor);
        // The decimal is built from n and k directly, without parsing, so it holds the same N /
        // 10^k that the expected value uses.
        Decimal hertz = Scaled(DecimalOf(static_cast<long long>(n)), -k);
        // A result with bit 31 or higher set has no word, matching the nullopt checked earlier for
        // 2^31.
        const auto word = expected >> 31 ? std::nullopt : std::optional(static_cast<TuningWord>(expected));
        EXPECT_EQ(WordFromDecimal(hertz, step), word) << DecimalText(hertz) << " at " << c;
      }
      for (std::uint32_t word : {1u, 42949u, 0x199999DEu, 0x7FFFFFFFu}) {
        // At a corrected step, ExactOutputText gives the word's lowest frequency, so it serves as
        // the edge here just as LowestOfWord does for nominal steps.
        std::string edge = ExactOutputText(word, step);
        EXPECT_EQ(WordFromDecimal(*ParseDecimal(edge), step), static_cast<TuningWord>(word)) << edge;
        std::size_t last = edge.size() - 1;
        while (edge[last] == '0') edge[last--] = '9';
        --edge[last];
        EXPECT_EQ(WordFromDecimal(*ParseDecimal(edge), step), static_cast<TuningWord>(word - 1)) << edge;
      }
      // The plan fields are start, stop, step, number of points and logarithmic. Three points from
      // 1000 to 2000 put the middle one at 1500 Hz, whose word must match a direct conversion even
      // at a corrected step.
      const auto points = domain::SweepWords({Hz("1000"), Hz("2000"), {}, 3, false}, step);
      EXPECT_EQ(points[1], *WordFromDecimal(Hz("1500"), step)) << "a sweep's point at " << c;
    }
  }
}

TEST(SweepWords, LinearPointsAndStepsAreExact) {
  const Decimal start = Hz("1000"), stop = Hz("2000");
  const auto points = domain::SweepWords({start, stop, {}, 5, false}, StepSizeOf(0));
  ASSERT_EQ(points.size(), 5u);
  // Points 1000, 1250, …, 2000 are each converted from their exact decimal, not built by adding a
  // word increment.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(points[i], Reference(1000 + 250 * i, 0, 0));
  const auto third = domain::SweepWords({start, stop, {}, 4, false}, StepSizeOf(1));
  // The second of four points is 1000 + 1000/3 = 4000/3 Hz. Integer floor(floor(x)/3) equals
  // floor(x/3), so this is the word of the exact third.
  EXPECT_EQ(third[1], Reference(4000, 0, 1) / 3) << "1333.33... Hz exactly, not a rounded third";
  // A 300 Hz step down from 2000 gives 2000, 1700, 1400 and 1100. The next point, 800, would pass
  // 1000, so the sweep ends there.
  EXPECT_EQ(domain::SweepWords({stop, start, Hz("300"), {}, false}, StepSizeOf(0)),
            (std::vector<TuningWord>{Reference(2000, 0, 0), Reference(1700, 0, 0), Reference(1400, 0, 0),
                                     Reference(1100, 0, 0)}))
      << "downwards, stopping short of the end";
  // When start equals stop, one point gives one word.
  EXPECT_EQ(domain::SweepWords({start, start, {}, 1, false}, StepSizeOf(0)).size(), 1u);
}

TEST(SweepWords, LogarithmicPointsKeepTheirRatioAndExactEnds) {
  // Seven points over six decades have a ratio of exactly 10, so the point at index 3 is 10^4 Hz
  // and both ends land on their exact words.
  const auto words = domain::SweepWords({Hz("10"), Hz("10000000"), {}, 7, true}, StepSizeOf(0));
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words.front(), WordFromHertz(10, 0));
  EXPECT_EQ(words.back(), WordFromHertz(10000000, 0));
  EXPECT_EQ(words[3], WordFromHertz(10000, 0));
}

TEST(SweepWords, RefusesWhatCannotBeSwept) {
  const Decimal one = Hz("1"), two = Hz("2");
  const auto usage = ErrorCategory::Usage, range = ErrorCategory::OutOfRange;
  const struct {
    domain::SweepPlan plan;
    ErrorCategory category;
    const char* reason;
  } refused[] = {
      {{one, two, {}, {}, false}, usage, "either a step or a number of points"},
      {{one, two, one, 3, false}, usage, "either a step or a number of points"},
      {{one, two, one, {}, true}, usage, "logarithmic sweep has a number of points, not a step"},
      {{Hz("0"), two, {}, 3, true}, usage, "cannot start or stop at 0 Hz"},
      {{one, Hz("60000000"), {}, 3, false}, range, "leaves the range 0 to 49999991 Hz"},
      {{one, two, Hz("0"), {}, false}, usage, "step must be above 0 Hz"},
      {{one, Hz("40000000"), Hz("1"), {}, false}, usage, "more than 1000000 points"},
      {{Hz("1.0000000001"), two, {}, 2, false}, usage, "at most 9 decimals"},
  };
  for (const auto& r : refused) {
    try {
      domain::SweepWords(r.plan, StepSizeOf(0));
      ADD_FAILURE() << "not refused: " << r.reason;
    } catch (const Error& e) {
      EXPECT_EQ(e.Category(), r.category) << r.reason;
      EXPECT_THAT(e.what(), testing::HasSubstr(r.reason));
    }
  }
}

}  // namespace
}  // namespace ondix

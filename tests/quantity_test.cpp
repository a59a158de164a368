// Quantities read exactly, whatever their size, and their conversions to integers and durations.
#include <gtest/gtest.h>

#include "error_category.h"

#include "domain/quantity.h"
#include "protocol/error.h"

namespace ondix::domain {
namespace {

// The cases below show the third field: when false, a spelling matches in any case ("12.5 K", "3
// hz"), while "M" and "m" must match exactly. The "mhz" entry with its hint turns both "1mhz" and
// "1Mhz" into BadUnit instead of choosing milli or mega.
constexpr UnitSpelling Spellings[] = {
    {"", 0, true}, {"Hz", 0, false}, {"k", 3, false}, {"M", 6, true}, {"m", -3, true}, {"mhz", 0, false, "mHz or MHz"},
};
constexpr UnitTable Units{"frequency", Spellings};

std::string Value(const std::string& text) {
  const Quantity q = ParseQuantity(text, Units);
  // The sign is kept apart from the magnitude, and "-0" prints as "0", so zero is never negative.
  return (q.IsNegative() ? "-" : "") + DecimalText(q.magnitude);
}

// Every refusal must belong to the Usage category. An accepted text reports its value and returns
// General, so the comparison with the expected fault fails as well.
Fault FaultOf(const std::string& text) {
  try {
    ParseQuantity(text, Units);
  } catch (const Error& e) {
    EXPECT_EQ(e.Category(), ErrorCategory::Usage) << text;
    return e.Kind();
  }
  ADD_FAILURE() << "'" << text << "' was taken as " << Value(text);
  return Fault::General;
}

TEST(Quantity, NumbersAndUnitsAreReadExactly) {
  // Built in place: GCC 12 at -O2 warns wrongly of array bounds on a concatenation here.
  std::string tiny(33, '0'), zeros(10001, '0');
  // tiny becomes "0." followed by 30 zeros and a 1, that is 1e-31, and reads back unchanged. zeros
  // is 10000 zeros and a 5, which reads as 5 because leading zeros are not counted, whereas 10000
  // sevens are TooManyDigits.
  tiny[1] = '.', tiny.back() = '1', zeros.back() = '5';
  // The written exponent and the unit's exponent add: "1.5e-1k" is 1.5 × 10^(-1+3) = 150. "1 E 3"
  // shows that spaces are allowed around the exponent mark. 1e38 is accepted in full, while 1e39
  // and 1e-400 are refused below.
  const std::pair<std::string, std::string> cases[] = {
      {"1000", "1000"},
      {"+1000.50", "1000.5"},
      {".5", "0.5"},
      {"2.5 M", "2500000"},
      {"12.5k", "12500"},
      {"12.5 K", "12500"},
      {"3 hz", "3"},
      {"1m", "0.001"},
      {"1.5e-1k", "150"},
      {"1 E 3", "1000"},
      {"-0", "0"},
      {"0.000", "0"},
      {"  7 ", "7"},
      {"1e38", "100000000000000000000000000000000000000"},
      {"33333497.999999999", "33333497.999999999"},
      {tiny, tiny},
      {zeros, "5"},  // leading zeros are no digits
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(Value(text), value) << text;
}

TEST(Quantity, HostileTextsAreRefusedWithWhatIsWrong) {
  const std::pair<std::string, Fault> cases[] = {
      {"", Fault::NotANumber},
      {"k", Fault::NotANumber},
      {"nan", Fault::NotANumber},
      {"inf", Fault::NotANumber},
      {"-inf", Fault::NotANumber},
      {"0x10", Fault::NotANumber},
      {"1,5", Fault::NotANumber},
      {"1.2.3", Fault::NotANumber},
      {"\xd9\xa1\xd9\xa0", Fault::NotANumber},  // Arabic-Indic digits one and zero
      {"1 \xd9\xa0", Fault::NotANumber},
      {"12a", Fault::BadUnit},
      {"1 parsec", Fault::BadUnit},
      {"1mhz", Fault::BadUnit},  // milli or mega: refused, not guessed
      {"1Mhz", Fault::BadUnit},
      {"1e400", Fault::ExponentTooLarge},
      {"1e-400", Fault::ExponentTooLarge},
      {"1e39", Fault::ExponentTooLarge},
      {"1e" + std::string(400, '9'), Fault::ExponentTooLarge},
      {"1e-" + std::string(400, '9'), Fault::ExponentTooLarge},
      {std::string(10000, '7'), Fault::TooManyDigits},
      {"0." + std::string(10000, '3'), Fault::TooManyDigits},
  };
  // substr keeps the 10000-character texts short in a failure message.
  for (const auto& [text, fault] : cases) EXPECT_EQ(FaultOf(text), fault) << text.substr(0, 40);
}

// Rounding works on the exact decimal: "2.49999999999999999999" stays 2 rather than drifting to 3.
// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. "255.5" rounds to 256, outside -255
// to 255. 2^63 and 2^64 are refused as OutOfRange rather than wrapping.
TEST(Quantity, IntegersRoundHalvesAwayFromZeroWithinTheirRange) {
  const std::pair<const char*, long long> rounded[] = {
      {"0", 0}, {"2.5", 3}, {"2.49999999999999999999", 2}, {"-2.5", -3}, {"254.5", 255}, {"1e2", 100}, {"0.4", 0},
  };
  for (const auto& [text, value] : rounded)
    EXPECT_EQ(RoundedInteger(ParseQuantity(text, Units), -255, 255, text), value) << text;
  for (const char* outside : {"255.5", "-256", "1e38", "9223372036854775808", "18446744073709551616"}) {
    try {
      RoundedInteger(ParseQuantity(outside, Units), -255, 255, outside);
      ADD_FAILURE() << outside;
    } catch (const Error& e) {
      EXPECT_EQ(e.Category(), ErrorCategory::OutOfRange) << outside;
      EXPECT_EQ(std::string(e.what()), "'" + std::string(outside) + "' is outside the range -255 to 255");
    }
  }
}

// Seconds become whole nanoseconds with halves rounded up: 0.4 ns gives 0 and 0.5 ns gives 1, and
// 1e-38 is simply 0. The bound is inclusive, so 3600 s passes and one nanosecond more fails;
// negatives fail too.
TEST(Quantity, DurationsAreWholeNanosecondsWithinTheirRange) {
  using std::chrono::nanoseconds;
  static constexpr UnitSpelling seconds[] = {{"", 0, true}, {"ms", -3, false}, {"us", -6, false}};
  static constexpr UnitTable table{"duration", seconds};
  const auto most = std::chrono::hours(1);
  const std::pair<const char*, long long> cases[] = {
      {"0", 0},
      {"20ms", 20000000},
      {"250 us", 250000},
      {"1.5", 1500000000},
      {"0.0000000004", 0},
      {"0.0000000005", 1},
      {"3600", 3600000000000},
      {"1e-38", 0},
  };
  for (const auto& [text, ns] : cases)
    EXPECT_EQ(DurationOf(ParseQuantity(text, table), most, text), nanoseconds(ns)) << text;
  for (const char* outside : {"-1ms", "3600.000000001", "1e38"})
    EXPECT_EQ(testing::CategoryThrown([&] { DurationOf(ParseQuantity(outside, table), most, outside); }),
              ErrorCategory::OutOfRange)
        << outside;
  EXPECT_EQ(SecondsText(nanoseconds(250000)), "0.00025");
  EXPECT_EQ(SecondsText(nanoseconds(0)), "0");
  // DurationText picks a unit for the value, so 1500 ns prints as "1.5 us".
  EXPECT_EQ(DurationText(nanoseconds(20000000)), "20 ms");
  EXPECT_EQ(DurationText(nanoseconds(1500)), "1.5 us");
}

// Arithmetic is exact: halving 0.001 adds a digit, giving 0.0005. Summing 1e38 and 1e-38 keeps 39
// integer digits, the point and 38 decimals.
TEST(Quantity, ExactSumsDifferencesAndHalves) {
  const auto q = [](const char* text) { return ParseQuantity(text, Units); };
  EXPECT_EQ(QuantityText(Plus(q("1000"), q("0.001"))), "1000.001");
  EXPECT_EQ(QuantityText(Minus(q("1k"), q("2k"))), "-1000");
  EXPECT_EQ(QuantityText(Plus(q("-2.5"), q("2.5"))), "0");
  EXPECT_EQ(QuantityText(Minus(q("-1"), q("-3.25"))), "2.25");
  EXPECT_EQ(QuantityText(Half(q("1001"))), "500.5");
  EXPECT_EQ(QuantityText(Half(q("0.001"))), "0.0005");
  EXPECT_EQ(QuantityText(Half(q("-3"))), "-1.5");
  EXPECT_EQ(QuantityText(Plus(q("1e38"), q("1e-38"))).size(), 39u + 1 + 38) << "every digit kept";
  EXPECT_LT(CompareQuantities(q("-1"), q("0")), 0);
  EXPECT_GT(CompareQuantities(q("-1"), q("-2")), 0);
  // Negative zero compares equal to zero.
  EXPECT_EQ(CompareQuantities(q("-0"), q("0")), 0);
}

}  // namespace
}  // namespace ondix::domain

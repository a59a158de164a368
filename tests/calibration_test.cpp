// A clock's correction: read and written in ppm, worked out from a measured output exactly, and
// kept per generator in its file. The expected values are exact fractions worked out apart.
#include <gtest/gtest.h>

#include "domain/calibration.h"
#include "domain/typed_units.h"
#include "protocol/error.h"

namespace ondix::domain {
namespace {

// Parses text as a quantity in ppm and turns it into a correction counted in millionths of a ppm,
// so "12" gives 12000000; the text goes along too, for the error messages.
std::int64_t Ppm(const std::string& text) { return CorrectionOf(ParseQuantity(text, TypedPpmUnits), text); }

TEST(Calibration, CorrectionsInPpmWithSixDecimals) {
  // Each text comes with its correction and the text CorrectionText gives back. Every nonzero
  // value gets a sign, "-0" comes back as "0" and trailing zeros are dropped, so "3.25e1" gives
  // 32500000 and "+32.5". Both ends of ±1000 ppm are taken.
  const std::pair<const char*, std::pair<std::int64_t, const char*>> taken[] = {
      {"12", {12000000, "+12"}},
      {"+12.5ppm", {12500000, "+12.5"}},
      {"-0.000001", {-1, "-0.000001"}},
      {"0", {0, "0"}},
      {"-0", {0, "0"}},
      {"1000", {1000000000, "+1000"}},
      {"-1000 ppm", {-1000000000, "-1000"}},
      {"3.25e1", {32500000, "+32.5"}},
  };
  for (const auto& [text, expected] : taken) {
    EXPECT_EQ(Ppm(text), expected.first) << text;
    EXPECT_EQ(CorrectionText(Ppm(text)), expected.second) << text;
  }
  // One millionth of a ppm past 1000, or -1001, is out of range. A seventh decimal cannot be held
  // in whole millionths and is a usage error, as are another unit and a word.
  const std::pair<const char*, ErrorCategory> refused[] = {
      {"1000.000001", ErrorCategory::OutOfRange}, {"-1001", ErrorCategory::OutOfRange},
      {"1.0000001", ErrorCategory::Usage},        {"12 kHz", ErrorCategory::Usage},
      {"twelve", ErrorCategory::Usage},
  };
  for (const auto& [text, category] : refused) {
    try {
      Ppm(text);
      ADD_FAILURE() << "taken: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.Category(), category) << text << ": " << e.what();
    }
  }
}

TEST(Calibration, FromAMeasuredOutputRoundedToTheNearestMillionthOfAPpm) {
  // 10^12 (measured / (word HzPerStep) - 1), rounded.
  const struct {
    const char* measured;
    TuningWord word;
    Clock clock;
    std::int64_t correction;
  } cases[] = {
      {"1000.0123", 42949, 0, 28129014},
      {"999.97", 42949, 0, -14171656},
      {"20000.25", 858993, 0, 13194588},
      {"999.9841714315116405", 42949, 0, 0},  // the nominal output, to 16 decimals
  };
  // With word 42949 on clock 0 the nominal output is 999.98417143... Hz. 1000.0123 Hz is about
  // 2.8129014e-5 above it and gives 28129014, and the last case is the nominal output itself,
  // which gives 0.
  for (const auto& c : cases)
    EXPECT_EQ(CorrectionFromMeasured(*ParseDecimal(c.measured), c.word, c.clock, c.measured), c.correction)
        << c.measured;

  // Word 0 gives no output and word 0x80000000 folds back, both usage errors. 1001 Hz is about
  // 1016 ppm over the nominal 999.98 Hz and 998.98 Hz about 1004 ppm under it, both out of range.
  // Each error's text must hold the words given.
  const struct {
    const char* measured;
    TuningWord word;
    ErrorCategory category;
    const char* says;
  } refused[] = {
      {"1000", 0, ErrorCategory::Usage, "no output to measure"},
      {"1000", static_cast<TuningWord>(0x80000000u), ErrorCategory::Usage, "folds back"},
      {"1001", 42949, ErrorCategory::OutOfRange, "more than 1000 ppm"},
      {"998.98", 42949, ErrorCategory::OutOfRange, "more than 1000 ppm"},
      {"1000.0000000000000000001", 42949, ErrorCategory::Usage, "more digits"},
  };
  for (const auto& r : refused) {
    try {
      CorrectionFromMeasured(*ParseDecimal(r.measured), r.word, 0, r.measured);
      ADD_FAILURE() << "taken: " << r.measured;
    } catch (const Error& e) {
      EXPECT_EQ(e.Category(), r.category) << r.measured;
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
  }
}

// With no correction the shown text is the word's plain output. A correction of 12500000 moves
// word 42949 to 999.99667... Hz, which is rounded up, while a negative word is rounded towards
// zero. Word 0 shows "0" whatever goes with it.
TEST(Calibration, TheShownFrequencyIsTheCorrectedOutputRoundedUp) {
  EXPECT_EQ(ShownHertz(42949, {0, 0}), HertzFromWord(42949, 0));
  EXPECT_EQ(ShownHertz(42949, {0, 12500000}), "1000") << "999.9966712336545...";
  EXPECT_EQ(ShownHertz(-42949, {0, 12500000}), "-999") << "towards zero below it, as the window";
  EXPECT_EQ(ShownHertz(0, {2, -5}), "0");
}

// Comments start with '#', lines may end in CRLF, and blank lines and leading spaces are skipped;
// spaces around '=' and a "ppm" unit are optional. A key names its kind, so "serial 1-1.4" is not
// the path 1-1.4. Text() must parse back to the same values.
TEST(CalibrationTable, LinesBySerialOrPathWithComments) {
  const auto table = CalibrationTable::Parse(
      "# corrections\r\nserial SN-7 = +12.5\r\n\n  path 1-1.4=-3 ppm\nserial SN-8 = 2\n", "cal.conf");
  EXPECT_EQ(table.Find("serial SN-7"), 12500000);
  EXPECT_EQ(table.Find("path 1-1.4"), -3000000);
  EXPECT_EQ(table.Find("serial SN-8"), 2000000);
  EXPECT_EQ(table.Find("serial 1-1.4"), std::nullopt);
  const auto again = CalibrationTable::Parse(table.Text(), "again");
  for (const char* key : {"serial SN-7", "path 1-1.4", "serial SN-8"})
    EXPECT_EQ(again.Find(key), table.Find(key)) << key;

  CalibrationTable edited = table;
  // Clear reports whether the key was there, so a second Clear of the same key returns false. Set
  // replaces a value, and both changes outlast a round trip through Text().
  EXPECT_TRUE(edited.Clear("serial SN-7"));
  EXPECT_FALSE(edited.Clear("serial SN-7"));
  edited.Set("path 1-1.4", 1);
  EXPECT_EQ(CalibrationTable::Parse(edited.Text(), "edited").Find("path 1-1.4"), 1);
  EXPECT_EQ(CalibrationTable::Parse(edited.Text(), "edited").Find("serial SN-7"), std::nullopt);

  const std::pair<const char*, const char*> refused[] = {
      {"serial SN-7 = 12\nSN-8 = 5\n", "cal.conf line 2 ('SN-8 = 5'): not 'serial SERIAL = PPM'"},
      {"serial SN-7 12\n", "line 1"},
      {"serial = 12\n", "line 1"},
      {"\n\npath 1-1 = 2000\n", "cal.conf line 3 ('path 1-1 = 2000'): '2000' is outside"},
      {"path 1-1 = 1.0000001\n", "at most 6 decimals"},
      {"serial SN-7 = 1\n# again\nserial  SN-7 = 2\n",
       "cal.conf line 3 ('serial  SN-7 = 2'): the same generator as line 1"},
  };
  for (const auto& [text, says] : refused) {
    try {
      CalibrationTable::Parse(text, "cal.conf");
      ADD_FAILURE() << "taken: " << text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

TEST(CalibrationTable, ManyGeneratorsLoadAndAreFoundEachByItsKey) {
  // Linear in the file: 200,000 lines would take minutes with a search a line.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "serial SN-" + std::to_string(i) + " = " + std::to_string(i % 1000) + "\n";
  const auto table = CalibrationTable::Parse(text, "big.conf");
  // 123456 % 1000 is 456. SN-200000 was never written, since i stops at 199999.
  EXPECT_EQ(table.Find("serial SN-123456"), Ppm("456"));
  EXPECT_EQ(table.Find("serial SN-200000"), std::nullopt);
  auto edited = table;
  // A Clear must leave every other key findable, here SN-6 with 6 ppm.
  EXPECT_TRUE(edited.Clear("serial SN-5"));
  EXPECT_EQ(edited.Find("serial SN-6"), Ppm("6")) << "the rest still found after a clear";
}

// The serial becomes the key only when it is not empty and holds no space, no '=' and no byte
// outside ASCII; otherwise the path is used.
TEST(CalibrationTable, AGeneratorIsKeptByItsSerialWhenALineCanHoldIt) {
  EXPECT_EQ(CalibrationKey("SN-7", "1-1"), "serial SN-7");
  EXPECT_EQ(CalibrationKey("", "1-1.4"), "path 1-1.4");
  EXPECT_EQ(CalibrationKey("SN 7", "1-2"), "path 1-2");
  EXPECT_EQ(CalibrationKey("a=b", "1-3"), "path 1-3");
  EXPECT_EQ(CalibrationKey("\xd0\x96", "1-4"), "path 1-4");
}

}  // namespace
}  // namespace ondix::domain

/*
 * Runs IntegerFromText over a table of accepted texts with their 32-bit values, then over a table
 * of refused texts, each of which must throw ConversionError whose message quotes the text exactly
 * as given.
 */
#include <gtest/gtest.h>

#include "app/form/conversion_error.h"
#include "app/form/integer_from_text.h"

namespace ondix {
namespace {

TEST(IntegerFromText, AcceptsDecimalAndHexadecimalForms) {
  // Leading spaces are skipped, but a tab or a trailing space is refused. Leading zeros do not
  // count toward overflow. A hexadecimal form (`$`, `0x`, `x`) is read as a 32-bit pattern, so
  // "$FFFFFFFF" gives -1 and "$80000000" gives INT32_MIN, while nine significant hex digits are
  // refused.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"0", 0},
      {"1000", 1000},
      {" 1000", 1000},
      {"   -7", -7},
      {"+12", 12},
      {"-0", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"00000000000000000002147483647", INT32_MAX},
      {"$3E8", 1000},
      {"0x3e8", 1000},
      {"0X3E8", 1000},
      {"x3e8", 1000},
      {"X3e8", 1000},
      {" $a", 10},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$7fffffff", INT32_MAX},
      {"$000000001", 1},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(IntegerFromText(text), value) << "'" << text << "'";
  }
}

TEST(IntegerFromText, RefusesEverythingElse) {
  const char* const cases[] = {
      "",      " ",   "   ", "12a",   "1000 ",      "\t5",         "-",
      "+",     "- 5", "--5", "+-5",   "2147483648", "-2147483649", "99999999999999999999",
      "$",     "0x",  "x",   "-$5",   "+0x5",       "$100000000",  "$G",
      "0x 5",  "1e3", "1.0", "1,000", "٣",          "１",          "5\n",
      "0b101",
  };
  for (const char* text : cases) {
    try {
      IntegerFromText(text);
      // ADD_FAILURE is not fatal, so the loop still checks every remaining text after one is
      // wrongly accepted.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.what(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace ondix

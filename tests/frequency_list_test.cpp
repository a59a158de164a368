// A frequency list as people write it: the lines taken, the header and comments skipped, and the
// one bad line named with its number and text.
#include <gtest/gtest.h>

#include "domain/frequency_list.h"
#include "protocol/error.h"

namespace ondix::domain {
namespace {

using namespace std::chrono_literals;

TEST(FrequencyList, LinesWithAnOptionalDwellAHeaderAndComments) {
  const auto entries = ParseFrequencyList("frequency,dwell\r\n1k,20ms\r\n# a comment\n\n2.5 MHz\n 1000.5 , 1.5s \n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(QuantityText(entries[0].frequency), "1000");
  EXPECT_EQ(entries[0].dwell, 20ms);
  EXPECT_EQ(QuantityText(entries[1].frequency), "2500000");
  EXPECT_EQ(entries[1].dwell, std::nullopt) << "the list's default";
  EXPECT_EQ(entries[2].dwell, 1500ms);
  EXPECT_EQ(entries[2].line, 6u);
  EXPECT_EQ(ListWords(entries, StepSizeOf(0)), (std::vector<TuningWord>{42949, 107374199, 42971}));
}

TEST(FrequencyList, ABadLineIsNamedWithItsNumberAndText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1k\n12a\n", "line 2 ('12a'): "},       {"1k\n2k,20parsecs\n", "line 2 ('2k,20parsecs'): "},
      {"1k,1ms,3\n", "line 1 ('1k,1ms,3'): "}, {"-5\n", "line 1 ('-5'): "},
      {"1k\n2k,2h\n", "line 2 ('2k,2h'): "},   {"# only a comment\n", "no frequency"},
  };
  for (const auto& [csv, message] : cases) {
    try {
      ParseFrequencyList(csv);
      ADD_FAILURE() << "taken: " << csv;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // In range only at the generator's clock: refused there, with the line.
  try {
    ListWords(ParseFrequencyList("1k\n60M\n"), StepSizeOf(0));
    ADD_FAILURE() << "60 MHz taken at 100 MHz";
  } catch (const Error& e) {
    EXPECT_EQ(e.Category(), ErrorCategory::OutOfRange);
    EXPECT_NE(std::string(e.what()).find("line 2 ('60M'): "), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ondix::domain

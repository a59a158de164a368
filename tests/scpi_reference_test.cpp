// The SCPI reference lists exactly the commands the instrument takes: each row of the table, each
// form of it found again by the parser, and nothing else.
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scpi/reference.h"

namespace ondix::scpi {
namespace {

// A header of `pattern` in long form with every optional node: "SOURce:FREQuency:CW".
std::string LongForm(const char* pattern) {
  std::string header;
  for (const PatternLevel& level : ParsePattern(pattern)) header += (header.empty() ? "" : ":") + level.forms.front();
  return header;
}

TEST(ScpiReference, ListsEveryRowOfTheTableAndNothingElse) {
  const std::string manual = ManualReference("1"), text = TextReference("1");
  const std::string commands =
      manual.substr(manual.find(".SH COMMANDS"), manual.find(".SH ERRORS") - manual.find(".SH COMMANDS"));
  std::size_t entries = 0;
  for (std::size_t at = 0; (at = commands.find("\n.TP\n", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, CommandTable().size());
  for (const CommandRow& row : CommandTable()) {
    for (const std::string& form : ReferenceForms(row)) {
      EXPECT_THAT(text, ::testing::HasSubstr("\n" + form + "\n"));
      const auto brace = form.find('{');
      EXPECT_FALSE(brace != std::string::npos && std::islower(static_cast<unsigned char>(form[brace + 1])))
          << "a limit's name left unfilled: " << form;
    }
    // What the reference names, the parser finds: in long form with its optional nodes too.
    for (const bool query : {false, true}) {
      if ((query ? row.query : row.set) == nullptr) continue;
      const std::string header = LongForm(row.pattern) + (query ? "?" : "");
      const Message m = ParseMessage(header);
      ASSERT_EQ(m.units.size(), 1u) << header;
      EXPECT_EQ(FindCommand(m.units[0]), &row) << header;
    }
  }
}

}  // namespace
}  // namespace ondix::scpi

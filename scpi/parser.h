// The SCPI grammar of one program message: units separated by ';', each a header with its
// parameters; compound headers resolved against the path of the unit before, as SCPI-99
// has it; common commands (*IDN?) apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scpi/errors.h"

namespace ondix::scpi {

struct Unit {
  std::string header;             // as written, for the log
  bool common = false;            // a common command: path holds its one name, "*IDN"
  std::vector<std::string> path;  // the mnemonics from the root, upper case
  bool query = false;
  std::vector<std::string> params;  // each without the spaces around it
};

struct Message {
  std::vector<Unit> units;
  // A parse error after the units above; the rest of the message is not carried out.
  std::optional<ScpiError> error;
};

// More levels than any command has; a header deeper than this is refused.
inline constexpr std::size_t MaxHeaderDepth = 8;

// `line` without its terminator.
Message ParseMessage(std::string_view line);

// A mnemonic in its long form, its short form the upper-case letters ("FREQuency" -> "FREQ").
bool MnemonicMatches(std::string_view written, std::string_view form);

}  // namespace ondix::scpi

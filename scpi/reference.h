// The SCPI reference, made from the command table: as a manual page and as plain text.
#pragma once

#include <string>
#include <vector>

#include "scpi/commands.h"

namespace ondix::scpi {

// The forms of a row as the reference writes them: "[SOURce:]FREQuency[:CW|:FIXed] <frequency>",
// then its query.
std::vector<std::string> ReferenceForms(const CommandRow& row);

std::string ManualReference(const std::string& version);  // ondix1-scpi(7)
std::string TextReference(const std::string& version);
// Text as roff shows it: backslashes and minus signs as themselves, and no line that starts as a
// request. Every manual page the build makes takes its text through it.
std::string Roff(const std::string& text);

}  // namespace ondix::scpi

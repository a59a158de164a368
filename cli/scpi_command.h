// `ondix1ctl scpi`: the instrument's SCPI engine, the server's own, over this program's USB link,
// with no server running: messages from the arguments or from standard input, answers on
// standard output.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace ondix::cli {

// Runs `messages`, or with none each line of `in` (with a prompt on standard error when
// `prompt`). A running sweep is ended, the output put back, when the input ends or a signal
// comes. Each error the session queued is printed; the exit status is that of the worst.
int ScpiCommand(Context& c, const std::vector<std::string>& messages, std::istream& in, bool prompt,
                const std::string& version);

}  // namespace ondix::cli

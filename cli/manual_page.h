// The manual page's synopsis and option lists, made from the same option table as --help, so
// that neither can leave an option out. The build fills a page's template with them.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <string>

namespace ondix::cli {

// The template from `in` to `out`, each line %SYNOPSIS% (a line for each command), %OPTIONS% (the
// options every command takes) and %COMMAND_OPTIONS% (each command's own) replaced by its roff.
void WriteManualPage(const CLI::App& app, std::istream& in, std::ostream& out);

}  // namespace ondix::cli

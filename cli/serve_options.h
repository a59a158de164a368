// The gateway's options, declared once for every program that serves: ondix1ctl serve and the
// Tango device server take the same words with the same meaning.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/serve.h"

namespace ondix::cli {

class ServeOptionsForm {
 public:
  // The options of serving (--listen, --allow, the transports, their ports) on `app`.
  void Declare(CLI::App& app);
  // After parsing: what is wrong with them, if anything.
  std::optional<std::string> Check();
  // The gateway's options, with the generators chosen (-d) and the global options.
  ServeOptions Finish(const GlobalOptions& global, const std::vector<std::string>& devices, const std::string& version);

 private:
  ServeOptions gateway_;
  std::vector<std::string> rawPorts_;
  std::string idleTimeout_;
  bool noVxi11_ = false, noHislip_ = false, noWeb_ = false;
};

}  // namespace ondix::cli

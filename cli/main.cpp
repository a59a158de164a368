// ondix1ctl: the Ondix-1 generator from the command line, for scripts, benches without a display,
// several generators and sweeps.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/commands.h"
#include "link/link_log.h"
#include "protocol/diagnosis.h"
#include "scpi/server.h"

#ifndef ONDIX_VERSION
// When the build defines no version, --version prints "ondix1ctl 0".
#define ONDIX_VERSION "0"
#endif

namespace {

// These match ExitStatus's DeviceProblem and UsageProblem, the statuses listed in the epilogue.
constexpr int DeviceProblem = 1;
constexpr int UsageProblem = 2;

constexpr const char* Description =
    "Sets, reads and sweeps the output frequency of Ondix-1 DDS generators on USB.\n"
    "Frequencies are hertz unless a unit follows: 1000, 1000.5, 1k, 2.5M, 10MHz, '12.5 kHz'.\n"
    "They are converted exactly and truncated to the tuning word below, as the window does.";

constexpr const char* Epilogue =
    "\nExit status: 0 success, 1 a problem with the generator (the message says which),\n"
    "2 a usage error or bad input.\n"
    "Without hardware: ondix1-virtual -- ondix1ctl get";

// -vv: the link's exchanges and library failures on standard error.
class StderrLinkLog final : public ondix::LinkLogger {
 public:
  // Always enabled once installed; it is installed only at -vv, so every line the link layer
  // writes then reaches stderr with this prefix.
  bool Enabled() const override { return true; }
  void Write(const std::string& line) override { std::cerr << "ondix1ctl: usb: " << line << '\n'; }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(Description, "ondix1ctl");
  app.footer(Epilogue);
  app.set_version_flag("--version", "ondix1ctl " ONDIX_VERSION);
  // Exactly one subcommand is required, so front() below always has a subcommand to name.
  app.require_subcommand(1);
  // Lets global options such as --json also follow the subcommand name.
  app.fallthrough();

  ondix::cli::GlobalOptions global;
  app.add_option("-d,--device", global.device, "the generator at this bus-port path (e.g. 1-1.4) or with this serial")
      ->type_name("PATH|SERIAL");
  app.add_flag("--json", global.json, "print each result as one line of JSON");
  app.add_option("--timeout", global.timeoutMs, "time-out of each USB write and read (default 150 ms, 250 ms to set)")
      ->type_name("MS")
      ->check(CLI::Range(1u, 60000u));
  // A flag bound to an int counts its repetitions, so -vv gives 2.
  app.add_flag("-v,--verbose", global.verbose, "say more; -vv adds every USB exchange");
  app.add_flag("--force", global.force, "also write to a device that does not identify as an Ondix-1");

  app.add_subcommand("list", "list the attached generators: path, serial, model, clock, stored frequency");
  app.add_subcommand("info", "the model, clock, exact step, range and stored word");
  app.add_subcommand("get", "the stored frequency, as the window shows it, and the exact output of its word");

  std::string frequency;
  bool noStore = false;
  auto* set = app.add_subcommand("set", "set the output and store it in the generator, as the window does");
  set->add_option("FREQ", frequency, "the frequency")->required();
  set->add_flag("--no-store", noStore, "set the output only; the stored frequency stays");

  ondix::cli::SweepOptions sweep;
  std::string step;
  auto* sweepCommand = app.add_subcommand("sweep", "step the output from START to STOP (set-word packets only)");
  sweepCommand->add_option("START", sweep.start, "first frequency")->required();
  sweepCommand->add_option("STOP", sweep.stop, "last frequency")->required();
  // --step is read into a plain string and copied into sweep.step only when it is non-empty, so an
  // empty --step counts as absent.
  auto* stepOption = sweepCommand->add_option("--step", step, "linear steps of this size")->type_name("F");
  auto* points = sweepCommand->add_option("--points", sweep.points, "this many points, START and STOP included")
                     ->type_name("N")
                     ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
  stepOption->excludes(points);
  sweepCommand->add_flag("--log", sweep.logarithmic, "logarithmic spacing (with --points)")->needs(points);
  sweepCommand->add_option("--dwell", sweep.dwellMs, "time at each point (default 100)")->type_name("MS");
  auto* count = sweepCommand->add_option("--count", sweep.count, "this many passes (default 1)")->type_name("N");
  sweepCommand->add_flag("--forever", sweep.forever, "pass after pass until Ctrl+C or SIGTERM")->excludes(count);
  sweepCommand->add_flag("--stay", sweep.stay, "leave the output at the last point, not the stored frequency");

  ondix::scpi::ServerOptions serve;
  auto* serveCommand = app.add_subcommand(
      "serve", "serve the generator as a SCPI instrument on a TCP socket, for VISA clients");
  serveCommand->add_option("--listen", serve.listen, "address and port to listen on (default 127.0.0.1:5025)")
      ->type_name("ADDR:PORT");
  serveCommand->add_option("--allow", serve.allow, "networks that may connect, for a non-loopback address")
      ->type_name("CIDR");

  try {
    // Help and version requests leave through app.exit, which prints them and returns their
    // status. Any other parse error prints a hint and returns 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "ondix1ctl: " << e.what() << "\nTry 'ondix1ctl --help'.\n";
    return UsageProblem;
  }
  if (!step.empty()) sweep.step = step;
  // The message appears only when sweep was chosen and neither --step nor --points was given;
  // other commands pass straight through.
  if (!sweepCommand->parsed() || (!sweep.step && !sweep.points)) {
    if (sweepCommand->parsed()) {
      std::cerr << "ondix1ctl: sweep wants --step F or --points N\n";
      return UsageProblem;
    }
  }

  // Static storage keeps the logger alive for the rest of the program, after SetLinkLogger has
  // taken its address.
  static StderrLinkLog usbLog;
  if (global.verbose >= 2) ondix::SetLinkLogger(&usbLog);

  try {
    const std::string command = app.get_subcommands().front()->get_name();
    if (command == "list") ondix::cli::ListCommand(global);
    else if (command == "info") ondix::cli::InfoCommand(global);
    else if (command == "get") ondix::cli::GetCommand(global);
    else if (command == "set") ondix::cli::SetCommand(global, frequency, !noStore);
    else if (command == "sweep") ondix::cli::SweepCommand(global, sweep);
    else if (command == "serve") {
      // serve takes its device, timeouts and verbosity from the global options; the verbosity is
      // reduced to on or off.
      serve.device = global.device;
      serve.timeouts = global.Timeouts();
      serve.verbose = global.verbose > 0;
      serve.version = ONDIX_VERSION;
      ondix::scpi::Serve(serve);
    }
  } catch (const std::system_error& e) {
    std::cerr << "ondix1ctl: " << e.what() << '\n';
    return DeviceProblem;
  } catch (const ondix::device::DeviceError& e) {
    std::cerr << "ondix1ctl: " << e.what() << '\n';
    return DeviceProblem;
  } catch (const ondix::device::ChoiceError& e) {
    std::cerr << "ondix1ctl: " << e.what() << '\n';
    return UsageProblem;
  } catch (const std::invalid_argument& e) {
    std::cerr << "ondix1ctl: " << e.what() << '\n';
    return UsageProblem;
  }
  return 0;
}

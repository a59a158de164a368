// ondix1ctl: the Ondix-1 generator from the command line, for scripts, benches without a display,
// several generators and sweeps, and as a SCPI instrument on the network.
#include <CLI/CLI.hpp>

#include <asio/ip/host_name.hpp>

#include <cctype>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/calibration_file.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/manual_page.h"
#include "cli/scpi_command.h"
#include "cli/serve.h"
#include "cli/serve_options.h"
#include "cli/values.h"
#include "domain/limits.h"
#include "hislip/hislip_server.h"
#include "link/link_log.h"
#include "net/access.h"
#include "scpi/instrument.h"
#include "scpi/server.h"

#ifdef _WIN32
#include <io.h>
// The Windows C runtime's names for the POSIX calls used by the scpi command.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#ifndef ONDIX_VERSION
// Used when the build does not define a version.
#define ONDIX_VERSION "0"
#endif

namespace {

using namespace ondix::cli;

// The top of --help, and of the app's description.
constexpr const char* Description =
    "Sets, reads and sweeps the output frequency of Ondix-1 DDS generators on USB, and serves them\n"
    "as SCPI instruments on the network, one per generator.\n"
    "Frequencies are hertz unless a unit follows: 1000, 1000.5, 1k, 2.5M, 10MHz, '12.5 kHz', 500mHz.\n"
    "They are converted exactly and truncated to the tuning word below, as the window does.";

// The footer of --help; the statuses it names are the ones main and the commands return.
constexpr const char* Epilogue =
    "\nExit status: 0 success, 1 a problem with the generator (the message says which),\n"
    "2 a usage error, bad input or a value out of range, 70 an internal error,\n"
    "74 the output could not be written (a closed pipe, a full disk);\n"
    "a sweep ended by a signal: 128 + the signal's number (130 for Ctrl+C).\n"
    "Without hardware: ondix1-virtual -- ondix1ctl get";

// Named in the usage messages when no command, or an unknown one, is given; it is plain text and
// does not follow the units table.
constexpr const char* Commands = "list, info, get, set, sweep, calibrate, scpi, serve";

// -vv: the link's exchanges and library failures on standard error.
class StderrLinkLog final : public ondix::LinkLogger {
 public:
  // Always on, because main installs this logger only for -vv.
  bool Enabled() const override { return true; }
  void Write(const std::string& line) override { std::cerr << "ondix1ctl: usb: " << line << '\n'; }
};

// Every usage error leaves through here: the message and a hint on standard error, and
// UsageProblem as the exit status.
int Usage(const std::string& message) {
  std::cerr << "ondix1ctl: " << message << "\nTry 'ondix1ctl --help'.\n";
  return UsageProblem;
}

// One command of ondix1ctl: its options on its own subcommand, what the parse cannot check, and
// its run. main is a table of them.
class Command {
 public:
  // A unit is used in order: Declare before the parse, then Check, then Run on the one chosen.
  virtual ~Command() = default;
  virtual void Declare(CLI::App& app) = 0;
  // After the parse: a usage error, or none.
  virtual std::optional<std::string> Check() { return std::nullopt; }
  virtual int Run(Context& c) = 0;
  // Set by Declare; main finds the chosen unit by comparing it with the subcommand that was
  // parsed.
  CLI::App* sub = nullptr;
};

// -d again for more is serve's alone.
struct Devices {
  // Filled by -d during the parse and read by main and by ServeUnit, which holds a reference to
  // it.
  std::vector<std::string> chosen;
};

// A command with no options of its own: list, info, get.
class PlainUnit final : public Command {
 public:
  // The name and summary must outlive the app, since CLI11 is given them only when Declare runs.
  PlainUnit(const char* name, const char* summary, void (*run)(Context&)) : name_(name), summary_(summary), run_(run) {}

 private:
  void Declare(CLI::App& app) override { sub = app.add_subcommand(name_, summary_); }
  // The command's own problems come as exceptions, which main turns into a status; otherwise the
  // status is Success.
  int Run(Context& c) override { return run_(c), Success; }
  const char* name_;
  const char* summary_;
  void (*run_)(Context&);
};

class SetUnit final : public Command {
  void Declare(CLI::App& app) override {
    sub = app.add_subcommand("set", "set the output and store it in the generator, as the window does");
    // Kept as text: the frequency is parsed by SetCommand, so units such as 10MHz get through the
    // parse.
    sub->add_option("FREQ", frequency_, "the frequency")->required();
    sub->add_flag("--no-store", noStore_, "set the output only; the stored frequency stays");
  }
  // Stored in the generator unless --no-store was given.
  int Run(Context& c) override { return SetCommand(c, frequency_, !noStore_), Success; }
  std::string frequency_;
  bool noStore_ = false;
};

class SweepUnit final : public Command {
  void Declare(CLI::App& app) override {
    sub = app.add_subcommand(
        "sweep", "step the output from START to STOP, or over a list of frequencies (set-word packets only)");
    sub->add_option("START", sweep_.start, "first frequency");
    sub->add_option("STOP", sweep_.stop, "last frequency");
    auto* step = sub->add_option("--step", step_, "linear steps of this size")->type_name("F");
    auto* points = sub->add_option("--points", points_, "this many points, START and STOP included")->type_name("N");
    // CLI11 refuses --step with --points at the parse; that at least one of them is given is
    // checked when the words are made.
    step->excludes(points);
    sub->add_flag("--log", sweep_.logarithmic, "logarithmic spacing (with --points)");
    sub->add_option("--dwell", sweep_.dwell,
                    "time at each point: 20ms, 1.5s; milliseconds without a unit (default 100)")
        ->type_name("TIME");
    // --count, like --step and --points, is read as text; an empty string means it was not given.
    auto* count = sub->add_option("--count", count_, "this many passes (default 1)")->type_name("N");
    sub->add_flag("--forever", sweep_.forever, "pass after pass until Ctrl+C, SIGTERM or SIGHUP")->excludes(count);
    sub->add_flag("--stay", sweep_.stay, "leave the output at the last point, not the stored frequency");
    sub->add_option("--list", list_,
                    "the frequencies of FILE (- for standard input) instead: CSV, frequency[,dwell] a "
                    "line, an optional header")
        ->type_name("FILE");
    sub->add_option("--csv", csv_, "write each point to FILE (- for standard output): time, point, word, hertz")
        ->type_name("FILE");
  }
  // Only options that were given are put into the SweepOptions fields, so the others keep the
  // values SweepOptions gives them.
  int Run(Context& c) override {
    if (!step_.empty()) sweep_.step = step_;
    if (!points_.empty()) sweep_.points = points_;
    if (!count_.empty()) sweep_.count = count_;
    if (!csv_.empty()) sweep_.csv = csv_;
    if (!list_.empty()) sweep_.list = list_;
    // Caught before libusb starts its threads, which would otherwise take the signal and die of it.
    Interrupt interrupt;
    return SweepCommand(c, sweep_, interrupt);
  }
  SweepOptions sweep_;
  std::string step_, points_, count_, csv_, list_;
};

class CalibrateUnit final : public Command {
  void Declare(CLI::App& app) override {
    sub = app.add_subcommand("calibrate",
                             "correct the generator's clock: every conversion then uses the step its clock really has");
    // The help text takes its bound and its decimals from the domain limits, so it states what the
    // conversion accepts.
    auto* ppm = sub->add_option("--ppm", ppm_,
                                "the clock runs P ppm fast (negative: slow), within +-" +
                                    std::to_string(ondix::domain::MaxCorrectionPpm) + ", at most " +
                                    std::to_string(ondix::domain::CorrectionPpmDecimals) + " decimals")
                    ->type_name("P");
    auto* measured = sub->add_option("--measured", measured_,
                                     "the output a counter measures while the generator gives its "
                                     "stored word (after set, or at power-up): the correction "
                                     "follows from it")
                         ->type_name("HZ");
    auto* clear = sub->add_flag("--clear", calibrate_.clear, "no correction: the nominal clock again");
    auto* show = sub->add_flag("--show", show_, "the correction kept (the default)");
    // With these three lines, all four of --ppm, --measured, --clear and --show are pairwise
    // exclusive; each pair is declared once.
    ppm->excludes(measured)->excludes(clear)->excludes(show);
    measured->excludes(clear)->excludes(show);
    clear->excludes(show);
  }
  int Run(Context& c) override {
    // As in sweep, an empty string is an option that was not given.
    if (!ppm_.empty()) calibrate_.ppm = ppm_;
    if (!measured_.empty()) calibrate_.measured = measured_;
    return CalibrateCommand(c, calibrate_), Success;
  }
  CalibrateOptions calibrate_;
  std::string ppm_, measured_;
  bool show_ = false;
};

class ScpiUnit final : public Command {
  void Declare(CLI::App& app) override {
    sub = app.add_subcommand(
        "scpi",
        "run SCPI messages on the generator, as its server would, with no server: the arguments, or standard input");
    sub->add_option("MESSAGE", messages_,
                    "program messages, e.g. \"FREQ 1000;*OPC?\" (none: one per line of standard input)");
  }
  int Run(Context& c) override {
    // A prompt is shown only when the messages come from standard input and that input is a
    // terminal.
    return ScpiCommand(c, messages_, std::cin, messages_.empty() && isatty(fileno(stdin)), ONDIX_VERSION);
  }
  std::vector<std::string> messages_;
};

class ServeUnit final : public Command {
 public:
  // The reference is to main's Devices, which lives until main returns and so outlives the run.
  explicit ServeUnit(const Devices& devices) : devices_(devices) {}

 private:
  void Declare(CLI::App& app) override {
    sub = app.add_subcommand("serve",
                             "serve every generator (or those -d names) as a SCPI instrument: raw sockets, VXI-11, "
                             "HiSLIP and a web page, for VISA clients");
    form_.Declare(*sub);
  }
  // The serve options' own check, such as the NAME=PORT form of --raw-port.
  std::optional<std::string> Check() override { return form_.Check(); }
  int Run(Context& c) override {
    // Finish merges the global options and -d's generators; a port that cannot be had comes out of
    // the Gateway as an ondix::Error, which main reports.
    Gateway served(form_.Finish(c.options, devices_.chosen, ONDIX_VERSION), c.bus);
    served.Run();
    return Success;
  }
  const Devices& devices_;
  ServeOptionsForm form_;
};

}  // namespace

// Every option is declared, then parsed, then checked here before the USB bus is opened, so a
// usage error never reaches the hardware.
int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed pipe on the other end of standard output is the reader's choice, not a crash.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  CLI::App app(Description, "ondix1ctl");
  app.footer(Epilogue);
  app.set_version_flag("-V,--version", "ondix1ctl " ONDIX_VERSION);
  // At most one command; none is also accepted by CLI11, so --manual-page can run alone and main
  // gives its own message when a command is missing.
  app.require_subcommand(0, 1);
  // Global options given after the command name are passed up to this app: "ondix1ctl get -d
  // 1-1.4".
  app.fallthrough();

  GlobalOptions global;
  Devices devices;
  app.add_option("-d,--device", devices.chosen,
                 "the generator at this bus-port path (e.g. 1-1.4) or with this serial (serve: again for more)")
      ->type_name("PATH|SERIAL");
  app.add_flag("--json", global.json, "print each result, and each error, as one line of JSON");
  // A value outside 1 to 60000 is refused by the parse as a usage error.
  app.add_option("--timeout", global.timeoutMs, "time-out of each USB write and read (default 150 ms, 250 ms to set)")
      ->type_name("MS")
      ->check(CLI::Range(1u, 60000u));
  app.add_flag("-v,--verbose", global.verbose, "say more; -vv adds every USB exchange");
  app.add_flag("--force", global.force, "also read and write a device that does not identify as an Ondix-1");
  std::string calibration;
  app.add_option("--calibration", calibration,
                 "the generators' clock corrections in FILE (default: $XDG_CONFIG_HOME/ondix1/calibration.conf)")
      ->type_name("FILE");

  // The order of this table is the order of the commands in --help and in the manual page's
  // synopsis.
  std::unique_ptr<Command> units[] = {
      std::make_unique<PlainUnit>("list", "list the attached generators: path, serial, model, clock, stored frequency",
                                  ListCommand),
      std::make_unique<PlainUnit>("info", "the model, clock, exact step, range and stored word", InfoCommand),
      std::make_unique<PlainUnit>(
          "get", "the stored frequency, as the window shows it, and the exact output of its word", GetCommand),
      std::make_unique<SetUnit>(),
      std::make_unique<SweepUnit>(),
      std::make_unique<CalibrateUnit>(),
      std::make_unique<ScpiUnit>(),
      std::make_unique<ServeUnit>(devices)};
  // Each unit adds its subcommand and stores it in its sub.
  for (const auto& unit : units) unit->Declare(app);
  // The build's: the manual page's template filled with this table's options (not in --help).
  std::string manualPage;
  // Group "" hides the option from --help, and Shown hides it from the manual page.
  app.add_option("--manual-page", manualPage)->group("");
  // After the commands, so that their own arguments are checked strictly.
  app.allow_extras();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Prints the help or the version and returns its status.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Any other parse error, such as a missing FREQ or --step with --points, is a usage error.
    return Usage(e.what());
  }
  // Handled before any command is looked for, so the build needs none.
  if (!manualPage.empty()) {
    std::ifstream in(manualPage);
    if (!in) return Usage("--manual-page: cannot read " + manualPage);
    WriteManualPage(app, in, std::cout);
    // A failed write to standard output, such as a closed pipe, gives OutputProblem.
    return std::cout.flush() ? Success : OutputProblem;
  }
  if (app.get_subcommands().empty()) {
    // With no command parsed, the first stray word is most likely a mistyped command.
    if (!app.remaining().empty())
      return Usage("'" + app.remaining().front() + "' is not a command; the commands are " + Commands);
    return Usage(std::string("a command is required: ") + Commands);
  }
  if (!app.remaining().empty()) {
    // "set 10 MHz": a unit after a space is a word of its own to the shell.
    const bool unit =
        app.remaining().size() == 1 && std::isalpha(static_cast<unsigned char>(app.remaining().front()[0]));
    return Usage("'" + app.remaining().front() + "' was not expected" +
                 (unit ? " (a value with a space in it is quoted: '10 MHz', or written 10MHz)" : ""));
  }
  Command* chosen = nullptr;
  // Each subcommand comes from this table, so chosen is always found.
  for (const auto& unit : units)
    if (unit->sub == app.get_subcommands().front()) chosen = unit.get();
  // Only serve reads more than one -d.
  if (devices.chosen.size() > 1 && chosen->sub->get_name() != "serve")
    return Usage("-d names one generator; only serve takes more than one");
  // The other commands see the one generator as global.device.
  if (!devices.chosen.empty()) global.device = devices.chosen.front();
  // Checks that CLI11 cannot do, run only for the chosen command.
  if (const auto refused = chosen->Check()) return Usage(*refused);
  // Left unset when --calibration was not given, so the default file is used.
  if (!calibration.empty()) global.calibration = calibration;

  // Static, so the logger outlives every use of the pointer SetLinkLogger is given.
  static StderrLinkLog usbLog;
  if (global.verbose >= 2) ondix::SetLinkLogger(&usbLog);

  // The bus is opened only now, once every usage check has passed.
  const auto bus = ondix::device::UsbBus();
  Context context{*bus, global, std::cout, std::cerr};
  try {
    // An ondix::Error keeps its own category for ReportError; any other exception becomes an
    // internal error.
    return chosen->Run(context);
  } catch (const ondix::Error& e) {
    return ReportError(context, e);
  } catch (const std::exception& e) {
    return ReportError(context,
                       ondix::Error(ondix::ErrorCategory::Internal, std::string("internal error: ") + e.what()));
  } catch (...) {
    return ReportError(context, ondix::Error(ondix::ErrorCategory::Internal, "internal error"));
  }
}

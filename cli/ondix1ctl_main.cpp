// ondix1ctl: the Ondix-1 generator from the command line, for scripts, benches without a display,
// several generators and sweeps, and as a SCPI instrument on the network.
#include <CLI/CLI.hpp>

#include <asio/ip/host_name.hpp>

#include <cctype>
#include <csignal>
#include <iostream>

#include "cli/calibration_file.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/scpi_command.h"
#include "cli/serve.h"
#include "cli/values.h"
#include "domain/limits.h"
#include "hislip/hislip_server.h"
#include "link/link_log.h"
#include "net/access.h"
#include "scpi/instrument.h"
#include "scpi/server.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#ifndef ONDIX_VERSION
#define ONDIX_VERSION "0"
#endif

namespace {

using namespace ondix::cli;

constexpr const char* Description =
    "Sets, reads and sweeps the output frequency of Ondix-1 DDS generators on USB, and serves them\n"
    "as SCPI instruments on the network, one per generator.\n"
    "Frequencies are hertz unless a unit follows: 1000, 1000.5, 1k, 2.5M, 10MHz, '12.5 kHz', 500mHz.\n"
    "They are converted exactly and truncated to the tuning word below, as the window does.";

constexpr const char* Epilogue =
    "\nExit status: 0 success, 1 a problem with the generator (the message says which),\n"
    "2 a usage error, bad input or a value out of range, 70 an internal error,\n"
    "74 the output could not be written (a closed pipe, a full disk);\n"
    "a sweep ended by a signal: 128 + the signal's number (130 for Ctrl+C).\n"
    "Without hardware: ondix1-virtual -- ondix1ctl get";

constexpr const char* Commands = "list, info, get, set, sweep, calibrate, scpi, serve";

// -vv: the link's exchanges and library failures on standard error.
class StderrLinkLog final : public ondix::LinkLogger {
 public:
  bool Enabled() const override { return true; }
  void Write(const std::string& line) override { std::cerr << "ondix1ctl: usb: " << line << '\n'; }
};

int Usage(const std::string& message) {
  std::cerr << "ondix1ctl: " << message << "\nTry 'ondix1ctl --help'.\n";
  return UsageProblem;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed pipe on the other end of standard output is the reader's choice, not a crash.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  CLI::App app(Description, "ondix1ctl");
  app.footer(Epilogue);
  app.set_version_flag("-V,--version", "ondix1ctl " ONDIX_VERSION);
  app.require_subcommand(0, 1);
  app.fallthrough();

  GlobalOptions global;
  std::vector<std::string> devices;
  app.add_option("-d,--device", devices,
                 "the generator at this bus-port path (e.g. 1-1.4) or with this serial (serve: again for more)")
      ->type_name("PATH|SERIAL");
  app.add_flag("--json", global.json, "print each result, and each error, as one line of JSON");
  app.add_option("--timeout", global.timeoutMs, "time-out of each USB write and read (default 150 ms, 250 ms to set)")
      ->type_name("MS")
      ->check(CLI::Range(1u, 60000u));
  app.add_flag("-v,--verbose", global.verbose, "say more; -vv adds every USB exchange");
  app.add_flag("--force", global.force, "also read and write a device that does not identify as an Ondix-1");
  std::string calibration;
  app.add_option("--calibration", calibration,
                 "the generators' clock corrections in FILE (default: $XDG_CONFIG_HOME/ondix1/calibration.conf)")
      ->type_name("FILE");

  app.add_subcommand("list", "list the attached generators: path, serial, model, clock, stored frequency");
  app.add_subcommand("info", "the model, clock, exact step, range and stored word");
  app.add_subcommand("get", "the stored frequency, as the window shows it, and the exact output of its word");

  std::string frequency;
  bool noStore = false;
  auto* set = app.add_subcommand("set", "set the output and store it in the generator, as the window does");
  set->add_option("FREQ", frequency, "the frequency")->required();
  set->add_flag("--no-store", noStore, "set the output only; the stored frequency stays");

  SweepOptions sweep;
  std::string step, points, count, csv;
  auto* sweepCommand = app.add_subcommand(
      "sweep", "step the output from START to STOP, or over a list of frequencies (set-word packets only)");
  sweepCommand->add_option("START", sweep.start, "first frequency");
  sweepCommand->add_option("STOP", sweep.stop, "last frequency");
  auto* stepOption = sweepCommand->add_option("--step", step, "linear steps of this size")->type_name("F");
  auto* pointsOption =
      sweepCommand->add_option("--points", points, "this many points, START and STOP included")->type_name("N");
  stepOption->excludes(pointsOption);
  sweepCommand->add_flag("--log", sweep.logarithmic, "logarithmic spacing (with --points)");
  sweepCommand
      ->add_option("--dwell", sweep.dwell, "time at each point: 20ms, 1.5s; milliseconds without a unit (default 100)")
      ->type_name("TIME");
  auto* countOption = sweepCommand->add_option("--count", count, "this many passes (default 1)")->type_name("N");
  sweepCommand->add_flag("--forever", sweep.forever, "pass after pass until Ctrl+C, SIGTERM or SIGHUP")
      ->excludes(countOption);
  sweepCommand->add_flag("--stay", sweep.stay, "leave the output at the last point, not the stored frequency");
  std::string list;
  sweepCommand
      ->add_option("--list", list,
                   "the frequencies of FILE (- for standard input) instead: CSV, frequency[,dwell] a "
                   "line, an optional header")
      ->type_name("FILE");
  sweepCommand->add_option("--csv", csv, "write each point to FILE (- for standard output): time, point, word, hertz")
      ->type_name("FILE");

  CalibrateOptions calibrate;
  std::string ppm, measured;
  auto* calibrateCommand = app.add_subcommand(
      "calibrate", "correct the generator's clock: every conversion then uses the step its clock really has");
  auto* ppmOption = calibrateCommand
                        ->add_option("--ppm", ppm,
                                     "the clock runs P ppm fast (negative: slow), within +-" +
                                         std::to_string(ondix::domain::MaxCorrectionPpm) + ", at most " +
                                         std::to_string(ondix::domain::CorrectionPpmDecimals) + " decimals")
                        ->type_name("P");
  auto* measuredOption = calibrateCommand
                             ->add_option("--measured", measured,
                                          "the output a counter measures while the generator gives its "
                                          "stored word (after set, or at power-up): the correction "
                                          "follows from it")
                             ->type_name("HZ");
  auto* clearOption = calibrateCommand->add_flag("--clear", calibrate.clear, "no correction: the nominal clock again");
  bool show = false;
  auto* showOption = calibrateCommand->add_flag("--show", show, "the correction kept (the default)");
  ppmOption->excludes(measuredOption)->excludes(clearOption)->excludes(showOption);
  measuredOption->excludes(clearOption)->excludes(showOption);
  clearOption->excludes(showOption);

  std::vector<std::string> messages;
  auto* scpiCommand = app.add_subcommand(
      "scpi",
      "run SCPI messages on the generator, as its server would, with no server: the arguments, or standard input");
  scpiCommand->add_option("MESSAGE", messages,
                          "program messages, e.g. \"FREQ 1000;*OPC?\" (none: one per line of standard input)");

  ondix::cli::ServeOptions gateway;
  ondix::scpi::ServerOptions& serve = gateway.server;
  auto* serveCommand = app.add_subcommand(
      "serve",
      "serve every generator (or those -d names) as a SCPI instrument: raw sockets, VXI-11, HiSLIP and a web page, for "
      "VISA clients");
  serveCommand
      ->add_option("--listen", serve.listen,
                   "address and port to listen on (default 127.0.0.1:5025); instrument N's raw socket is on "
                   "the port N after it")
      ->type_name("ADDR:PORT");
  std::vector<std::string> rawPorts;
  serveCommand
      ->add_option("--raw-port", rawPorts,
                   "the raw socket of the instrument NAME (instN, a serial or a path) on "
                   "PORT (again for more)")
      ->type_name("NAME=PORT");
  serveCommand->add_option("--allow", serve.allow, "networks that may connect, for a non-loopback address")
      ->type_name("CIDR");
  serveCommand->add_flag("--allow-calibration", serve.allowCalibration,
                         "clients may set the clock correction (ROSCillator:CORRection), each while it holds the "
                         "instrument's lock: for a calibration station");
  bool noVxi11 = false;
  std::uint16_t vxi11Port = 0;
  serveCommand->add_flag("--no-vxi11", noVxi11,
                         "no VXI-11 (by default it is served too, found through the portmapper)");
  serveCommand->add_option("--vxi11-port", vxi11Port, "the VXI-11 core channel's port (default: any free one)")
      ->type_name("PORT");
  bool noHislip = false;
  std::uint16_t hislipPort = ondix::hislip::DefaultPort;
  serveCommand->add_flag("--no-hislip", noHislip, "no HiSLIP (by default it is served on its own port)");
  serveCommand->add_option("--hislip-port", hislipPort, "the HiSLIP port (default 4880; 0: any free one)")
      ->type_name("PORT");
  bool noWeb = false;
  std::uint16_t webPort = 8080;
  serveCommand->add_flag("--no-web", noWeb, "no web page (by default it is served on its own port)");
  std::vector<std::string> webHosts;
  serveCommand->add_option("--web-host", webHosts,
                           "a name the page is reached by, besides the listen address, localhost and the host's own "
                           "name (again for more); a request for any other Host is refused");
  serveCommand->add_option("--web-port", webPort, "the web page's port (default 8080; 0: any free one)")
      ->type_name("PORT");
  std::string idleTimeout;
  serveCommand
      ->add_option("--idle-timeout", idleTimeout,
                   "a session without a complete message this long gives up its slot (default 300 s; 0: never)")
      ->type_name("SECONDS");
  // After the commands, so that their own arguments are checked strictly.
  app.allow_extras();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }
  if (app.get_subcommands().empty()) {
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
  const std::string commandName = app.get_subcommands().front()->get_name();
  if (devices.size() > 1 && commandName != "serve")
    return Usage("-d names one generator; only serve takes more than one");
  if (!devices.empty()) global.device = devices.front();
  for (const std::string& pin : rawPorts) {
    const auto equals = pin.rfind('=');
    const auto port = equals == std::string::npos ? std::nullopt : ondix::net::PortOf(pin.substr(equals + 1));
    if (equals == 0 || !port) return Usage("--raw-port wants NAME=PORT, not '" + pin + "'");
    gateway.raw.pinned.emplace_back(pin.substr(0, equals), *port);
  }
  if (!step.empty()) sweep.step = step;
  if (!points.empty()) sweep.points = points;
  if (!count.empty()) sweep.count = count;
  if (!csv.empty()) sweep.csv = csv;
  if (!list.empty()) sweep.list = list;
  if (!calibration.empty()) global.calibration = calibration;
  if (!ppm.empty()) calibrate.ppm = ppm;
  if (!measured.empty()) calibrate.measured = measured;

  static StderrLinkLog usbLog;
  if (global.verbose >= 2) ondix::SetLinkLogger(&usbLog);

  const auto bus = ondix::device::UsbBus();
  Context context{*bus, global, std::cout, std::cerr};
  try {
    const std::string& command = commandName;
    if (command == "list")
      ListCommand(context);
    else if (command == "info")
      InfoCommand(context);
    else if (command == "get")
      GetCommand(context);
    else if (command == "set")
      SetCommand(context, frequency, !noStore);
    else if (command == "calibrate")
      CalibrateCommand(context, calibrate);
    else if (command == "sweep") {
      // Caught before libusb starts its threads, which would otherwise take the signal and die of it.
      Interrupt interrupt;
      return SweepCommand(context, sweep, interrupt);
    } else if (command == "scpi") {
      return ScpiCommand(context, messages, std::cin, messages.empty() && isatty(fileno(stdin)), ONDIX_VERSION);
    } else if (command == "serve") {
      if (!idleTimeout.empty()) {
        try {
          serve.idleTimeout = std::chrono::seconds(CountValue(idleTimeout, 0, 86400));
        } catch (const ondix::Error& e) {
          throw ondix::Reworded(e, std::string("--idle-timeout: ") + e.what());
        }
      }
      serve.calibrations = ChosenCalibrations(global.calibration);
      serve.devices = devices;
      serve.force = global.force;
      serve.timeouts = global.Timeouts();
      serve.verbose = global.verbose > 0;
      serve.version = ONDIX_VERSION;
      gateway.vxi11 = !noVxi11;
      gateway.vxi11Port = vxi11Port;
      gateway.hislip = !noHislip;
      gateway.hislipPort = hislipPort;
      gateway.web = !noWeb;
      gateway.webPort = webPort;
      gateway.webHosts = webHosts;
      ondix::cli::Gateway served(gateway, *bus);
      served.Run();
    }
  } catch (const ondix::Error& e) {
    return ReportError(context, e);
  } catch (const std::exception& e) {
    return ReportError(context,
                       ondix::Error(ondix::ErrorCategory::Internal, std::string("internal error: ") + e.what()));
  } catch (...) {
    return ReportError(context, ondix::Error(ondix::ErrorCategory::Internal, "internal error"));
  }
  return Success;
}

/*
 * Declares the serve options on a CLI11 app, most of them bound straight to the ServeOptions the
 * form keeps, the rest to strings and flags that are read after the parse. The calls go in order:
 * Declare, then the parse, then Check, which turns the --raw-port pins into the raw options, then
 * Finish, which adds the global options and the chosen generators and returns a copy of the whole.
 * ondix1ctl's serve unit uses them in just this order.
 */
#include "cli/serve_options.h"

#include "cli/calibration_file.h"
#include "cli/values.h"
#include "net/access.h"

namespace ondix::cli {

void ServeOptionsForm::Declare(CLI::App& app) {
  ondix::scpi::ServerOptions& serve = gateway_.server;
  app.add_option("--listen", serve.listen,
                 "address and port to listen on (default 127.0.0.1:5025); instrument N's raw socket is on "
                 "the port N after it")
      ->type_name("ADDR:PORT");
  // Kept as text until Check splits each NAME=PORT.
  app.add_option("--raw-port", rawPorts_,
                 "the raw socket of the instrument NAME (instN, a serial or a path) on "
                 "PORT (again for more)")
      ->type_name("NAME=PORT");
  app.add_option("--allow", serve.allow, "networks that may connect, for a non-loopback address")->type_name("CIDR");
  app.add_flag("--allow-calibration", serve.allowCalibration,
               "clients may set the clock correction (ROSCillator:CORRection), each while it holds the "
               "instrument's lock: for a calibration station");
  app.add_flag("--no-vxi11", noVxi11_, "no VXI-11 (by default it is served too, found through the portmapper)");
  app.add_option("--vxi11-port", gateway_.vxi11Port, "the VXI-11 core channel's port (default: any free one)")
      ->type_name("PORT");
  app.add_flag("--no-hislip", noHislip_, "no HiSLIP (by default it is served on its own port)");
  app.add_option("--hislip-port", gateway_.hislipPort, "the HiSLIP port (default 4880; 0: any free one)")
      ->type_name("PORT");
  app.add_flag("--no-web", noWeb_, "no web page (by default it is served on its own port)");
  app.add_option("--web-host", gateway_.webHosts,
                 "a name the page is reached by, besides the listen address, localhost and the host's own "
                 "name (again for more); a request for any other Host is refused");
  app.add_option("--web-port", gateway_.webPort, "the web page's port (default 8080; 0: any free one)")
      ->type_name("PORT");
  app.add_option("--idle-timeout", idleTimeout_,
                 "a session without a complete message this long gives up its slot (default 300 s; 0: never)")
      ->type_name("SECONDS");
}

std::optional<std::string> ServeOptionsForm::Check() {
  // Each call appends the pins again, so Check is called once per parse.
  for (const std::string& pin : rawPorts_) {
    // The last '=' splits the pin, so "inst1=5030" gives the name "inst1" and port 5030, while
    // "=5030" (empty name), a pin with no '=', or a port PortOf refuses are all usage errors.
    const auto equals = pin.rfind('=');
    const auto port = equals == std::string::npos ? std::nullopt : ondix::net::PortOf(pin.substr(equals + 1));
    if (equals == 0 || !port) return "--raw-port wants NAME=PORT, not '" + pin + "'";
    // Pins are kept in the order they were given.
    gateway_.raw.pinned.emplace_back(pin.substr(0, equals), *port);
  }
  return std::nullopt;
}

ServeOptions ServeOptionsForm::Finish(const GlobalOptions& global, const std::vector<std::string>& devices,
                                      const std::string& version) {
  ondix::scpi::ServerOptions& serve = gateway_.server;
  // Not given: the ServerOptions default stays.
  if (!idleTimeout_.empty()) {
    try {
      // A whole number of seconds from 0 to 86400; CountValue throws for anything else.
      serve.idleTimeout = std::chrono::seconds(CountValue(idleTimeout_, 0, 86400));
    } catch (const ondix::Error& e) {
      // Rethrown with the option's name in front of the message.
      throw ondix::Reworded(e, std::string("--idle-timeout: ") + e.what());
    }
  }
  // The calibration file is read here, so a server gets the table from the chosen or the default
  // file.
  serve.calibrations = ChosenCalibrations(global.calibration);
  serve.devices = devices;
  serve.force = global.force;
  serve.timeouts = global.Timeouts();
  serve.verbose = global.verbose > 0;
  serve.version = version;
  // The flags say what is turned off; the options say what is served.
  gateway_.vxi11 = !noVxi11_;
  gateway_.hislip = !noHislip_;
  gateway_.web = !noWeb_;
  return gateway_;
}

}  // namespace ondix::cli

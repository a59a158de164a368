// The commands of ondix1ctl. Each prints its results on `out`, as text or as JSON, and throws
// Error for what fails; ReportError() prints that as the command line shows errors.
#pragma once

#include <iosfwd>
#include <iostream>
#include <optional>
#include <string>

#include "cli/interrupt.h"
#include "device/generator.h"

namespace ondix::cli {

struct GlobalOptions {
  std::string device;  // bus-port path or serial; empty: the only one attached
  bool json = false;
  std::optional<std::uint32_t> timeoutMs;
  int verbose = 0;
  bool force = false;                      // read and write a device that does not identify as an Ondix-1
  std::optional<std::string> calibration;  // the clock corrections' file, in place of the user's

  device::Timeouts Timeouts() const;
};

struct Context {
  device::Bus& bus;
  GlobalOptions options;
  std::ostream& out;
  std::ostream& err;
  std::istream& in = std::cin;  // sweep --list -
};

struct SweepOptions {
  std::string start, stop;
  std::optional<std::string> step, points;
  bool logarithmic = false;
  std::string dwell = "100";         // milliseconds unless a unit follows
  std::optional<std::string> count;  // passes; none with forever
  bool forever = false;
  bool stay = false;                // leave the output at the last point
  std::optional<std::string> csv;   // a file for one line per point, "-" for standard output
  std::optional<std::string> list;  // a CSV file of frequency[,dwell] lines, "-" for standard input
};

struct CalibrateOptions {
  std::optional<std::string> ppm;       // the correction itself
  std::optional<std::string> measured;  // or the output measured at the stored word
  bool clear = false;                   // or none; with none of these, it is shown
};

void ListCommand(Context& c);
void InfoCommand(Context& c);
void GetCommand(Context& c);
void SetCommand(Context& c, const std::string& frequency, bool store);
// Sets, clears or shows the chosen generator's clock correction in the calibration file.
void CalibrateCommand(Context& c, const CalibrateOptions& options);
// The exit status: 0, or InterruptedStatus() when `waiter` was interrupted (the sweep still
// ends as it should). Throws Error when it cannot sweep or the generator fails.
int SweepCommand(Context& c, const SweepOptions& sweep, Waiter& waiter);

// Prints `e` as text on `err`, or as JSON on `out` under --json; returns its exit status.
int ReportError(Context& c, const Error& e);

}  // namespace ondix::cli

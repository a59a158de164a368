// The commands of ondix1ctl. Each prints its results on standard output, as text or as JSON,
// and throws for what fails: device::DeviceError (exit status 1), device::ChoiceError or
// std::invalid_argument (exit status 2).
#pragma once

#include <optional>
#include <string>

#include "device/generator.h"

namespace ondix::cli {

struct GlobalOptions {
  std::string device;  // bus-port path or serial; empty: the only one attached
  bool json = false;
  std::optional<std::uint32_t> timeoutMs;
  int verbose = 0;
  bool force = false;  // write to a device that does not identify as an Ondix-1

  device::Timeouts Timeouts() const;
};

struct SweepOptions {
  std::string start, stop;
  std::optional<std::string> step;
  std::optional<std::size_t> points;
  bool logarithmic = false;
  double dwellMs = 100;
  std::optional<std::size_t> count;  // passes; none with forever
  bool forever = false;
  bool stay = false;  // leave the output at the last point
};

void ListCommand(const GlobalOptions& options);
void InfoCommand(const GlobalOptions& options);
void GetCommand(const GlobalOptions& options);
void SetCommand(const GlobalOptions& options, const std::string& frequency, bool store);
// False when interrupted (the sweep still ends as it should).
bool SweepCommand(const GlobalOptions& options, const SweepOptions& sweep);

// "0x199999DE"
std::string WordText(TuningWord word);

}  // namespace ondix::cli

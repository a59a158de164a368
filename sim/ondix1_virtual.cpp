// ondix1-virtual: runs the Ondix-1 program (or any command) against a virtual generator on the
// emulated USB bus, so that the program's own libusb finds a generator where there is none.
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/generator_model.h"
#include "sim/usb_emulation.h"

// The child gets this process's environment through posix_spawnp.
extern char** environ;

namespace {

using ondix::sim::Faults;

constexpr const char* Usage =
    "Usage: ondix1-virtual [OPTION]... [-- COMMAND [ARGUMENT]...]\n"
    "Runs COMMAND (by default the ondix1 program beside this one) with a virtual Ondix-1\n"
    "generator attached to an emulated USB bus.\n"
    "\n"
    "  -m, --model=CODE       model code: d (100 MHz, default), P (80 MHz) or B (66 MHz)\n"
    "  -s, --state=FILE       where the generator keeps its registers between runs\n"
    "                         (default: $XDG_STATE_HOME/ondix1/virtual-generator.state)\n"
    "  -l, --bus-log          print every packet and answer on the bus to standard error\n"
    "      --lost-after=N     the generator disappears after N packets\n"
    "      --silent           the generator takes packets but never answers\n"
    "      --short=N          answers carry only N bytes (0 to 3)\n"
    "      --delay=MS         each answer is ready MS milliseconds after its packet\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "The exit status is COMMAND's.\n";

struct Options {
  ondix::ModelCode model = ondix::Model100MHz;
  std::string stateFile;
  bool busLog = false;
  Faults faults;
  std::vector<std::string> command;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole text must be a decimal number within range: empty text, a sign, trailing characters or
// a value above `highest` are refused, as "5x" or "70000" for --delay.
unsigned Number(const char* option, const char* text, unsigned highest) {
  unsigned value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || *text == '\0' || value > highest)
    throw UsageError(std::string("--") + option + " wants a number from 0 to " + std::to_string(highest) +
                     ", not '" + text + "'");
  return value;
}

std::string DefaultStateFile() {
  std::filesystem::path base;
  // XDG_STATE_HOME counts only when absolute; a relative or empty one falls back to HOME's
  // .local/state.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    throw UsageError("neither XDG_STATE_HOME nor HOME is set: give the state file with --state");
  }
  return (base / "ondix1" / "virtual-generator.state").string();
}

std::string ProgramBesideThis() {
  std::error_code error;
  // /proc/self/exe names the real binary however this one was started; when that fails or no
  // executable ondix1 sits beside it, the bare name is left for posix_spawnp to look up in PATH.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / "ondix1";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "ondix1";  // from PATH
}

Options Parse(int argc, char** argv) {
  // Long-only options get codes from 256 on, clear of every single-character option.
  enum { LostAfter = 256, Silent, Short, Delay };
  const option longOptions[] = {
      {"model", required_argument, nullptr, 'm'},     {"state", required_argument, nullptr, 's'},
      {"bus-log", no_argument, nullptr, 'l'},         {"lost-after", required_argument, nullptr, LostAfter},
      {"silent", no_argument, nullptr, Silent},       {"short", required_argument, nullptr, Short},
      {"delay", required_argument, nullptr, Delay},   {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  // With getopt's own messages off, every error reaches the user as a UsageError.
  opterr = 0;
  optind = 1;
  int c;
  // The leading '+' stops at the first non-option, so the command's own options are left to it;
  // the ':' makes a missing value return ':' rather than '?'.
  while ((c = getopt_long(argc, argv, "+:m:s:lh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'm':
        if (std::string(optarg) != "d" && std::string(optarg) != "P" && std::string(optarg) != "B")
          throw UsageError(std::string("--model wants d, P or B, not '") + optarg + "'");
        // The model code is the letter's character value.
        options.model = static_cast<ondix::ModelCode>(optarg[0]);
        break;
      case 's':
        if (*optarg == '\0') throw UsageError("--state wants a file name");
        options.stateFile = optarg;
        break;
      case 'l': options.busLog = true; break;
      case LostAfter: options.faults.lostAfterPackets = Number("lost-after", optarg, 1000000000); break;
      case Silent: options.faults.silent = true; break;
      // At most 3, below the 4 bytes of a natural answer, so --short always shortens.
      case Short: options.faults.answerBytes = Number("short", optarg, 3); break;
      case Delay: options.faults.answerDelayMs = Number("delay", optarg, 60000); break;
      case 'h':
        std::cout << Usage;
        std::exit(0);
      case ':':
        throw UsageError(std::string("option ") + argv[optind - 1] + " wants a value");
      default:
        throw UsageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // Whatever follows the options, or "--", is the command.
  for (int i = optind; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (options.command.empty()) options.command.push_back(ProgramBesideThis());
  return options;
}

// Loads the generator's registers, and proves the file can be written before anything runs.
void PrepareStateFile(ondix::sim::GeneratorModel& model, const std::string& path, bool isDefault) {
  // Only the default location's folder is made; its error is ignored and shows when the file
  // itself cannot be used.
  if (isDefault) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  }
  model.UseStateFile(path);
  // Saving now makes an unwritable file fail before the command runs, with status 2, instead of at
  // the first register write.
  model.SaveState();
}

void LogBus(bool toDevice, std::span<const std::uint8_t> bytes) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second, appended to the stamp as ".042".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%s.%03d %s", stamp, static_cast<int>(millis),
                toDevice ? "host->gen" : "gen->host");
  std::string line = prefix;
  char hex[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    line += hex;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Global so the signal handler can reach it; -1 until the spawn succeeds.
pid_t child = -1;

// Only kill is called here; a signal arriving before the spawn is dropped rather than ending this
// process.
void Forward(int signal) {
  if (child > 0) kill(child, signal);
}

int Run(const std::vector<std::string>& command) {
  std::vector<char*> arguments;
  for (const auto& a : command) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);
  // No SA_RESTART is set, so a forwarded signal can interrupt waitpid below.
  struct sigaction forward{};
  forward.sa_handler = Forward;
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);
  if (const int error = posix_spawnp(&child, arguments[0], nullptr, nullptr, arguments.data(), environ);
      error != 0) {
    std::cerr << "ondix1-virtual: cannot run " << command[0] << ": " << std::strerror(error) << '\n';
    // 127 is the status shells give a command that cannot be run.
    return 127;
  }
  int status = 0;
  // Retried on EINTR, as each forwarded signal interrupts the wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal maps to 128 plus its number, as in shells: SIGTERM gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = Parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "ondix1-virtual: " << e.what() << "\nTry 'ondix1-virtual --help'.\n";
    // Status 2 for a usage error, before any state file is touched.
    return 2;
  }

  ondix::sim::GeneratorModel model(options.model, options.faults);
  try {
    const bool isDefault = options.stateFile.empty();
    PrepareStateFile(model, isDefault ? DefaultStateFile() : options.stateFile, isDefault);
  } catch (const std::exception& e) {
    std::cerr << "ondix1-virtual: " << e.what() << '\n';
    return 2;
  }

  // Only now: a usage error above needs no preload, and the state file is known to be good.
  std::string error;
  if (!ondix::sim::RunUnderUmockdevPreload(argv, error)) {
    std::cerr << "ondix1-virtual: " << error << '\n';
    return 1;
  }

  int status = 0;
  try {
    ondix::sim::UsbEmulation emulation(model, options.busLog ? LogBus : ondix::sim::UsbEmulation::BusLog{});
    status = Run(options.command);
    auto lock = emulation.LockModel();
    // Reported after the command has ended; the exit status stays the command's.
    if (!model.SaveError().empty())
      std::cerr << "ondix1-virtual: the last setting was not kept: " << model.SaveError() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "ondix1-virtual: " << e.what() << '\n';
    return 1;
  }
  return status;
}

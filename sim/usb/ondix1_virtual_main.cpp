// ondix1-virtual: runs the Ondix-1 program (or any command) against virtual generators on the
// emulated USB bus, so that the program's own libusb finds a generator where there is none.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/model/generator_model.h"
#include "sim/model/state_file.h"
#include "sim/usb/usb_emulation.h"

extern char** environ;

#ifndef ONDIX_VERSION
// Version text printed by --version when the build gives none.
#define ONDIX_VERSION "0"
#endif

namespace {

using ondix::sim::Faults;

// Its own failures, apart from the command's, as env and timeout have them.
constexpr int OwnFailure = 125;
// Exit status when the command file exists but exec fails for any reason other than ENOENT; the
// child also uses it when its parent is already gone.
constexpr int CannotRun = 126;
// Exit status when Resolve finds no executable file, or when exec reports ENOENT.
constexpr int NotFound = 127;

constexpr const char* Usage =
    "Usage: ondix1-virtual [OPTION]... [-- COMMAND [ARGUMENT]...]\n"
    "Runs COMMAND (by default the ondix1 program beside this one) with virtual Ondix-1\n"
    "generators attached to an emulated USB bus.\n"
    "\n"
    "  -m, --model=CODE       a generator of model d (100 MHz, the default), P (80 MHz) or\n"
    "                         B (66 MHz), or 0xNN for another device sharing the USB id; give\n"
    "                         it again for more generators, at bus-port paths 1-1, 1-2, ...\n"
    "      --serial=TEXT      serial number of the generators, in the order of --model\n"
    "                         (default: none; - for none)\n"
    "  -s, --state=FILE       where a generator keeps its registers between runs, in the\n"
    "                         order of --model (default for the first one:\n"
    "                         $XDG_STATE_HOME/ondix1/virtual-generator.state; the others\n"
    "                         keep theirs only while running)\n"
    "  -l, --bus-log          print every packet and answer on the bus to standard error\n"
    "      --lost-after=N     the generators disappear after N packets\n"
    "      --silent           they take packets but never answer\n"
    "      --answer-bytes=N   answers carry N bytes, 0 to 64 (the generator's own are 4)\n"
    "      --delay=MS         each answer is ready MS milliseconds after its packet\n"
    "      --stall-writes     they never take a packet: every write times out\n"
    "      --unplugged=N      the Nth generator (1 for the first) starts unplugged, to be\n"
    "                         plugged in by SIGUSR2; again for more\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "While COMMAND runs, SIGUSR1 unplugs the generators and SIGUSR2 plugs them in again.\n"
    "SIGINT, SIGTERM and SIGHUP are passed on to COMMAND.\n"
    "\n"
    "Exit status: COMMAND's own, or 128+N when signal N ended it;\n"
    "  125  ondix1-virtual itself failed (a bad option, an unusable state file)\n"
    "  126  COMMAND was found but could not be run\n"
    "  127  COMMAND was not found\n";

// One virtual generator, built by Parse from the i-th --model, --serial and --state. main turns
// each one into a GeneratorModel and an EmulatedDevice at the same index, and that index also
// fixes its bus-port path 1-(i+1).
struct Generator {
  ondix::ModelCode model = ondix::Model100MHz;
  std::string serial;
  // Empty means the registers live only in memory; only the first generator gets a default file.
  std::string stateFile;
  bool defaultStateFile = false;  // its folder is made when missing
  bool unplugged = false;         // at the start
};

// The whole parsed command line; the one Faults value is handed to every GeneratorModel alike.
struct Options {
  std::vector<Generator> generators;
  bool busLog = false;
  Faults faults;
  // Never empty after Parse: with no command arguments it holds the program found by
  // ProgramBesideThis.
  std::vector<std::string> command;
};

// Thrown for anything typed wrong; main catches it around Parse and turns it into exit status 125
// with a hint to use --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a whole decimal unsigned in 0..highest; an empty text, "12x", "-1" or an out-of-range
// value throws. For example Number("answer-bytes", "65", 64) throws, while "64" returns 64.
unsigned Number(const char* option, const char* text, unsigned highest) {
  unsigned value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  // ptr != end rejects trailing text after the digits.
  if (ec != std::errc() || ptr != end || *text == '\0' || value > highest)
    throw UsageError(std::string("--") + option + " wants a number from 0 to " + std::to_string(highest) + ", not '" +
                     text + "'");
  return value;
}

// d, P and B become their own character codes. Otherwise the text must be exactly "0x" plus two
// hex digits, so "0x7f" gives 0x7F, while "0x7" and "0x123" are refused.
ondix::ModelCode ModelOf(const std::string& text) {
  if (text == "d" || text == "P" || text == "B") return static_cast<ondix::ModelCode>(text[0]);
  unsigned value = 0;
  if (text.size() == 4 && (text.starts_with("0x") || text.starts_with("0X")) &&
      std::from_chars(text.data() + 2, text.data() + 4, value, 16).ptr == text.data() + 4)
    return static_cast<ondix::ModelCode>(value);
  throw UsageError("--model wants d, P, B or 0xNN, not '" + text + "'");
}

// XDG_STATE_HOME counts only when it is an absolute path; otherwise HOME/.local/state is used. For
// example, HOME=/home/u gives /home/u/.local/state/ondix1/virtual-generator.state.
std::string DefaultStateFile() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    throw UsageError("neither XDG_STATE_HOME nor HOME is set: give the state file with --state");
  }
  return (base / "ondix1" / "virtual-generator.state").string();
}

// /proc/self/exe names this binary even when it was started through PATH or a symlink. An
// executable "ondix1" in the same folder wins; otherwise the bare name is searched on PATH later,
// by Resolve.
std::string ProgramBesideThis() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / "ondix1";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "ondix1";  // from PATH
}

Options Parse(int argc, char** argv) {
  // Long-only options get codes from 256 up, so none can collide with a short option character.
  enum { LostAfter = 256, Silent, AnswerBytes, Delay, Serial, StallWrites, Unplugged, Version };
  const option longOptions[] = {{"model", required_argument, nullptr, 'm'},
                                {"state", required_argument, nullptr, 's'},
                                {"serial", required_argument, nullptr, Serial},
                                {"bus-log", no_argument, nullptr, 'l'},
                                {"lost-after", required_argument, nullptr, LostAfter},
                                {"silent", no_argument, nullptr, Silent},
                                {"answer-bytes", required_argument, nullptr, AnswerBytes},
                                {"delay", required_argument, nullptr, Delay},
                                {"stall-writes", no_argument, nullptr, StallWrites},
                                {"unplugged", required_argument, nullptr, Unplugged},
                                {"help", no_argument, nullptr, 'h'},
                                {"version", no_argument, nullptr, Version},
                                {nullptr, 0, nullptr, 0}};
  Options options;
  std::vector<ondix::ModelCode> models;
  std::vector<std::string> serials, states;
  std::vector<unsigned> unplugged;
  // opterr 0 silences getopt's own messages, so only UsageError reports; optind 1 restarts the
  // scan.
  opterr = 0;
  optind = 1;
  int c;
  // The leading '+' stops at the first non-option, leaving the command's own options untouched.
  // The ':' makes a missing value return ':' instead of '?'.
  while ((c = getopt_long(argc, argv, "+:m:s:lh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'm': models.push_back(ModelOf(optarg)); break;
      case 's':
        if (*optarg == '\0') throw UsageError("--state wants a file name");
        states.emplace_back(optarg);
        break;
      // "-" keeps its place in the order while giving that generator no serial.
      case Serial: serials.emplace_back(std::string(optarg) == "-" ? "" : optarg); break;
      case 'l': options.busLog = true; break;
      case LostAfter: options.faults.lostAfterPackets = Number("lost-after", optarg, 1000000000); break;
      case Silent: options.faults.silent = true; break;
      case AnswerBytes: options.faults.answerBytes = Number("answer-bytes", optarg, 64); break;
      case Delay: options.faults.answerDelayMs = Number("delay", optarg, 60000); break;
      case StallWrites: options.faults.stallWrites = true; break;
      case Unplugged: unplugged.push_back(Number("unplugged", optarg, 1000)); break;
      case 'h': std::cout << Usage; std::exit(0);
      case Version: std::cout << "ondix1-virtual " ONDIX_VERSION "\n"; std::exit(0);
      case ':': throw UsageError(std::string("option ") + argv[optind - 1] + " wants a value");
      default: throw UsageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // With no --model, one 100 MHz generator is made.
  if (models.empty()) models.push_back(ondix::Model100MHz);
  if (serials.size() > models.size() || states.size() > models.size())
    throw UsageError("more --serial or --state than generators (--model)");
  for (std::size_t i = 0; i < models.size(); ++i) {
    // The serial and state lists may be shorter than the models, and missing entries are empty.
    // For example, -m d -m P --serial A gives the first generator serial A and the second none.
    Generator g{models[i], i < serials.size() ? serials[i] : "", i < states.size() ? states[i] : ""};
    // Only the first generator falls back to the default file.
    if (g.stateFile.empty() && i == 0) g.stateFile = DefaultStateFile(), g.defaultStateFile = true;
    // Places are 1-based, so --unplugged=2 marks index 1; a place given twice marks it once.
    g.unplugged = std::find(unplugged.begin(), unplugged.end(), i + 1) != unplugged.end();
    options.generators.push_back(g);
  }
  // Checked after the generators are built, so 0 or a place beyond the count throws even though it
  // marked nothing.
  for (unsigned n : unplugged)
    if (n == 0 || n > models.size())
      throw UsageError("--unplugged wants the place of a generator, 1 to " + std::to_string(models.size()));
  // optind now points past "--" or at the first non-option, so the rest is taken verbatim as the
  // command.
  for (int i = optind; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (options.command.empty()) options.command.push_back(ProgramBesideThis());
  return options;
}

// Local time of day as HH:MM:SS.mmm for log lines, e.g. 14:03:07.042. The milliseconds are the
// epoch milliseconds modulo 1000.
std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // strftime's returned length places the milliseconds right after the seconds.
  std::snprintf(stamp + length, sizeof stamp - length, ".%03d", static_cast<int>(millis));
  return stamp;
}

// main blocks these from the start, Run collects them with sigwaitinfo, and the child restores
// default dispositions and an empty mask before exec.
const int Handled[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD};

// Runs the command until it ends, with the signals it gets passed on, and the bus unplugged and
// plugged in on SIGUSR1 and SIGUSR2. The signals stay blocked from the start of the program, so
// none is lost before the child exists; the child starts with the default ones.
// The file that `name` runs, found on the PATH as a shell would; empty when there is none.
std::string Resolve(const std::string& name) {
  // Any slash means the name is used as given, relative or absolute, without searching.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // at <= size lets a trailing ':' yield one last empty entry, which means the current folder. For
  // example, PATH "/bin:" tries /bin/name, then ./name.
  for (std::size_t at = 0; at <= folders.size();) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > at ? folders.substr(at, end - at) : ".";
    const std::string candidate = folder + "/" + name;
    // Directories are skipped, since access with X_OK succeeds on them too.
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    at = end + 1;
  }
  return {};
}

// Returns the command's exit status, 128+N when signal N ended it, or 125, 126 or 127 for its own
// failures. devices is how many generators SIGUSR1 and SIGUSR2 act on.
int Run(const std::vector<std::string>& command, ondix::sim::UsbEmulation& emulation, std::size_t devices) {
  std::vector<char*> arguments;
  for (const auto& a : command) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);
  const std::string program = Resolve(command[0]);
  if (program.empty()) {
    std::cerr << "ondix1-virtual: cannot run " << command[0] << ": " << std::strerror(ENOENT) << '\n';
    return NotFound;
  }

  // Forked rather than spawned, for the one thing the child must do itself: die with this
  // process, when it is killed outright, instead of running on without its generator. Between
  // fork and exec only async-signal-safe calls.
  int report[2];
  // The pipe is close-on-exec. A successful exec closes the child's end with nothing written, so
  // the parent reads end of file; a failed exec writes its errno there.
  if (pipe2(report, O_CLOEXEC) != 0) return OwnFailure;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return OwnFailure;
  if (child == 0) {
    close(report[0]);
    // The death signal is set before getppid is checked, so a parent that died just before prctl
    // is caught by the check instead.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(CannotRun);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // Dispositions set to default and the signal mask both survive exec; without this reset the
    // command would start with these signals blocked.
    for (int s : Handled) sigaction(s, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), arguments.data());
    // errno is saved at once, before write can change it.
    const int failure = errno;
    (void)!write(report[1], &failure, sizeof failure);
    _exit(failure == ENOENT ? NotFound : CannotRun);
  }
  close(report[1]);
  int failure = 0;
  ssize_t got;
  // Blocks until exec succeeds (0 bytes read) or fails (an errno read); EINTR retries the read.
  while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {}
  close(report[0]);
  // A full errno means exec failed and the child is exiting, so waitpid reaps it before returning.
  if (got == sizeof failure) {
    std::cerr << "ondix1-virtual: cannot run " << command[0] << ": " << std::strerror(failure) << '\n';
    waitpid(child, nullptr, 0);
    return failure == ENOENT ? NotFound : CannotRun;
  }

  sigset_t waited;
  sigemptyset(&waited);
  for (int s : Handled) sigaddset(&waited, s);
  for (;;) {
    int status = 0;
    // Checked before each wait, so an exit is seen even when its SIGCHLD came before this loop.
    // SIGCHLD only wakes the loop for this check.
    if (waitpid(child, &status, WNOHANG) == child) {
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WEXITSTATUS(status);
    }
    // The blocked signals arrive here instead of at a handler; a failed wait returns a negative
    // value and just loops.
    const int signal = sigwaitinfo(&waited, nullptr);
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      // Each signal unplugs or plugs in every generator together.
      for (std::size_t i = 0; i < devices; ++i) signal == SIGUSR1 ? emulation.Unplug(i) : emulation.Plug(i);
      std::cerr << "ondix1-virtual: " << Stamp() << (signal == SIGUSR1 ? " unplugged" : " plugged in") << '\n';
    } else if (signal > 0 && signal != SIGCHLD) {
      // Forwarded with the same number; the loop then waits for the child to end.
      kill(child, signal);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : Handled) sigaddset(&blocked, s);
  // Blocked before anything else, so a signal during start-up stays pending until Run's
  // sigwaitinfo. The mask is kept across the preload re-exec.
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  Options options;
  try {
    options = Parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "ondix1-virtual: " << e.what() << "\nTry 'ondix1-virtual --help'.\n";
    return OwnFailure;
  }

  // Only now: a usage error needs no preload.
  std::string error;
  // Returns only when already under the preload or when the re-exec failed; otherwise this process
  // image is replaced and main starts again with the same arguments.
  if (!ondix::sim::RunUnderUmockdevPreload(argv, error)) {
    std::cerr << "ondix1-virtual: " << error << '\n';
    return OwnFailure;
  }

  // Loads each generator's registers, and proves its file can be written before anything runs.
  std::vector<std::unique_ptr<ondix::sim::GeneratorModel>> models;
  try {
    for (std::size_t i = 0; i < options.generators.size(); ++i) {
      const Generator& g = options.generators[i];
      // Every generator gets a model, with or without a state file, so models stays index-aligned
      // with options.generators.
      auto& model = models.emplace_back(std::make_unique<ondix::sim::GeneratorModel>(g.model, options.faults));
      if (g.stateFile.empty()) continue;
      if (g.defaultStateFile) {
        std::error_code ignored;
        // Only the default path's folder may be missing; an error here is ignored and left to the
        // save below.
        std::filesystem::create_directories(std::filesystem::path(g.stateFile).parent_path(), ignored);
      }
      model->UseStateFile(g.stateFile);
      // Saving once at the start turns an unusable file into exit status 125 before the command
      // runs.
      model->SaveState();
    }
  } catch (const std::exception& e) {
    std::cerr << "ondix1-virtual: " << e.what() << '\n';
    return OwnFailure;
  }

  // umockdev's preload sleeps briefly after each emulated request; with the default timer slack
  // that sleep is half of every exchange. The command inherits the finer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  // The bus-port path is printed only when there are several generators to tell apart.
  const bool severalDevices = options.generators.size() > 1;
  // Builds each packet's whole line first, e.g. "12:00:00.005 1-2 host->gen 01 A0", then writes it
  // with a single fprintf.
  const auto log = [severalDevices](std::size_t device, bool toDevice, std::span<const std::uint8_t> bytes) {
    std::string line = Stamp();
    if (severalDevices) line += " " + ondix::sim::UsbEmulation::BusPortPath(device);
    line += toDevice ? " host->gen" : " gen->host";
    char hex[4];
    for (std::uint8_t b : bytes) {
      std::snprintf(hex, sizeof hex, " %02X", b);
      line += hex;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  };

  int status = 0;
  try {
    std::vector<ondix::sim::EmulatedDevice> devices;
    // The devices hold raw pointers into models, which is declared earlier and so outlives the
    // emulation.
    for (std::size_t i = 0; i < models.size(); ++i) devices.push_back({models[i].get(), options.generators[i].serial});
    ondix::sim::UsbEmulation emulation(
        devices, options.busLog ? ondix::sim::UsbEmulation::BusLog(log) : ondix::sim::UsbEmulation::BusLog{});
    for (std::size_t i = 0; i < options.generators.size(); ++i)
      if (options.generators[i].unplugged) emulation.Unplug(i);
    status = Run(options.command, emulation, devices.size());
    // Holding the emulation's lock keeps the ioctl handlers off the models while SaveError is
    // read; it is released when the block ends.
    auto lock = emulation.LockModel();
    for (const auto& model : models)
      if (!model->SaveError().empty())
        std::cerr << "ondix1-virtual: the last setting was not kept: " << model->SaveError() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "ondix1-virtual: " << e.what() << '\n';
    return OwnFailure;
  }
  // The command's status is passed through as this program's own exit status.
  return status;
}

// ondix1ctl's commands over generators on a stand-in bus: what they print, what they send, and
// how they fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_category.h"

#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cli/calibration_file.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/values.h"
#include "model_bus.h"

namespace ondix::cli {
namespace {

using testing::ModelBus;
using Bytes = std::vector<std::uint8_t>;

// What one command left behind: its exit status and all it printed to standard output and to
// standard error.
struct Outcome {
  int status;
  std::string out, err;
};

// One command as main() runs it: errors printed and mapped to their exit status.
template <typename F>
Outcome Command(ModelBus& bus, GlobalOptions options, F&& command) {
  std::ostringstream out, err;
  // The command writes into these string streams rather than the console, so the test can compare
  // the text exactly.
  Context c{bus, options, out, err};
  int status = Success;
  try {
    status = command(c);
  } catch (const Error& e) {
    // ReportError prints the error and maps its category to an exit status, as main() would; any
    // other exception escapes and fails the test.
    status = ReportError(c, e);
  }
  return {status, out.str(), err.str()};
}

Outcome Set(ModelBus& bus, const std::string& frequency, GlobalOptions options = {}) {
  // The comma operator makes the lambda return 0 after SetCommand, so a set that does not throw
  // has status 0 and any failure comes through the catch in Command.
  return Command(bus, options, [&](Context& c) { return SetCommand(c, frequency, true), 0; });
}

// A Waiter that never sleeps. Every wait returns true at once except the one whose zero-based
// count equals interruptAt, which returns false; from then on Signal() reports 2. The default of
// -1 never interrupts.
class ImmediateWaiter final : public Waiter {
 public:
  explicit ImmediateWaiter(int interruptAt = -1) : interruptAt_(interruptAt) {}
  bool WaitUntil(std::chrono::steady_clock::time_point) override {
    if (waits_++ != interruptAt_) return true;
    signal_ = 2;
    return false;
  }
  int Signal() const override { return signal_; }

 private:
  int interruptAt_, waits_ = 0, signal_ = 0;
};

// The set-word packets the bus received, in the order Packets() gives them; register writes and
// other commands are left out.
std::vector<Bytes> SetWords(ModelBus& bus) {
  std::vector<Bytes> words;
  for (const auto& p : bus.Packets())
    if (p[0] == CmdSetWord) words.push_back(p);
  return words;
}

// The case of the letters is checked: "10MHZ" and "0.5KHZ" are taken, but "10Mhz" and "1mhz" are
// refused. m is milli and M mega, as "500m" gives 0.5. Spaces around the number are trimmed and
// exponents are taken.
TEST(CommandLineValues, FrequenciesWithTheirUnits) {
  const std::pair<const char*, const char*> accepted[] = {
      {"1000", "1000"},      {"1000.5", "1000.5"},  {"1k", "1000"},    {"2.5M", "2500000"}, {"10MHz", "10000000"},
      {"12.5 kHz", "12500"}, {"3 hz", "3"},         {"0.5KHZ", "500"}, {" 7 ", "7"},        {"1e3", "1000"},
      {"1.5e-1kHz", "150"},  {"10MHZ", "10000000"}, {"0", "0"},        {"1 mHz", "0.001"},  {"500m", "0.5"},
      {"1GHz", "1000000000"}};
  for (const auto& [text, hertz] : accepted) EXPECT_EQ(DecimalText(FrequencyQuantity(text).magnitude), hertz) << text;
  for (const char* refused : {"", "k", "1mhz", "10Mhz", "1 MHz Hz", "1,5", "1.2.3", "0x10", "1e", "five", "1GHz?"})
    EXPECT_EQ(testing::CategoryThrown([&] { FrequencyQuantity(refused); }), ErrorCategory::Usage) << refused;
}

TEST(CommandLineValues, TheRangeOfEachClockIsNamed) {
  // The highest frequency of each clock, as the range message names it. It must give the same word
  // as HighestHertz, and a millionth above it, any negative value or 1 GHz is out of range with
  // that message.
  const std::pair<Clock, const char*> tops[] = {{0, "49999991"}, {1, "39999995"}, {2, "33333497"}};
  for (const auto& [clock, top] : tops) {
    EXPECT_EQ(FrequencyValue(top, StepSizeOf(clock)).word, WordFromHertz(HighestHertz(clock), clock));
    EXPECT_EQ(FrequencyValue("0", StepSizeOf(clock)).word, 0);
    for (const std::string& outside :
         {std::string(top) + ".000001", std::string("-1"), std::string("-0.5"), std::string("1GHz")}) {
      try {
        FrequencyValue(outside, StepSizeOf(clock));
        ADD_FAILURE() << outside << " was taken";
      } catch (const Error& e) {
        EXPECT_EQ(e.Category(), ErrorCategory::OutOfRange);
        EXPECT_EQ(std::string(e.what()), "'" + outside + "' is outside the range 0 to " + top + " Hz");
      }
    }
  }
}

TEST(Commands, SetStoresAndGetReadsBackExactly) {
  ModelBus bus;
  bus.Add(Model80MHz);
  const Outcome set = Set(bus, "96k");
  EXPECT_EQ(set.status, Success) << set.err;
  // 96 kHz gives word 0x004EA4A9, whose exact output is printed to its last digit; get shows the
  // same word as 96000 Hz.
  EXPECT_EQ(set.out, "word 0x004EA4A9, exact output 95999.99495975486934185028076171875 Hz, stored\n");
  EXPECT_EQ(bus.Word(), 0x004EA4A9u);
  const Outcome get = Command(bus, {}, [](Context& c) { return GetCommand(c), 0; });
  EXPECT_EQ(get.out, "96000 Hz (word 0x004EA4A9, exact output 95999.99495975486934185028076171875 Hz)\n");

  // Only the packets after this point are counted, to show that storing a word already stored
  // sends no register write.
  const auto packets = bus.Packets().size();
  EXPECT_EQ(Set(bus, "96k").status, Success);
  const auto after = bus.Packets();
  std::size_t writes = 0;
  for (std::size_t i = packets; i < after.size(); ++i) writes += after[i][0] == CmdWriteReg;
  EXPECT_EQ(writes, 0u) << "the registers already held the word: they take a limited number of writes";
}

// Every front end refuses these with its own error; here, exit status 2 and nothing sent.
TEST(Commands, HostileNumbersAreRefusedBeforeAnythingIsSent) {
  // The texts are overflowing and underflowing exponents, nan and inf, a negative value, hex, a
  // decimal comma, bytes outside ASCII, ten thousand digits, and a lowercase m before hz. Each
  // must end with status 2 and an error that quotes the text.
  const std::string hostile[] = {"1e" + std::string(400, '9'),
                                 "1e-400",
                                 "1e400",
                                 "nan",
                                 "inf",
                                 "-0.5",
                                 "0x10",
                                 "1,5",
                                 "\xd9\xa1\xd9\xa0\xd9\xa0\xd9\xa0",
                                 std::string(10000, '1'),
                                 "1mhz"};
  ModelBus bus;
  bus.Add(Model100MHz);
  for (const std::string& text : hostile) {
    const Outcome run = Set(bus, text);
    // Only the first 20 characters go into a failure message, as some of these texts are thousands
    // long.
    EXPECT_EQ(run.status, UsageProblem) << text.substr(0, 20);
    EXPECT_THAT(run.err, ::testing::StartsWith("ondix1ctl: '")) << text.substr(0, 20);
  }
  EXPECT_TRUE(SetWords(bus).empty());
}

TEST(Commands, ListHasAHeaderAlignedColumnsAndAHyphenForNoSerial) {
  ModelBus bus;
  // A 100 MHz model with no serial, an 80 MHz model with serial SN-77, and a device with the
  // foreign model code 0x41. Each column is as wide as its widest entry. A generator is served
  // under its serial if it has one, else under its path, and the foreign device shows hyphens.
  bus.Add(Model100MHz).Add(Model80MHz, "SN-77").Add(0x41);
  const Outcome list = Command(bus, {}, [](Context& c) { return ListCommand(c), 0; });
  EXPECT_EQ(list.out,
            "PATH  SERIAL  MODEL     CLOCK         STORED  SERVED AS\n"
            "1-1   -       d         100 MHz       0 Hz    inst0 1-1\n"
            "1-2   SN-77   P         80 MHz        0 Hz    inst1 SN-77\n"
            "1-3   -       A (0x41)  unidentified  -       -\n");
  GlobalOptions json;
  json.json = true;
  ModelBus none;
  // With nothing attached, plain output is empty and the reason goes to standard error, while JSON
  // output is an empty array.
  const Outcome empty = Command(none, {}, [](Context& c) { return ListCommand(c), 0; });
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "ondix1ctl: no Ondix-1 generator is attached\n");
  EXPECT_EQ(Command(none, json, [](Context& c) { return ListCommand(c), 0; }).out, "[]\n");
}

TEST(Commands, AChoiceThatNamesNoneListsWhatIsAttached) {
  ModelBus bus;
  bus.Add(Model100MHz).Add(Model80MHz, "SN-77");
  GlobalOptions options;
  options.device = "NOPE";
  // A choice that matches nothing is a device problem, and the error lists each attached path with
  // its serial. No choice with two attached is a usage problem. With JSON the error goes to
  // standard output as an object.
  const Outcome run = Command(bus, options, [](Context& c) { return GetCommand(c), 0; });
  EXPECT_EQ(run.status, DeviceProblem);
  EXPECT_EQ(run.err, "ondix1ctl: no generator NOPE is attached; attached: 1-1, 1-2 (serial SN-77)\n");
  const Outcome two = Command(bus, {}, [](Context& c) { return GetCommand(c), 0; });
  EXPECT_EQ(two.status, UsageProblem);
  EXPECT_THAT(two.err, ::testing::HasSubstr("2 generators are attached (1-1, 1-2 (serial SN-77))"));
  options.json = true;
  EXPECT_THAT(Command(bus, options, [](Context& c) { return GetCommand(c), 0; }).out,
              ::testing::StartsWith("{\"category\":\"device\""));
}

TEST(Commands, AForeignDeviceIsNeitherReadNorWrittenUnlessForced) {
  ModelBus bus;
  // Model code 0x41 is not an Ondix-1, so set fails with a device problem, names the code and
  // --force, and sends no word. With force the same set succeeds.
  bus.Add(0x41);
  const Outcome run = Set(bus, "1k");
  EXPECT_EQ(run.status, DeviceProblem);
  EXPECT_THAT(run.err, ::testing::HasSubstr("model code 0x41"));
  EXPECT_THAT(run.err, ::testing::HasSubstr("--force"));
  EXPECT_TRUE(SetWords(bus).empty());
  GlobalOptions forced;
  forced.force = true;
  EXPECT_EQ(Set(bus, "1k", forced).status, Success);
}

// A sweep with no dwell, so the test never waits; start, stop and points are given as text, as on
// the command line.
SweepOptions Sweep(const char* start, const char* stop, const char* points) {
  SweepOptions s;
  s.start = start;
  s.stop = stop;
  s.points = points;
  s.dwell = "0";
  return s;
}

// Set 1k stores word 0xA7C5 (42949), then the packets are cleared so that only the sweep's remain.
// Three points from 1k to 2k give words 0xA7C5, 0xFBA8 and 0x14F8B, each sent as command 1 and
// four bytes lowest first. A last packet puts the stored 0xA7C5 back.
TEST(Commands, ASweepSendsItsPointsThenPutsTheOutputBack) {
  ModelBus bus;
  bus.Add(Model100MHz);
  Set(bus, "1k");
  bus.With(0, [](ModelBus::Device& d) { d.packets.clear(); });
  SweepOptions s = Sweep("1k", "2k", "3");
  s.csv = "-";
  ImmediateWaiter waiter;
  const Outcome run = Command(bus, {}, [&](Context& c) { return SweepCommand(c, s, waiter); });
  EXPECT_EQ(run.status, Success) << run.err;
  EXPECT_EQ(
      SetWords(bus),
      (std::vector<Bytes>{{1, 0xC5, 0xA7, 0, 0}, {1, 0xA8, 0xFB, 0, 0}, {1, 0x8B, 0x4F, 1, 0}, {1, 0xC5, 0xA7, 0, 0}}));
  std::istringstream csv(run.out);
  // With csv set to "-", the rows go to standard output: a header and one line per point.
  std::vector<std::string> lines;
  for (std::string line; std::getline(csv, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "time,point,word,hertz");
  // 2026-12-16T17:52:11.123456Z: ISO 8601 in UTC, to the microsecond.
  EXPECT_EQ(lines[1].size(), 27 + std::string(",1,0x0000A7C5,999.9841714315116405487060546875").size()) << lines[1];
  // A timestamp is 27 characters, with 'T' at index 10 and 'Z' at index 26, and is followed by the
  // point, the word and the exact hertz.
  EXPECT_EQ(lines[1].substr(10, 1) + lines[1].substr(26, 1), "TZ") << lines[1];
  EXPECT_THAT(lines[1], ::testing::EndsWith(",1,0x0000A7C5,999.9841714315116405487060546875"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(",2,0x0000FBA8,"));
  EXPECT_THAT(lines[3], ::testing::HasSubstr(",3,0x00014F8B,"));
}

// The hook runs before each exchange. Once two set words have gone out, it makes the next exchange
// fail, and failed keeps that to once. The sweep must still end on the stored word 0xA7C5 and
// report the silence as a device problem.
TEST(Commands, ASweepThatFailsStillPutsTheOutputBackAndSaysWhy) {
  ModelBus bus;
  bus.Add(Model100MHz);
  Set(bus, "1k");
  ImmediateWaiter waiter;
  bool failed = false;
  const Outcome run = Command(bus, {}, [&](Context& c) {
    // The second point finds the generator silent once.
    bus.BeforeExchange([&] {
      if (!failed && SetWords(bus).size() == 2) bus.FailNext(1), failed = true;
    });
    return SweepCommand(c, Sweep("1k", "2k", "5"), waiter);
  });
  // The hook captures locals by reference, so it is removed before they go.
  bus.BeforeExchange(nullptr);
  EXPECT_EQ(run.status, DeviceProblem);
  EXPECT_THAT(run.err, ::testing::HasSubstr("did not answer"));
  EXPECT_EQ(SetWords(bus).back(), (Bytes{1, 0xC5, 0xA7, 0, 0})) << "back at the stored word";
}

TEST(Commands, AnInterruptedSweepSaysSoInItsStatus) {
  ModelBus bus;
  bus.Add(Model100MHz);
  // The third wait is interrupted with signal 2; with forever set, the sweep would otherwise not
  // end. After two points the status encodes signal 2, and the output goes back to word 0, which a
  // fresh model holds stored.
  ImmediateWaiter waiter(2);
  SweepOptions s = Sweep("1k", "2k", "5");
  s.forever = true;
  const Outcome run = Command(bus, {}, [&](Context& c) { return SweepCommand(c, s, waiter); });
  EXPECT_EQ(run.status, InterruptedStatus(2));
  EXPECT_THAT(run.out, ::testing::StartsWith("2 points (interrupted)"));
  EXPECT_EQ(SetWords(bus).back(), (Bytes{1, 0, 0, 0, 0}));
}

// Each bad value is a usage problem, caught before the generator is opened: a dwell of nan, below
// zero or of hours; a count that is negative, overflowing, fractional or above a billion; or zero
// points. So the bus sees no packet at all.
TEST(Commands, SweepValuesAreCheckedBeforeTheGeneratorIsOpened) {
  ModelBus bus;
  bus.Add(Model100MHz);
  ImmediateWaiter waiter;
  const std::pair<std::string, std::string> refused[] = {
      {"--dwell", "nan"},   {"--dwell", "-1ms"}, {"--dwell", "2h"},         {"--count", "-1"},
      {"--count", "1e400"}, {"--count", "2.5"},  {"--count", "1000000001"}, {"--points", "0"}};
  for (const auto& [option, value] : refused) {
    SweepOptions s = Sweep("1k", "2k", "5");
    if (option == "--dwell") s.dwell = value;
    if (option == "--count") s.count = value;
    if (option == "--points") s.points = value;
    const Outcome run = Command(bus, {}, [&](Context& c) { return SweepCommand(c, s, waiter); });
    EXPECT_EQ(run.status, UsageProblem) << option << " " << value;
  }
  EXPECT_TRUE(bus.Packets().empty());
}

#ifdef _WIN32
// Windows ends a process once the handler of a console close returns: it must not return before
// the sweep has put the output back. Wine may send no real close event; the handler is called.
TEST(Commands, AConsoleCloseReturnsOnlyOnceTheOutputIsBack) {
  ModelBus bus;
  bus.Add(Model100MHz);
  SweepOptions s = Sweep("1k", "2k", "5");
  s.forever = true;
  s.dwell = "5ms";
  Interrupt interrupt;
  Outcome outcome{};
  // The sweep runs on its own thread with the real Interrupt and a 5 ms dwell. Once three set
  // words are out, the close handler is called directly on this thread, and the last word must
  // already be 0 when it returns.
  std::thread sweep([&] { outcome = Command(bus, {}, [&](Context& c) { return SweepCommand(c, s, interrupt); }); });
  while (SetWords(bus).size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ConsoleControl(CTRL_CLOSE_EVENT);
  const auto words = SetWords(bus);
  EXPECT_EQ(words.back(), (Bytes{1, 0, 0, 0, 0})) << "when the handler returns, the output is back";
  sweep.join();
  EXPECT_EQ(outcome.status, InterruptedStatus(1));
}
#endif

// The file is replaced whole, on Windows too, where a rename does not replace by itself.
TEST(CalibrationFile, WrittenInPlaceOfTheOldAndFoundWhereTheUserKeepsIt) {
  namespace fs = std::filesystem;
  // A folder named by the run's random seed, cleared first so an earlier run leaves nothing in it.
  const fs::path dir = fs::temp_directory_path() /
                       ("ondix1-calibration-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(dir);
  const fs::path file = dir / "etc" / "calibration.conf";
  // A missing file gives an empty table, not an error.
  EXPECT_TRUE(LoadCalibrations(file).Empty()) << "no file: no corrections";
  domain::CalibrationTable table;
  table.Set("serial SN-7", 12500000);
  // The first save must make the missing etc folder. The second replaces the whole file, so SN-7
  // reads -1 and path 1-2 reads 3.
  SaveCalibrations(file, table);
  table.Set("serial SN-7", -1);
  table.Set("path 1-2", 3);
  SaveCalibrations(file, table);
  const auto read = LoadCalibrations(file);
  EXPECT_EQ(read.Find("serial SN-7"), -1);
  EXPECT_EQ(read.Find("path 1-2"), 3);
  // Only the file remains in its folder, so the replacement leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside it";
  // A path below a regular file cannot be written, and that is a usage error.
  EXPECT_EQ(testing::CategoryThrown([&] { SaveCalibrations(file / "below-a-file", table); }), ErrorCategory::Usage);

#ifdef _WIN32
  // On Windows the file lies under APPDATA, in ondix1/calibration.conf.
  _putenv_s("APPDATA", dir.string().c_str());
  EXPECT_EQ(CalibrationPath(std::nullopt), dir / "ondix1" / "calibration.conf");
#else
  // Put back at the end, for the tests after this one in the same process.
  const auto kept = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto config = kept("XDG_CONFIG_HOME"), home = kept("HOME");
  // An absolute XDG_CONFIG_HOME holds the ondix1 folder; a relative one falls back to
  // HOME/.config. setenv changes the whole process, hence the restore below.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(CalibrationPath(std::nullopt), dir / "ondix1" / "calibration.conf");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(CalibrationPath(std::nullopt), fs::path("/home/someone/.config/ondix1/calibration.conf"))
      << "a relative one is ignored";
  for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", config}, std::pair{"HOME", home}})
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
#endif
  // A path given explicitly is used as it is, with no folder from the environment.
  EXPECT_EQ(CalibrationPath("chosen.conf"), fs::path("chosen.conf"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ondix::cli

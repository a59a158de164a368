// SCPI sessions on the instrument, over generators on a stand-in bus: the one engine every
// transport feeds, without a socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "model_bus.h"
#include "net/limits.h"
#include "protocol/exact_frequency.h"
#include "scpi/device_worker.h"
#include "scpi/session.h"

namespace ondix::scpi {
namespace {

using testing::ModelBus;
using namespace std::chrono_literals;

struct Bench {
  // The generator is added to the bus before the Instrument is built and started on it.
  explicit Bench(ModelCode code = Model100MHz, const domain::CalibrationTable* calibrations = nullptr) {
    bus.Add(code);
    instrument = std::make_unique<Instrument>(io, bus, "", device::Timeouts{}, log);
    instrument->UseCalibrations(calibrations);
    instrument->Start();
  }
  // Shutdown runs while io, bus and log still exist; as members declared before instrument, they
  // are destroyed after it.
  ~Bench() { instrument->Shutdown(); }

  // Runs the loop until `done` holds, for at most two seconds.
  template <typename F>
  bool RunUntil(F&& done) {
    // The context is run in 1 ms slices so that done is checked between them; two seconds is the
    // most any test waits for one condition.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the context stopped once it runs out of work, and a stopped context returns
      // at once until it is restarted.
      io.restart();
      io.run_for(1ms);
    }
    // Checked once more, so a condition met in the last slice still counts as success.
    return done();
  }

  asio::io_context io;
  ModelBus bus;
  net::ServerLog log{false};
  // Built in the constructor body, after the bus holds its generator.
  std::unique_ptr<Instrument> instrument;
};

// A session on the bench's instrument that stores every reply in answers. Ask waits for one more
// reply, Tell waits until the session is idle, and Codes empties the error queue.
struct Client {
  explicit Client(Bench& bench)
      : bench(bench), session(*bench.instrument, bench.log, "test", "1.0.0", [this](std::string r) {
          // Drops the final character of each reply, so answers hold replies without their line
          // end.
          r.pop_back();  // the line end
          answers.push_back(std::move(r));
        }) {}

  std::string Ask(const std::string& message) {
    const std::size_t before = answers.size();
    session.Message(message);
    // After two seconds with no new reply, this returns the text "(no answer)" rather than a stale
    // reply.
    if (!bench.RunUntil([&] { return answers.size() > before; })) return "(no answer)";
    return answers.back();
  }
  void Tell(const std::string& message) {
    session.Message(message);
    // Used for messages with no query, where no reply would ever arrive.
    bench.RunUntil([&] { return session.Idle(); });
  }
  std::vector<int> Codes() {
    std::vector<int> codes;
    // Reads SYST:ERR? until an entry starts with "0,". std::stoi reads only the leading signed
    // number, so an entry "-109,..." gives -109.
    for (std::string e = Ask("SYST:ERR?"); !e.starts_with("0,"); e = Ask("SYST:ERR?")) {
      // Without this break, an unanswered query would loop for ever.
      if (e == "(no answer)") {
        ADD_FAILURE() << "SYST:ERR? was not answered";
        break;
      }
      codes.push_back(std::stoi(e));
    }
    return codes;
  }

  Bench& bench;
  std::vector<std::string> answers;
  // Declared after answers, because the session's reply callback pushes into answers.
  Session session;
};

// The FREQ? text expected for a word at clock index 0 with no correction.
std::string Output(std::uint32_t word) { return ExactOutputText(word, StepSizeOf(0)); }

// Every form of every row takes the number of parameters its syntax column says, and no other:
// one too few is -109 and one too many -108, before its handler runs.
TEST(ScpiSession, EveryCommandTakesTheParametersItsRowSays) {
  Bench bench;
  Client client(bench);
  for (const CommandRow& row : CommandTable()) {
    std::string header;
    // Only the levels that are not optional go into the header. Levels are joined with ':' except
    // after a header that starts with '*', so common commands stay as one word.
    for (const PatternLevel& level : ParsePattern(row.pattern))
      if (!level.optional) header += (header.empty() || header[0] == '*' ? "" : ":") + level.forms.front();
    for (const bool query : {false, true}) {
      if ((query ? row.query : row.set) == nullptr) continue;
      const Arity arity = ArityOf(query ? row.queryParameters : row.parameters);
      const std::string form = header + (query ? "?" : "");
      // Only forms that need a parameter are sent bare, and they must raise -109 alone.
      if (arity.least > 0) {
        client.Tell(form);
        EXPECT_EQ(client.Codes(), std::vector<int>{-109}) << form;
      }
      // A form taking no parameter gets one ("MIN"), and a form taking at most one gets two
      // ("MIN,MIN"). Forms that take two or more are not tried.
      if (arity.most < 2) {
        const std::string more = form + " " + (arity.most == 0 ? "MIN" : "MIN,MIN");
        client.Tell(more);
        EXPECT_EQ(client.Codes(), std::vector<int>{-108}) << more;
      }
    }
  }
}

// The same hostile numbers as the command line's, each refused with SCPI's own code for it.
TEST(ScpiSession, HostileNumbersGetTheRightErrorAndTheSessionGoesOn) {
  Bench bench;
  Client c(bench);
  const std::pair<std::string, int> cases[] = {
      {"*ESE 1e400", ExponentTooLarge},
      {"SWE:DWEL 1e-400", ExponentTooLarge},
      {"*SRE 5e-324", ExponentTooLarge},
      {"FREQ 1e" + std::string(400, '9'), ExponentTooLarge},
      {"FREQ " + std::string(10000, '1'), TooManyDigits},
      {"*ESE 1e38", DataOutOfRange},
      {"FREQ nan", IllegalParameterValue},
      {"FREQ inf", IllegalParameterValue},
      {"FREQ -0.5", DataOutOfRange},
      {"FREQ 0x10", SyntaxError},
      {"FREQ 1,5", ParameterNotAllowed},
      {"FREQ \xd9\xa1\xd9\xa0", InvalidCharacter},
      {"SWE:POIN 1e9", DataOutOfRange},
      {"SWE:COUN -1", DataOutOfRange},
  };
  // Each message must leave exactly one error. Codes empties the queue, so each case starts with
  // no earlier error.
  for (const auto& [message, code] : cases) {
    c.Tell(message);
    // Cut to 30 characters so the 10000-digit cases do not flood the failure output.
    EXPECT_EQ(c.Codes(), std::vector<int>{code}) << message.substr(0, 30);
  }
  c.Tell("FREQ -0");
  EXPECT_EQ(c.Codes(), std::vector<int>{}) << "minus zero is zero";
  // The session still answers after every refusal.
  EXPECT_THAT(c.Ask("*IDN?"), ::testing::StartsWith("Ondix,Ondix-1,"));
}

TEST(ScpiSession, AFaultOfTheProgramIsMinus300AndTheNextMessageIsServed) {
  Bench bench;
  Client c(bench);
  // Every exchange now throws before it reaches the bus.
  bench.bus.BeforeExchange([] { throw std::logic_error("a test's fault"); });
  c.Tell("FREQ 1000");
  const std::string error = c.Ask("SYST:ERR?");
  EXPECT_THAT(error, ::testing::StartsWith("-300,\"Device-specific error;"));
  EXPECT_THAT(error, ::testing::HasSubstr("a test's fault"));
  bench.bus.BeforeExchange(nullptr);
  // With the hook removed the same session sets and reads back 2000 Hz.
  EXPECT_EQ(c.Ask("FREQ 2000;FREQ?"), Output(WordFromHertz(2000, 0)));
}

TEST(ScpiSession, AQueryThatNeedsNoExchangeIsAnsweredWhileAnotherSessionsSetIsOnTheBus) {
  Bench bench;
  Client setter(bench), reader(bench);
  // Gives the instrument a known frequency, 500 Hz, before the bus is blocked.
  EXPECT_EQ(setter.Ask("FREQ 500;FREQ?"), Output(WordFromHertz(500, 0)));

  std::mutex mutex;
  std::condition_variable released;
  bool hold = true;
  std::atomic<bool> held{false};
  // The test thread keeps running io while this hook blocks, so the hook must run on another
  // thread; that is why held is atomic and hold is guarded by mutex.
  bench.bus.BeforeExchange([&] {
    std::unique_lock lock(mutex);
    held = true;
    released.wait(lock, [&] { return !hold; });
  });
  // Sent without running io; RunUntil below does that until the blocked exchange has started.
  setter.session.Message("FREQ 1000");
  ASSERT_TRUE(bench.RunUntil([&] { return held.load(); }));
  // The reader gets the 500 Hz it last knew, without waiting for the exchange on the bus.
  EXPECT_EQ(reader.Ask("FREQ?"), Output(WordFromHertz(500, 0))) << "answered while the bus is busy";
  {
    // hold is changed under the mutex so the waiting hook cannot miss the notify.
    std::lock_guard lock(mutex);
    hold = false;
  }
  released.notify_all();
  bench.RunUntil([&] { return setter.session.Idle(); });
  bench.bus.BeforeExchange(nullptr);
  // Once the set has finished, the reader sees its 1000 Hz.
  EXPECT_EQ(reader.Ask("FREQ?"), Output(WordFromHertz(1000, 0)));
}

TEST(ScpiSession, ASweepSendsItsPointsOnATimerAndOpcAnswersWhenItEnds) {
  Bench bench;
  Client c(bench);
  // *OPC? is answered only after the sweep's last point has gone out.
  const std::string answer = c.Ask("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 1MS;:INIT;*OPC?");
  EXPECT_EQ(answer, "1");
  std::vector<std::vector<std::uint8_t>> words;
  // Only SetWord packets are kept: three points, then a fourth that sets the output back to the
  // stored word.
  for (const auto& p : bench.bus.Packets())
    if (p[0] == CmdSetWord) words.push_back(p);
  EXPECT_EQ(words, (std::vector<std::vector<std::uint8_t>>{
                       {1, 0xC5, 0xA7, 0, 0}, {1, 0xA8, 0xFB, 0, 0}, {1, 0x8B, 0x4F, 1, 0}, {1, 0, 0, 0, 0}}));
  for (const auto& p : bench.bus.Packets()) EXPECT_NE(p[0], CmdWriteReg) << "a sweep never writes the registers";
  EXPECT_EQ(c.Codes(), std::vector<int>{});
}

TEST(ScpiSession, OutputOffSendsTheWordZeroAndOnSendsThePresentFrequencyAgain) {
  Bench bench;
  Client c(bench);
  const auto sets = [&] {
    std::vector<std::uint32_t> words;
    for (const auto& p : bench.bus.Packets())
      if (p[0] == CmdSetWord) words.push_back(p[1] | p[2] << 8 | p[3] << 16 | static_cast<std::uint32_t>(p[4]) << 24);
    return words;
  };
  // FREQ 1000 sends its word, then OUTP OFF sends the word 0.
  EXPECT_EQ(c.Ask("FREQ 1000;OUTP OFF;OUTP?"), "0");
  EXPECT_EQ(bench.bus.Word(), 0u) << "no oscillation";
  EXPECT_EQ(c.Ask("FREQ 2000;*OPC?"), "1");
  // 42949 is floor(1000 x 2^28 / 6249999), the word for 1000 Hz at 100 MHz; the later set to 2000
  // Hz adds no packet.
  EXPECT_EQ(sets(), (std::vector<std::uint32_t>{42949, 0})) << "a set while OFF is kept, not sent";
  // 85899 is floor(2000 x 2^28 / 6249999).
  EXPECT_EQ(c.Ask("FREQ?"), ExactOutputText(85899, StepSizeOf(0))) << "the present frequency, not the word 0";
  c.Tell("FREQ:MODE SWE;:INIT");
  EXPECT_EQ(c.Codes(), std::vector<int>{SettingsConflict}) << "no sweep while the output is OFF";
  EXPECT_EQ(c.Ask("OUTP ON;OUTP?"), "1");
  // Turning the output on sends the word kept while it was off.
  EXPECT_EQ(bench.bus.Word(), 85899u) << "ON sends the present frequency";
  c.Tell("OUTP 0");
  // *RST after OUTP 0 turns the output on again, and the bus then holds the same word as before.
  EXPECT_EQ(c.Ask("*RST;OUTP?"), "1") << "*RST leaves the output ON";
  EXPECT_EQ(bench.bus.Word(), 85899u);
  EXPECT_EQ(c.Codes(), std::vector<int>{});
}

TEST(ScpiSession, TheClockCorrectionConvertsEveryFrequencyAndSendsNothingItself) {
  domain::CalibrationTable table;
  // The table's 12500000 reads back as +12.5. With -3.25 and -3250000 below, the unit is a
  // millionth of a ppm.
  table.Set("path 1-1", 12500000);
  Bench bench(Model100MHz, &table);
  // Without this policy the correction cannot be set at all (see the next test).
  bench.instrument->UseCorrectionPolicy(Instrument::CorrectionPolicy::Anyone);
  Client c(bench);
  const auto sets = [&] {
    const auto packets = bench.bus.Packets();
    return std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p[0] == CmdSetWord; });
  };
  EXPECT_EQ(c.Ask("ROSC:CORR?"), "+12.5") << "from the table, by the generator's path";
  EXPECT_EQ(c.Ask("FREQ 10000000;*OPC?"), "1");
  // 10^7 / (6249999 / 2^28 x 1.0000125), floored, worked out apart.
  EXPECT_EQ(bench.bus.Word(), 429491429u);
  // The exact decimal value of that word at the corrected step.
  EXPECT_EQ(c.Ask("FREQ?"), "9999999.98424609371325932443141937255859375");
  EXPECT_EQ(c.Ask("FREQ? MAX"), "50000616");
  // Counts SetWord packets before the correction, to show that it adds none.
  const auto before = sets();
  EXPECT_EQ(c.Ask("SOUR:ROSC:INT:CORR -3.25 PPM;:ROSC:CORR?"), "-3.25");
  EXPECT_EQ(sets(), before) << "a correction sends nothing";
  // The same word gives a new frequency text once the step includes -3.25 ppm.
  EXPECT_EQ(c.Ask("FREQ?"), ExactOutputText(429491429u, StepSizeOf(0, -3250000))) << "what the word gives now";
  EXPECT_EQ(c.Ask("*RST;ROSC:CORR?"), "-3.25") << "*RST keeps it";
  // *LRN? output holds no ROSC command.
  EXPECT_EQ(c.Ask("*LRN?").find("ROSC"), std::string::npos);
  // 0.00000049 ppm is 0.49 of the 1e-6 ppm unit, so it rounds to 0.
  EXPECT_EQ(c.Ask("ROSC:CORR 0.00000049;:ROSC:CORR?"), "0") << "finer than its resolution: rounded";
  c.Tell("ROSC:CORR 1000.5;:ROSC:CORR 12 HZ");
  // 1000.5 is beyond the +1000 maximum shown below; a value in HZ is refused by its suffix.
  EXPECT_EQ(c.Codes(), (std::vector<int>{DataOutOfRange, InvalidSuffix}));
  EXPECT_EQ(c.Ask("ROSC:CORR? MIN;:ROSC:CORR? MAX;:ROSC:CORR MAX;:ROSC:CORR?"), "-1000;+1000;+1000");
  // A sweep with a 1 s dwell is still running when the correction arrives.
  c.Tell("FREQ:MODE SWE;:SWE:DWEL 1;:INIT;:ROSC:CORR 1");
  EXPECT_EQ(c.Codes(), std::vector<int>{SettingsConflict}) << "not while a sweep runs";
}

TEST(ScpiSession, ACorrectionIsSetOnlyWhereAllowedAndThenByTheLocksHolder) {
  Bench bench;
  Client holder(bench), other(bench);
  holder.Tell("ROSC:CORR 5");
  // With the default policy even a session that asks first is refused.
  EXPECT_EQ(holder.Codes(), std::vector<int>{CommandProtected}) << "a server's default";
  EXPECT_EQ(other.Ask("ROSC:CORR?"), "0") << "the query is open to all";
  bench.instrument->UseCorrectionPolicy(Instrument::CorrectionPolicy::LockHolder);
  holder.Tell("ROSC:CORR 5");
  EXPECT_EQ(holder.Codes(), std::vector<int>{CommandProtected}) << "not without the lock";
  // Taken directly on the instrument's lock, in the name of the holder's session.
  ASSERT_TRUE(bench.instrument->Lock().Take(holder.session.LockOwner(), "holder"));
  EXPECT_EQ(holder.Ask("ROSC:CORR 5;:ROSC:CORR?"), "+5");
  EXPECT_EQ(holder.Codes(), std::vector<int>{});
  bench.instrument->Lock().Release(holder.session.LockOwner());
  // The correction belongs to the instrument, not to the session that set it.
  EXPECT_EQ(other.Ask("ROSC:CORR?"), "+5") << "for every client of the generator";
}

TEST(ScpiSession, AListRunsItsPointsWithTheirDwellsAndABadPointIsRefusedWhole) {
  Bench bench;
  Client c(bench);
  // DWEL after ';' resolves under LIST, following SCPI's rule for headers that follow in the same
  // message.
  c.Tell("LIST:FREQ 1KHZ,3000,2KHZ;DWEL 1MS,2MS,1MS");
  EXPECT_EQ(c.Ask("LIST:FREQ?"), "1000,3000,2000");
  EXPECT_EQ(c.Ask("LIST:FREQ:POIN?;:LIST:DWEL:POIN?"), "3;3");
  // The second point is refused, and so is the whole list.
  c.Tell("LIST:FREQ 1000,60MHZ,2000");
  const std::string error = c.Ask("SYST:ERR?");
  EXPECT_THAT(error, ::testing::StartsWith("-222,")) << error;
  // Points are counted from 1 in the message.
  EXPECT_THAT(error, ::testing::HasSubstr("point 2: '60MHZ'")) << error;
  EXPECT_EQ(c.Ask("LIST:FREQ?"), "1000,3000,2000") << "nothing of the bad list is kept";
  // Captured in LIST mode so that replaying it restores the mode too.
  const std::string learned = c.Ask("FREQ:MODE LIST;*LRN?");
  EXPECT_EQ(c.Ask("FREQ:MODE LIST;:INIT;*OPC?"), "1");
  std::vector<std::vector<std::uint8_t>> words;
  for (const auto& p : bench.bus.Packets())
    if (p[0] == CmdSetWord) words.push_back(p);
  // The second packet differs from the sweep test's, because this list's second point is 3000 Hz.
  EXPECT_EQ(words, (std::vector<std::vector<std::uint8_t>>{
                       {1, 0xC5, 0xA7, 0, 0}, {1, 0x51, 0xF7, 1, 0}, {1, 0x8B, 0x4F, 1, 0}, {1, 0, 0, 0, 0}}))
      << "the points in order, then the stored word";
  // *LRN? sent back restores the list.
  c.Tell("*RST;LIST:FREQ 5000");
  c.Tell(learned);
  EXPECT_EQ(c.Ask("LIST:FREQ?;DWEL?;:FREQ:MODE?"), "1000,3000,2000;0.001,0.002,0.001;LIST");
  // The dwell count is checked when INIT starts the list, not when DWEL is set.
  c.Tell("LIST:DWEL 1MS,1MS;:INIT");
  EXPECT_EQ(c.Codes(), std::vector<int>{SettingsConflict}) << "two dwells for three points";
}

TEST(ScpiSession, ATimerStartsEachPassOnItsPeriodAndNeverEarly) {
  Bench bench;
  Client c(bench);
  EXPECT_EQ(c.Ask("TRIG:SOUR TIM;TIM 30MS;:FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 2;DWEL 1MS;COUN 3;:INIT;*OPC?"),
            "1");
  const auto points = bench.instrument->SweepPoints(0);
  // Two points in each of three passes, then the stored word.
  ASSERT_EQ(points.size(), 7u) << "six points, then the stored word";
  // points[2 x pass] is the first point of each pass, and each pass starts no earlier than pass x
  // 30 ms.
  for (std::size_t pass = 0; pass < 3; ++pass) EXPECT_GE(points[2 * pass].at, pass * 30ms) << "pass " << pass;
  EXPECT_EQ(c.Codes(), std::vector<int>{});
}

TEST(ScpiSession, APointTriggerStepsTheListOnePointPerTrigger) {
  Bench bench;
  Client c(bench);
  const auto sets = [&] {
    std::size_t n = 0;
    // The bool adds 1 for each SetWord packet.
    for (const auto& p : bench.bus.Packets()) n += p[0] == CmdSetWord;
    return n;
  };
  // DWEL 0 and a BUS trigger source mean each point waits for *TRG.
  c.Tell("LIST:FREQ 1KHZ,2KHZ,3KHZ;DWEL 0;TRIG:SOUR BUS;:FREQ:MODE LIST;:INIT");
  EXPECT_EQ(c.Ask("STAT:OPER:COND?"), "40") << "sweeping, and waiting for a trigger";
  EXPECT_EQ(sets(), 0u);
  for (std::size_t n = 1; n <= 3; ++n) {
    // A trigger while the point before is still on its way is ignored, as on a real instrument:
    // each comes once the list waits for it again.
    ASSERT_TRUE(bench.RunUntil([&] { return bench.instrument->WaitsForTrigger(); })) << "point " << n;
    c.Tell("*TRG");
    ASSERT_TRUE(bench.RunUntil([&] { return sets() == n; })) << "point " << n;
  }
  ASSERT_TRUE(bench.RunUntil([&] { return bench.instrument->WaitsForTrigger(); }));
  EXPECT_EQ(c.Ask("STAT:OPER:COND?"), "40") << "the last point held until the next trigger";
  // One more trigger after the last point ends the list.
  EXPECT_EQ(c.Ask("TRIG;*OPC?"), "1");
  EXPECT_EQ(sets(), 4u) << "and then the output back at the stored word";
  c.Tell("INIT;*TRG;ABOR");
  // ABOR in the same message as INIT and *TRG ends the list, so *OPC? answers and the condition
  // register reads 0.
  EXPECT_EQ(c.Ask("*OPC?;STAT:OPER:COND?"), "1;0") << "ABORt ends a stepped list";
  EXPECT_EQ(c.Codes(), std::vector<int>{});
}

TEST(ScpiSession, AnAbortWhileTheSweepIsStartingMeansNoSweep) {
  Bench bench;
  Client starter(bench), aborter(bench);
  // Queued without running io, so the ABOR below is queued before the sweep can begin.
  starter.session.Message(
      "FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 1MS;:INIT");  // reads the stored word first
  aborter.session.Message("ABOR");
  bench.RunUntil([&] { return starter.session.Idle(); });
  // The condition never holds, so this always runs the full two seconds, time enough for a late
  // sweep to show up.
  bench.RunUntil([] { return false; });  // a while, for a sweep that should not come
  EXPECT_FALSE(bench.instrument->Busy());
  for (const auto& p : bench.bus.Packets()) EXPECT_NE(p[0], CmdSetWord) << "no point was sent";
}

// ABORt ends the sweep only once the output is back: the rest of its message finds no sweep.
TEST(ScpiSession, WhatFollowsAnAbortFindsTheSweepEnded) {
  Bench bench;
  Client c(bench);
  const auto setWords = [&] {
    std::size_t n = 0;
    for (const auto& p : bench.bus.Packets()) n += p[0] == CmdSetWord;
    return n;
  };
  // A 10 s dwell holds the sweep on its first point.
  c.session.Message("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 10S;:INIT");
  ASSERT_TRUE(bench.RunUntil([&] { return setWords() == 1; }));
  // The INIT in this message is accepted because ABOR has already ended the first sweep.
  EXPECT_EQ(c.Ask("ABOR;:SWE:DWEL 1MS;:INIT;*OPC?"), "1");
  EXPECT_EQ(c.Codes(), std::vector<int>{});
  EXPECT_EQ(setWords(), 2u + 4u) << "the first point and the way back, then a whole sweep";
  c.session.Message("INIT:CONT ON");
  // Continuous mode keeps passing; more than 8 packets means a further pass has begun.
  ASSERT_TRUE(bench.RunUntil([&] { return setWords() > 8; }));
  // *RST ends the continuous sweep and sets the dwell back to 0.1 s.
  EXPECT_EQ(c.Ask("*RST;:SWE:DWEL?"), "0.1") << "reset once the sweep has ended";
  EXPECT_FALSE(bench.instrument->Busy());
  EXPECT_EQ(c.Codes(), std::vector<int>{});
}

// A sweep's point may wait for the exchange on the bus, but not for the rest of another
// session's long job.
TEST(DeviceWorker, AnUrgentJobGoesBetweenTheExchangesOfALongOne) {
  ModelBus bus;
  bus.Add(Model100MHz);
  // Opened directly on the bus, without an Instrument.
  auto generator = device::Generator::Open(bus, "");
  DeviceWorker worker;
  // Before each exchange the generator runs any urgent job that is waiting.
  generator->BeforeEachExchange([&] { worker.RunUrgentNow(); });
  // Clears the packets of the open, so only the test's exchanges are counted.
  bus.With(0, [](ModelBus::Device& d) { d.packets.clear(); });
  int exchanges = 0;
  bus.BeforeExchange([&] {
    // The urgent SetWord is queued during the fifth exchange of the long job.
    if (++exchanges == 5) worker.SubmitUrgent([&] { generator->SetWord(0x1234); });
  });
  worker.RunAndWait([&] {
    for (int i = 0; i < 5; ++i) generator->ReadStoredWord();  // twenty exchanges
  });
  const auto packets = bus.Packets();
  // Twenty reads plus the one urgent SetWord.
  ASSERT_EQ(packets.size(), 21u);
  // Index 5 means the urgent job ran right after the fifth packet, ahead of the sixth read.
  EXPECT_EQ(packets[5], (std::vector<std::uint8_t>{CmdSetWord, 0x34, 0x12, 0, 0}))
      << "right after the exchange that was on the bus when it came";
}

// A wait for a job that is dropped before it runs ends, rather than waiting for ever.
TEST(DeviceWorker, AWaitForADroppedJobEnds) {
  DeviceWorker worker;
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false, release = false;
  // This job holds the worker until release is set, so the next job has to wait in the queue.
  worker.Submit([&] {
    std::unique_lock lock(mutex);
    busy = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    // Waits until the blocking job is running, so the worker is certainly busy.
    changed.wait(lock, [&] { return busy; });
  }
  std::atomic<bool> ran{false}, returned{false};
  std::thread waiter([&] {
    // RunAndWait must return even though its job is dropped.
    worker.RunAndWait([&] { ran = true; });
    returned = true;
  });
  // Dropped once it waits behind the busy job: the waiter's job is the only one queued.
  while (!returned) {
    // Repeated, because the waiter's job may not be queued yet when DropPending is first called.
    worker.DropPending();
    std::this_thread::yield();
  }
  waiter.join();
  {
    // Released only after the join, then notified so the blocked job can finish before worker is
    // destroyed.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The dropped job never ran.
  EXPECT_FALSE(ran);
}

// *OPC? says that nothing is pending any more: a sweep the unplug ended is over too, and its
// error is in the queue.
TEST(ScpiSession, ASweepEndedByALostGeneratorCompletesWithItsError) {
  Bench bench;
  Client c(bench);
  // COUN INF makes the sweep endless, so only the unplug can end it.
  c.Tell("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 5MS;COUN INF;:INIT");
  // Sent without waiting; its answer may come only when the sweep ends.
  c.session.Message("*OPC?");
  bench.RunUntil([&] { return bench.bus.Packets().size() > 10; });
  bench.bus.Unplug();
  ASSERT_TRUE(bench.RunUntil([&] { return !bench.instrument->Sweeping(); }));
  bench.RunUntil([&] { return c.session.Idle(); });
  // *OPC? was answered once, with "1", even though the sweep did not finish normally.
  EXPECT_EQ(c.answers, std::vector<std::string>{"1"});
  EXPECT_EQ(c.Codes(), std::vector<int>{HardwareMissing});
}

// The one message input every transport feeds: its framing, its limit, and its back-pressure.
TEST(ScpiSessionInput, FramesMessagesHoweverTheBytesAreSplit) {
  struct Case {
    std::vector<std::string> chunks;
    bool end;  // a transport's END after the last chunk
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {{"*IDN?\n"}, false, {"Ondix,Ondix-1,0,1.0.0"}},
      {{"*ID", "N?\r", "\n"}, false, {"Ondix,Ondix-1,0,1.0.0"}},  // CR LF, split anywhere
      {{"SYST:ERR?\nSYST:ERR?\n"}, false, {"0,\"No error\"", "0,\"No error\""}},
      {{"SYST:ERR?"}, true, {"0,\"No error\""}},  // END ends a message too
      {{"SYST:ERR?"}, false, {}},                 // nor END nor line feed
  };
  for (const Case& c : cases) {
    // A new bench and client for each case, so no partial input carries over into the next.
    Bench bench;
    Client client(bench);
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      client.session.Input(c.chunks[i], c.end && i + 1 == c.chunks.size());
    // With no expected answer, this returns as soon as the session is idle.
    bench.RunUntil([&] { return client.answers.size() >= c.answers.size() && client.session.Idle(); });
    EXPECT_EQ(client.answers, c.answers) << c.chunks.front();
  }
}

TEST(ScpiSessionInput, AMessageOverTheLimitIsRefusedToItsEndAndTheNextIsTaken) {
  Bench bench;
  Client c(bench);
  // Exactly the limit is a message; one byte more is not, even when it comes in pieces.
  c.session.Input(std::string(MaxMessageBytes - 9, ' ') + "SYST:ERR?\n");
  ASSERT_TRUE(bench.RunUntil([&] { return c.answers.size() == 1; }));
  EXPECT_EQ(c.answers[0], "0,\"No error\"");
  // Already over the limit, with no line end yet.
  c.session.Input("FREQ 1" + std::string(MaxMessageBytes, '0'));
  // The line feed ends the oversized message; *IDN? after it is served normally.
  c.session.Input(std::string(100, '0') + "\n*IDN?\n");
  ASSERT_TRUE(bench.RunUntil([&] { return c.answers.size() == 2; }));
  EXPECT_THAT(c.answers[1], ::testing::StartsWith("Ondix,"));
  // The whole oversized message raises InputBufferOverrun once.
  EXPECT_EQ(c.Codes(), std::vector<int>{InputBufferOverrun});
}

TEST(ScpiSessionInput, PipelinedMessagesBehindAWaitAreHeldNotRefused) {
  Bench bench;
  Client c(bench);
  bool ready = false;
  c.session.WhenReady([&] { ready = true; });
  std::string burst;
  // 100 messages, each waiting on *OPC?, sent in one piece.
  for (int n = 0; n < 100; ++n) burst += "FREQ " + std::to_string(1000 + n) + ";*OPC?\n";
  c.session.Input(burst);
  // Right after the burst the session asks for no more input.
  EXPECT_FALSE(c.session.WantsInput()) << "the transport is told to stop reading";
  ASSERT_TRUE(bench.RunUntil([&] { return c.answers.size() == 100; }));
  EXPECT_TRUE(ready) << "and to read again once there is room";
  EXPECT_TRUE(c.session.WantsInput());
  EXPECT_EQ(c.Codes(), std::vector<int>{});
  // The last one is on the generator: the word below 1099 Hz at 100 MHz (step 6249999/2^28 Hz).
  EXPECT_EQ(bench.bus.Word(0), (1099ull << 28) / 6249999);
}

TEST(ScpiSessionInput, AnotherClientsLockHoldsTheMessagesUntilItIsReleased) {
  Bench bench;
  Client holder(bench), other(bench);
  ASSERT_TRUE(bench.instrument->Lock().Take(holder.session.LockOwner(), "the holder"));
  other.session.Input("FREQ 2000;*OPC?\n");
  // The holder's set goes through the generator and back, with the other's message held.
  EXPECT_EQ(holder.Ask("FREQ 3000;*OPC?"), "1") << "the holder goes on";
  EXPECT_TRUE(other.answers.empty()) << "nothing carried out while another holds the lock";
  EXPECT_EQ(bench.bus.Word(0), (3000ull << 28) / 6249999);
  // Releasing the lock lets the held message run: 2000 Hz replaces 3000 Hz.
  bench.instrument->Lock().Release(holder.session.LockOwner());
  ASSERT_TRUE(bench.RunUntil([&] { return !other.answers.empty(); }));
  EXPECT_EQ(other.answers[0], "1");
  EXPECT_EQ(bench.bus.Word(0), (2000ull << 28) / 6249999);
}

TEST(InstrumentLock, ExclusiveAndSharedFormsAndWaitersThatTakeItInTurn) {
  asio::io_context io;
  InstrumentLock lock(io);
  // The addresses of a, b and c serve as three different owners.
  int a = 0, b = 0, c = 0;
  ASSERT_TRUE(lock.TakeShared(&a, "bench", "a"));
  // A shared lock with the same key ("bench") can be joined.
  EXPECT_TRUE(lock.TakeShared(&b, "bench", "b")) << "the same key joins";
  EXPECT_FALSE(lock.TakeShared(&c, "other", "c")) << "another key waits";
  EXPECT_FALSE(lock.Take(&a, "a")) << "no exclusive lock while another shares it";
  EXPECT_TRUE(lock.FreeFor(&b));
  EXPECT_FALSE(lock.FreeFor(&c));
  EXPECT_EQ(lock.Release(&b), InstrumentLock::Released::Shared);
  // After b lets go, a is the only holder and can make its lock exclusive.
  EXPECT_TRUE(lock.Take(&a, "a")) << "its own shared lock, alone, becomes exclusive";
  EXPECT_EQ(lock.Release(&c), InstrumentLock::Released::Nothing);
  // Two waiters: each release lets the next one in, however many releases it takes.
  std::vector<const int*> order;
  std::vector<InstrumentLock::Outcome> outcomes;
  std::vector<InstrumentLock::Wait> waits;
  // Two waits with a one-hour time-out, queued in the order b, then c.
  for (const int* who : {&b, &c})
    waits.push_back(lock.Acquire(who, "waiter", "10.0.0.1", "", std::chrono::hours(1), [&, who](auto outcome) {
      order.push_back(who);
      outcomes.push_back(outcome);
    }));
  EXPECT_EQ(lock.Waiting(), 2u);
  EXPECT_EQ(lock.Release(&a), InstrumentLock::Released::Exclusive);
  // The grant happens inside Release, before it returns.
  EXPECT_EQ(order, (std::vector<const int*>{&b}));
  EXPECT_FALSE(waits[0].Waiting()) << "granted: gone from the lock at once";
  // Releasing b lets c, the next waiter, in.
  lock.Release(&b);
  EXPECT_EQ(order, (std::vector<const int*>{&b, &c}));
  EXPECT_EQ(outcomes, (std::vector{InstrumentLock::Outcome::Granted, InstrumentLock::Outcome::Granted}));
  EXPECT_EQ(lock.Waiting(), 0u);
  lock.Release(&c);
  EXPECT_FALSE(lock.Held());
}

TEST(InstrumentLock, AWaitEndsAndIsGoneWhenItTimesOutOrItsHandleGoesAndWaitsAreBounded) {
  asio::io_context io;
  InstrumentLock lock(io);
  int holder = 0, client = 0;
  ASSERT_TRUE(lock.Take(&holder, "holder"));
  int told = 0;
  // A client that polls with a short time-out, many times over: nothing is left behind.
  for (int i = 0; i < 1000; ++i) {
    // Each handle is destroyed at the end of its loop pass, and that cancels its wait.
    auto wait = lock.Acquire(&client, "poller", "10.0.0.1", "", std::chrono::milliseconds(1), [&](auto) { ++told; });
    EXPECT_TRUE(wait.Waiting());
  }
  EXPECT_EQ(lock.Waiting(), 0u) << "each handle that went took its wait with it";
  EXPECT_EQ(told, 0) << "a cancelled wait tells nobody";
  InstrumentLock::Outcome last{};
  auto timed = lock.Acquire(&client, "waiter", "10.0.0.1", "", std::chrono::milliseconds(1), [&](auto o) {
    ++told;
    last = o;
  });
  // The one-millisecond timer is the only work on io, so run returns once the wait has timed out.
  io.run();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(last, InstrumentLock::Outcome::TimedOut);
  EXPECT_EQ(lock.Waiting(), 0u);
  // Bounded per peer, then in all.
  std::vector<InstrumentLock::Wait> waits;
  // total + 1 distinct owners, enough to fill every slot and one more.
  std::vector<int> owners(net::LockWaiters.total + 1);
  int refused = 0;
  const auto refusedCount = [&](auto o) { refused += o == InstrumentLock::Outcome::Refused ? 1 : 0; };
  // perPeer + 1 waits from one peer; the callback of the last one reports Refused at once.
  for (std::size_t i = 0; i <= net::LockWaiters.perPeer; ++i)
    waits.push_back(lock.Acquire(&owners[i], "one peer", "10.0.0.9", "", std::chrono::hours(1), refusedCount));
  EXPECT_EQ(refused, 1) << "one past its peer's share";
  // Waits from new peers fill the lock until it holds total waits.
  for (std::size_t i = 0; lock.Waiting() < net::LockWaiters.total; ++i)
    waits.push_back(
        lock.Acquire(&owners[i], "many", "10.1.0." + std::to_string(i), "", std::chrono::hours(1), refusedCount));
  waits.push_back(lock.Acquire(&client, "one more", "10.2.0.1", "", std::chrono::hours(1), refusedCount));
  EXPECT_EQ(refused, 2) << "one past the instrument's";
  // Dropping every handle cancels every wait.
  waits.clear();
  EXPECT_EQ(lock.Waiting(), 0u);
  // A wait that ends its own wait, or another's, from within its turn.
  InstrumentLock::Wait first, second;
  bool secondRan = false;
  // When its turn comes, this wait cancels itself and the second wait before the second can run.
  first = lock.Watch("10.0.0.1", [&] {
    first.Cancel();
    second.Cancel();
    return false;
  });
  second = lock.Watch("10.0.0.1", [&] { return secondRan = true; });
  lock.Release(&holder);
  // The second wait's callback never runs, and no wait is left.
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(lock.Waiting(), 0u);
}

}  // namespace
}  // namespace ondix::scpi

// The sweep runner on a clock of the test's own: its points and deadlines, the dwell of the last
// point, stop, the restore after a failure, and counts too large for a clock.
#include <gtest/gtest.h>

#include "domain/sweep_runner.h"

namespace ondix::domain {
namespace {

using namespace std::chrono_literals;
using Runner = SweepRunner;
// Every expected time below is an offset from this start, which each runner is also built with.
const Runner::SteadyClock::time_point T0{std::chrono::seconds(1000)};

// One step as Drive saw it; the defaulted comparison lets a whole run be checked against one
// expected vector.
struct Sent {
  Runner::Action action;
  std::optional<TuningWord> word;
  std::chrono::milliseconds at;  // from T0
  bool operator==(const Sent&) const = default;
};

// Carries out every step at its deadline plus `late`, failing the `failAt`-th; stops before the
// `stopAt`-th.
std::vector<Sent> Drive(Runner& runner, std::chrono::milliseconds late = 0ms, int failAt = -1, int stopAt = -1) {
  std::vector<Sent> sent;
  // The cap of 1000 steps ends the loop for a runner that never finishes, such as one built with
  // zero passes and never stopped.
  for (int i = 0; !runner.Finished() && i < 1000; ++i) {
    // Stop gets a time 1 ms before the next deadline, so the End that follows carries that earlier
    // time. In the stop test, 40 ms less 1 gives 39 ms.
    if (i == stopAt) runner.Stop(runner.Next().due - 1ms);
    const Runner::Step step = runner.Next();
    const auto at = step.due + late;
    // A failed step is neither recorded nor passed to Done, so the runner hears only Failed for
    // it.
    if (i == failAt) {
      runner.Failed();
      continue;
    }
    sent.push_back({step.action, step.word, std::chrono::duration_cast<std::chrono::milliseconds>(at - T0)});
    // Done gets the late time, which shows whether lateness leaks into later deadlines.
    runner.Done(at);
  }
  return sent;
}

// Three points over two passes give 6 points and 60 ms left at 10 ms each. Run 1 ms late, each
// point goes out at its deadline plus 1 ms, and the End goes at 60 + 1 = 61 ms, after the last
// point's own dwell.
TEST(SweepRunner, EachPointOnItsDeadlineAndTheLastHeldForItsDwellToo) {
  Runner runner({1, 2, 3}, 10ms, 2, TuningWord{99}, T0);
  EXPECT_EQ(runner.TotalPoints(), 6u);
  EXPECT_EQ(*runner.TimeLeft(T0), 60ms);
  const auto sent = Drive(runner, 1ms);
  using A = Runner::Action;
  EXPECT_EQ(sent, (std::vector<Sent>{{A::Point, 1, 1ms},
                                     {A::Point, 2, 11ms},
                                     {A::Point, 3, 21ms},
                                     {A::Point, 1, 31ms},
                                     {A::Point, 2, 41ms},
                                     {A::Point, 3, 51ms},
                                     {A::End, 99, 61ms}}))
      << "lateness does not add up, and N points last N dwells";
  EXPECT_EQ(runner.Result(), Runner::Outcome::Completed);
  EXPECT_TRUE(runner.Restored());
  EXPECT_EQ(runner.Timing().Points(), 6u);
  EXPECT_EQ(runner.Timing().MeanLateness(), 1ms);
  EXPECT_EQ(runner.Timing().MeanPeriod(), 10ms);
}

// Passes start at 0, 50 and 100 ms. With 3 ms lateness the End comes at 110 + 10 + 3 = 123 ms.
TEST(SweepRunner, ATimerStartsEachPassOnItsPeriod) {
  Runner runner({1, 2}, 10ms, 3, TuningWord{99}, T0);
  runner.StartPassesEvery(50ms);
  using A = Runner::Action;
  EXPECT_EQ(Drive(runner, 3ms), (std::vector<Sent>{{A::Point, 1, 3ms},
                                                   {A::Point, 2, 13ms},
                                                   {A::Point, 1, 53ms},
                                                   {A::Point, 2, 63ms},
                                                   {A::Point, 1, 103ms},
                                                   {A::Point, 2, 113ms},
                                                   {A::End, 99, 123ms}}))
      << "from absolute deadlines, the last point held for its dwell";
  // Each pass takes 20 ms against a 5 ms period, so the second pass's first point, at index 2, is
  // due at 20 ms.
  Runner longer({1, 2}, 10ms, 2, TuningWord{99}, T0);
  longer.StartPassesEvery(5ms);
  EXPECT_EQ(Drive(longer).at(2).at, 20ms) << "a pass longer than the period starts the next as it ends";
}

// Dwells of 5, 20 and 1 ms make a 26 ms pass, so two passes leave 52 ms.
TEST(SweepRunner, ADwellPerPointAsAListHasThem) {
  Runner runner({1, 2, 3}, std::vector<std::chrono::nanoseconds>{5ms, 20ms, 1ms}, 2, TuningWord{99}, T0);
  EXPECT_EQ(*runner.TimeLeft(T0), 52ms);
  using A = Runner::Action;
  EXPECT_EQ(Drive(runner), (std::vector<Sent>{{A::Point, 1, 0ms},
                                              {A::Point, 2, 5ms},
                                              {A::Point, 3, 25ms},
                                              {A::Point, 1, 26ms},
                                              {A::Point, 2, 31ms},
                                              {A::Point, 3, 51ms},
                                              {A::End, 99, 52ms}}));
}

// With no restore word, the End carries none and the output keeps the last point's word, 6, at 20
// ms.
TEST(SweepRunner, StayingLeavesTheLastPointAndStillHoldsIt) {
  Runner runner({5, 6}, 10ms, 1, std::nullopt, T0);
  const auto sent = Drive(runner);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back(), (Sent{Runner::Action::End, std::nullopt, 20ms}));
  EXPECT_FALSE(runner.Restored());
  EXPECT_EQ(runner.LastWord(), 6);
}

// Zero passes give no time left to report. The stop follows one pass and the next pass's first
// point at 30 ms, so the End goes out at 39 ms.
TEST(SweepRunner, StopPutsTheOutputBackAtOnce) {
  Runner runner({1, 2, 3}, 10ms, 0, TuningWord{99}, T0);
  EXPECT_EQ(runner.TimeLeft(T0), std::nullopt) << "until stopped";
  const auto sent = Drive(runner, 0ms, -1, 4);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], (Sent{Runner::Action::Point, 1, 30ms}));
  EXPECT_EQ(sent[4], (Sent{Runner::Action::End, 99, 39ms})) << "not at the next deadline";
  EXPECT_EQ(runner.Result(), Runner::Outcome::Stopped);
}

// Four Done calls finish the first pass and point 1 of the second at 30 ms. Ending after this pass
// still sends points 2 and 3 at 40 and 50 ms, then the End at 60 ms.
TEST(SweepRunner, ASweepUntilStoppedCanEndWithThePassItIsIn) {
  Runner runner({1, 2, 3}, 10ms, 0, TuningWord{99}, T0);
  for (int i = 0; i < 4; ++i) runner.Done(runner.Next().due);  // a pass and one point of the next
  runner.EndAfterThisPass();
  const auto sent = Drive(runner);
  EXPECT_EQ(sent,
            (std::vector<Sent>{
                {Runner::Action::Point, 2, 40ms}, {Runner::Action::Point, 3, 50ms}, {Runner::Action::End, 99, 60ms}}));
  Runner between({1, 2}, 10ms, 0, TuningWord{99}, T0);
  for (int i = 0; i < 2; ++i) between.Done(between.Next().due);  // a whole pass
  between.EndAfterThisPass();
  EXPECT_EQ(between.Next().action, Runner::Action::End) << "no point of a pass that was not begun";
}

// The second point fails, so the End with the restore word follows at that point's deadline of 10
// ms.
TEST(SweepRunner, AFailedPointStillPutsTheOutputBack) {
  Runner runner({1, 2, 3}, 10ms, 1, TuningWord{99}, T0);
  const auto sent = Drive(runner, 0ms, 1);
  EXPECT_EQ(sent, (std::vector<Sent>{{Runner::Action::Point, 1, 0ms}, {Runner::Action::End, 99, 10ms}}));
  EXPECT_EQ(runner.Result(), Runner::Outcome::Failed);

  // With two points and one pass, step index 2 is the End itself, and its failure finishes the
  // runner unrestored.
  Runner lost({1, 2}, 10ms, 1, TuningWord{99}, T0);
  Drive(lost, 0ms, 2);  // the restore fails too
  EXPECT_TRUE(lost.Finished());
  EXPECT_FALSE(lost.Restored());
  EXPECT_EQ(lost.Result(), Runner::Outcome::Failed);
}

// Two points times 10^9 passes make 2·10^9 hour-long points, far beyond 200 years. TimeLeft must
// report a large value, not a wrapped one.
TEST(SweepRunner, CountsBeyondAnyClockDoNotOverflow) {
  Runner runner({1, 2}, std::chrono::hours(1), 1000000000, TuningWord{0}, T0);
  EXPECT_EQ(runner.TotalPoints(), 2000000000u);
  const auto left = runner.TimeLeft(T0);
  ASSERT_TRUE(left);
  EXPECT_GT(*left, std::chrono::hours(24 * 365 * 200)) << "saturated, not wrapped";
  Drive(runner, 0ms, -1, 3);
  EXPECT_TRUE(runner.Finished());
}

}  // namespace
}  // namespace ondix::domain

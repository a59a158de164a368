/*
 * Drives the program's UsbLink over LibusbPipes against emulated generators on the real libusb
 * stack. It checks register exchanges and the bytes logged on the bus, the start-up reading from
 * ReadDeviceState, and frequency writes through ApplyFrequency. It also checks the link's
 * behaviour and diagnosis when a device is lost, silent, slow, answers short or long, stalls
 * writes, is held, unplugged, replugged or not permitted. Each test builds its own generators, and
 * the fixture keeps the answer buffer and length that ReadRegister fills.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/form/window_sequences.h"
#include "fake_link.h"
#include "protocol/tuning_word.h"
#include "virtual_generator.h"

namespace ondix {
namespace {

using namespace ondix::testing;
using Bytes = std::vector<std::uint8_t>;

// Builds a fault set with one field chosen by member pointer and every other field left at its
// default.
template <typename T>
sim::Faults With(T sim::Faults::*field, T value) {
  sim::Faults faults;
  faults.*field = value;
  return faults;
}

class VirtualUsbTest : public ::testing::Test {
 protected:
  // Runs after the guard member is built, so each test starts on clock 0 whatever the last test
  // left.
  VirtualUsbTest() { ClockIndex = 0; }

  // Length is reset to 4 on each call because ExchangePacket overwrites it with the count read.
  // BuildReadRegPacket returns the packet's size, and one timeout serves both write and read.
  static ExchangeStatus ReadRegister(UsbLink& link, std::uint8_t reg, PacketBuffer& answer, std::uint32_t& length,
                                     std::uint32_t timeoutMs = 150) {
    PacketBuffer send{};
    length = 4;
    return link.ExchangePacket(send, BuildReadRegPacket(send, reg), answer, length, timeoutMs, timeoutMs);
  }

  // The process id and test name keep parallel runs and different tests off the same file.
  std::string TemporaryPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()) + "." +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()))
        .string();
  }

  ClockIndexGuard guard;
  PacketBuffer answer{};
  std::uint32_t length = 0;
};

// The four word bytes are stored in the model; register RegWord3 then answers with the last of
// them, 0x03.
TEST_F(VirtualUsbTest, IdentifiesTheGeneratorAndReadsItsRegisters) {
  VirtualGenerator generator('P');
  const Bytes stored = {0x38, 0x33, 0x33, 0x03};
  for (std::size_t i = 0; i < 4; ++i) generator.model.SetRegister(WordRegisters[i], stored[i]);

  generator.link.OpenUsbLink();
  ASSERT_TRUE(generator.link.IsOpen());
  EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length), ExchangeComplete);
  EXPECT_EQ(answer[0], 'P');
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(ReadRegister(generator.link, RegWord3, answer, length), ExchangeComplete);
  EXPECT_EQ(answer[0], 0x03);
  // Each request goes out as two bytes, and each answer comes back as four with the register's
  // value first.
  EXPECT_EQ(generator.Bus(),
            (std::vector<BusEntry>{
                {true, {0x02, 0xC1}}, {false, {'P', 0, 0, 0}}, {true, {0x02, 0x81}}, {false, {0x03, 0, 0, 0}}}));
}

// ReadDeviceState opens the link itself. Model 'P' shows 80 MHz, and these bytes are the clock-1
// word 53687096, shown as 1000000.
TEST_F(VirtualUsbTest, StartUpShowsClockAndStoredFrequency) {
  VirtualGenerator generator('P');
  const Bytes stored = {0x38, 0x33, 0x33, 0x03};
  for (std::size_t i = 0; i < 4; ++i) generator.model.SetRegister(WordRegisters[i], stored[i]);
  std::string status = "0", frequency = "0";
  ReadDeviceState(generator.link, status, frequency);
  EXPECT_EQ(status, "80 MHz");
  EXPECT_EQ(frequency, "1000000");
}

TEST_F(VirtualUsbTest, ASettingIsStoredAndShownAtTheNextStart) {
  const std::string state = TemporaryPath("ondix1-state");
  // Removed first so the first generator cannot start from an earlier run's file.
  std::filesystem::remove(state);
  {
    VirtualGenerator generator('d', {}, state);
    std::string status, frequency = "0";
    ReadDeviceState(generator.link, status, frequency);
    ASSERT_EQ(status, "100 MHz");
    generator.ClearBus();
    ApplyFrequency(generator.link, {true, {}}, "10000000", status);
    // 10000000 Hz on clock 0 is word 0x199999DE. The device takes one packet with all four bytes
    // lowest first, then one packet per byte.
    EXPECT_EQ(generator.Packets(), (std::vector<Bytes>{{0x01, 0xDE, 0x99, 0x99, 0x19},
                                                       {0x03, 0x51, 0xDE},
                                                       {0x03, 0x61, 0x99},
                                                       {0x03, 0x71, 0x99},
                                                       {0x03, 0x81, 0x19}}));
    EXPECT_EQ(generator.model.Word(), 0x199999DEu);
    EXPECT_EQ(status, "100 MHz");
  }
  {
    // A new generator on the same state file starts from the stored word, which reads back as the
    // frequency set.
    VirtualGenerator generator('d', {}, state);
    std::string status, frequency = "0";
    ReadDeviceState(generator.link, status, frequency);
    EXPECT_EQ(frequency, "10000000");
  }
  std::filesystem::remove(state);
}

TEST_F(VirtualUsbTest, ADeviceLostInTheMiddleClosesTheLink) {
  // The device answers nothing after the first packet, so only the model request is logged.
  VirtualGenerator generator('d', With(&sim::Faults::lostAfterPackets, std::optional<unsigned>(1)));
  std::string status, frequency = "0";
  ReadDeviceState(generator.link, status, frequency);
  // The lost device closes the link, the status shows NoLinkText, and the frequency keeps its "0".
  EXPECT_FALSE(generator.link.IsOpen());
  EXPECT_EQ(status, NoLinkText);
  EXPECT_EQ(frequency, "0");
  EXPECT_EQ(generator.Packets(), (std::vector<Bytes>{{0x02, 0xC1}}));
}

// A silent device makes the read wait its full 150 ms without closing the link, so the second
// exchange writes its packet again.
TEST_F(VirtualUsbTest, ASilentDeviceTimesOutAndStaysOpen) {
  VirtualGenerator generator('d', With(&sim::Faults::silent, true));
  generator.link.OpenUsbLink();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length), ExchangeFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
      << "the read waits for its timeout";
  EXPECT_TRUE(generator.link.IsOpen());
  EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length), ExchangeFailed);
  EXPECT_EQ(generator.Packets().size(), 2u) << "the next exchange writes again";
}

// A 60 ms delay fits a 250 ms timeout but not a 20 ms one, and the missed answer leaves the link
// open.
TEST_F(VirtualUsbTest, SlowAnswersArriveWithinTheTimeoutOrNotAtAll) {
  VirtualGenerator generator('B', With(&sim::Faults::answerDelayMs, 60u));
  generator.link.OpenUsbLink();
  EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length, 250), ExchangeComplete);
  EXPECT_EQ(answer[0], 'B');
  EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length, 20), ExchangeFailed);
  EXPECT_TRUE(generator.link.IsOpen());
}

// A one-byte answer reports ExchangeShort with that byte kept.
TEST_F(VirtualUsbTest, AShortAnswerIsReportedWithItsByte) {
  VirtualGenerator generator('P', With(&sim::Faults::answerBytes, std::optional<unsigned>(1)));
  generator.link.OpenUsbLink();
  EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length), ExchangeShort);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(answer[0], 'P');

  std::string status, frequency = "0";
  // Two-byte answers still give the model but not the stored word, so the frequency stays "0".
  VirtualGenerator shortWord('P', With(&sim::Faults::answerBytes, std::optional<unsigned>(2)));
  ReadDeviceState(shortWord.link, status, frequency);
  EXPECT_EQ(status, "80 MHz");
  EXPECT_EQ(frequency, "0");
}

// With no emulated device, opening fails, and the pipes report NotFound.
TEST_F(VirtualUsbTest, WithoutTheDeviceTheLinkStaysClosed) {
  LibusbPipes pipes;
  UsbLink link(pipes);
  std::string status, frequency = "0";
  ReadDeviceState(link, status, frequency);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(status, NoLinkText);
  EXPECT_EQ(pipes.LastError(), PipeError::NotFound);
}

// Answers longer than asked for still count as complete. The length stays 4, and the zero-filled
// buffer shows that no byte past it is written.
TEST_F(VirtualUsbTest, AnswersLongerThanAskedForReadAsCompleteAndStayWithinAnswerLength) {
  for (const unsigned bytes : {4u, 8u, 64u}) {
    SCOPED_TRACE(std::to_string(bytes) + "-byte answers");
    VirtualGenerator generator('P', With(&sim::Faults::answerBytes, std::optional<unsigned>(bytes)));
    for (std::size_t i = 0; i < 4; ++i) generator.model.SetRegister(WordRegisters[i], Bytes{0x38, 0x33, 0x33, 0x03}[i]);
    generator.link.OpenUsbLink();
    answer.fill(0);
    EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length), ExchangeComplete);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(answer[0], 'P');
    for (std::size_t i = 4; i < answer.size(); ++i) ASSERT_EQ(answer[i], 0) << "byte " << i << " is past AnswerLength";
    EXPECT_EQ(generator.Bus().back().bytes.size(), bytes) << "the device did send the long packet";

    std::string status, frequency = "0";
    VirtualGenerator fresh('P', With(&sim::Faults::answerBytes, std::optional<unsigned>(bytes)));
    for (std::size_t i = 0; i < 4; ++i) fresh.model.SetRegister(WordRegisters[i], Bytes{0x38, 0x33, 0x33, 0x03}[i]);
    const Reading reading = ReadDeviceState(fresh.link, status, frequency);
    EXPECT_EQ(status, "80 MHz");
    EXPECT_EQ(frequency, "1000000");
    // The reading from start-up feeds ApplyFrequency. 2000000 Hz is about twice the 1000000 word,
    // so its top byte goes from 0x03 to 0x06.
    ApplyFrequency(fresh.link, reading, "2000000", status);
    EXPECT_EQ(status, "80 MHz");
    EXPECT_EQ(fresh.model.Register(RegWord3), 0x06) << "the press stored the word";
  }
}

// The write times out after 80 ms, and the exchange fails without waiting on the 500 ms read,
// leaving the link open.
TEST_F(VirtualUsbTest, AStalledWriteTimesOutAfterItsTimeoutAndFailsTheExchange) {
  VirtualGenerator generator('d', With(&sim::Faults::stallWrites, true));
  generator.link.OpenUsbLink();
  PacketBuffer send{};
  length = 4;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(generator.link.ExchangePacket(send, BuildReadRegPacket(send, RegModel), answer, length, 80, 500),
            ExchangeFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(80));
  EXPECT_LT(took, std::chrono::milliseconds(500)) << "no read was waited for";
  EXPECT_EQ(generator.link.LastDiagnosis().cause, LinkCause::NoAnswer);
  EXPECT_EQ(generator.pipes.LastFailure().call, "libusb_bulk_transfer");
  EXPECT_EQ(generator.pipes.LastFailure().name, "LIBUSB_ERROR_TIMEOUT");
  EXPECT_TRUE(generator.link.IsOpen());
}

// Each cause the virtual generator can produce reaches the reading, which the window shows.
TEST_F(VirtualUsbTest, TheReadingSaysWhyOnTheRealStack) {
  std::string status, frequency = "0";
  {
    // With no device at all, the cause is NoGenerator.
    LibusbPipes pipes;
    UsbLink absent(pipes);
    EXPECT_EQ(ReadDeviceState(absent, status, frequency).diagnosis.cause, LinkCause::NoGenerator);
  }
  {
    // A device lost mid-reading reports Unplugged with libusb's no-device error name.
    VirtualGenerator lost('d', With(&sim::Faults::lostAfterPackets, std::optional<unsigned>(1)));
    const Diagnosis why = ReadDeviceState(lost.link, status, frequency).diagnosis;
    EXPECT_EQ(why.cause, LinkCause::Unplugged);
    EXPECT_EQ(why.error, "LIBUSB_ERROR_NO_DEVICE");
  }
  {
    // A silent device gives NoAnswer, and the reading is marked as not answered.
    VirtualGenerator silent('d', With(&sim::Faults::silent, true));
    const Reading reading = ReadDeviceState(silent.link, status, frequency);
    EXPECT_EQ(reading.diagnosis.cause, LinkCause::NoAnswer);
    EXPECT_FALSE(reading.answered);
  }
  {
    // A model code outside 'd', 'P' and 'B' is reported as UnknownModel, with the code kept in the
    // diagnosis.
    VirtualGenerator foreign(0x41);
    EXPECT_EQ(ReadDeviceState(foreign.link, status, frequency).diagnosis,
              (Diagnosis{LinkCause::UnknownModel, {}, {}, 0x41}));
  }
  {
    VirtualGenerator held('d');
    held.link.OpenUsbLink();  // another program holds it
    LibusbPipes pipes;
    UsbLink second(pipes);
    const Diagnosis why = ReadDeviceState(second, status, frequency).diagnosis;
    // The second link finds the device held and fails when it claims the interface.
    EXPECT_EQ(why.cause, LinkCause::Busy);
    EXPECT_EQ(why.call, "libusb_claim_interface");
    EXPECT_EQ(status, NoLinkText);
  }
}

// The first link holds device 1-1, so a second link must pass over it and open 1-2, the 'P'
// showing 80 MHz.
TEST_F(VirtualUsbTest, TheFirstDeviceThatCanBeOpenedAndClaimedIsTaken) {
  VirtualBus bus({{'d', "FIRST", {}}, {'P', "SECOND", {}}});
  LibusbPipes holder;
  UsbLink first(holder);
  first.OpenUsbLink();
  ASSERT_EQ(holder.Opened(), (UsbDevice{"1-1", "FIRST"}));

  LibusbPipes pipes;
  UsbLink link(pipes);
  std::string status, frequency = "0";
  ReadDeviceState(link, status, frequency);
  EXPECT_EQ(status, "80 MHz") << "the held one is passed over";
  EXPECT_EQ(pipes.Opened(), (UsbDevice{"1-2", "SECOND"}));
}

// List gives each device's bus path and serial, with an empty serial for the first. Choosing by
// either path or serial picks the second, and a path on no bus gives NoGenerator.
TEST_F(VirtualUsbTest, DevicesAreListedAndChosenByPathOrSerial) {
  VirtualBus bus({{'d', "", {}}, {'P', "SN-0042", {}}});
  LibusbPipes lister;
  ASSERT_TRUE(lister.Load());
  EXPECT_EQ(lister.List(DeviceSelector), (std::vector<UsbDevice>{{"1-1", ""}, {"1-2", "SN-0042"}}));
  for (const char* choice : {"1-2", "SN-0042"}) {
    LibusbPipes pipes(LibusbLibrary, choice);
    UsbLink link(pipes);
    std::string status, frequency = "0";
    ReadDeviceState(link, status, frequency);
    EXPECT_EQ(status, "80 MHz") << choice;
  }
  LibusbPipes pipes(LibusbLibrary, "9-9");
  UsbLink none(pipes);
  none.OpenUsbLink();
  EXPECT_EQ(none.LastDiagnosis().cause, LinkCause::NoGenerator);
}

// After Unplug the exchange fails as Unplugged and closes the link, and a fresh listing finds
// nothing. After Plug, a new link opens and reads the model again.
TEST_F(VirtualUsbTest, AnUnpluggedGeneratorIsLostAndFoundAgainWhenPluggedIn) {
  VirtualGenerator generator('B');
  generator.link.OpenUsbLink();
  ASSERT_EQ(ReadRegister(generator.link, RegModel, answer, length), ExchangeComplete);
  generator.emulation->Unplug();
  EXPECT_EQ(ReadRegister(generator.link, RegModel, answer, length), ExchangeFailed);
  EXPECT_EQ(generator.link.LastDiagnosis().cause, LinkCause::Unplugged);
  EXPECT_FALSE(generator.link.IsOpen());
  {
    LibusbPipes pipes;
    ASSERT_TRUE(pipes.Load());
    EXPECT_TRUE(pipes.List(DeviceSelector).empty()) << "no longer on the bus";
  }
  generator.emulation->Plug();
  LibusbPipes pipes;
  UsbLink again(pipes);
  again.OpenUsbLink();
  ASSERT_TRUE(again.IsOpen());
  EXPECT_EQ(ReadRegister(again, RegModel, answer, length), ExchangeComplete);
  EXPECT_EQ(answer[0], 'B');
}

// In each of 40 cycles, a fresh link must claim the device again, even though the last cycle's
// handle outlived a replug.
TEST_F(VirtualUsbTest, AnyNumberOfReplugsWhileALinkHoldsItLeaveItToBeClaimedAgain) {
  VirtualGenerator generator('d');
  for (int cycle = 0; cycle < 40; ++cycle) {
    LibusbPipes pipes;
    auto held = std::make_unique<UsbLink>(pipes);
    held->OpenUsbLink();
    ASSERT_TRUE(held->IsOpen()) << "cycle " << cycle << ": claimed again after the replugs before";
    ASSERT_EQ(ReadRegister(*held, RegModel, answer, length), ExchangeComplete) << "cycle " << cycle;
    generator.emulation->Unplug();
    generator.emulation->Plug();
    held.reset();  // the old handle goes only after the replug, as a slow program's does
  }
}

TEST_F(VirtualUsbTest, ALinkUndoesWhatItOpenedWhenDestroyed) {
  VirtualGenerator generator('d');
  // Counts this process's open file descriptors.
  const auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  // The emulation, in this process too, closes its side of each connection once its own thread
  // has seen the link's side close: a count is taken once it has held still for a while.
  const auto settled = [&] {
    // The count is taken once 5 samples in a row, 20 ms apart, agree, giving up after 200 samples.
    auto count = openFiles();
    for (int still = 0, i = 0; still < 5 && i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto now = openFiles();
      still = now == count ? still + 1 : 0;
      count = now;
    }
    return count;
  };
  // The first round loads the library and starts what libusb keeps for the whole process.
  {
    LibusbPipes pipes;
    UsbLink link(pipes);
    link.OpenUsbLink();
  }
  // The baseline is taken after the first round, so whatever libusb keeps for the whole process is
  // not counted as a leak.
  const auto before = settled();
  for (int i = 0; i < 100; ++i) {
    LibusbPipes pipes;
    UsbLink link(pipes);
    link.OpenUsbLink();
    ASSERT_TRUE(link.IsOpen()) << "round " << i << ": the interface was given back";
    ASSERT_EQ(ReadRegister(link, RegModel, answer, length), ExchangeComplete);
  }
  // An equal count after 100 open-and-read rounds means each destroyed link gave back every
  // descriptor it opened.
  EXPECT_EQ(settled(), before);
}

TEST(VirtualUsbAccess, AGeneratorTheUserMayNotOpenIsReportedAsAccessDenied) {
  // Switching to another user for the probe needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
  sim::GeneratorModel model('d');
  sim::UsbEmulation emulation(model);
  // The whole testbed is the other user's to use (libusb needs its uevent socket), but for the
  // device node, which stays root's as a device without the udev rule does.
  namespace fs = std::filesystem;
  const auto all = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
  fs::permissions(emulation.RootDir(), all);
  for (const auto& entry : fs::recursive_directory_iterator(emulation.RootDir()))
    if (!entry.is_symlink()) fs::permissions(entry.path(), all);
  // Only the device node goes back to root-only access, so the other user can reach the testbed
  // but cannot open the device.
  ASSERT_EQ(chmod(emulation.DeviceNodeFile().c_str(), 0600), 0);
  // A copy of this program the other user can run wherever the build tree lies.
  const std::string probe = emulation.RootDir() + "/access-probe";
  // The copy lives inside the testbed, which the other user may read and run.
  fs::copy_file("/proc/self/exe", probe);
  fs::permissions(probe, all);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(testing::AccessProbeVariable, "1", 1);
    // The group is set before the user because a process that has given up root can no longer
    // change its group. Exit code 5 reports that either switch failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(5);
    char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
    execv(probe.c_str(), argv);
    // Reached only when execv fails.
    std::_Exit(6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The probe's exit status carries the result, with 0 meaning access was denied as expected.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: device not found, 4: another error, 5: no unprivileged user";
}

}  // namespace
}  // namespace ondix

namespace ondix::testing {

// Runs in the probe process as the other user. It returns 0 when opening failed with access
// denied, 3 when no device was found, and 4 for any other outcome.
int AccessProbe() {
  LibusbPipes pipes;
  UsbLink link(pipes);
  link.OpenUsbLink();
  if (link.LastDiagnosis().cause == LinkCause::AccessDenied && !link.IsOpen()) return 0;
  return pipes.LastError() == PipeError::NotFound ? 3 : 4;
}

}  // namespace ondix::testing

/*
 * Exercises the simulated generator: its answers to packets, its scripted faults, and a state file
 * of registers that is held by one process, replaced on save, and refused at once when its path is
 * unusable. Each test runs in its own temporary folder, named from the process id and the test
 * name and removed afterwards, so counting the folder's files reveals anything a save left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/model/generator_model.h"
#include "sim/model/state_file.h"

namespace ondix::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

class GeneratorModelTest : public ::testing::Test {
 protected:
  GeneratorModelTest() {
    dir = std::filesystem::temp_directory_path() / ("ondix1-model-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    state = (dir / "generator.state").string();
  }
  ~GeneratorModelTest() override { std::filesystem::remove_all(dir); }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    // The whole file is read as text, and a file that is missing reads as empty.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir;
  std::string state;
};

TEST_F(GeneratorModelTest, AnswersTheThreeCommands) {
  GeneratorModel model('B');
  EXPECT_EQ(model.TakeAnswer(), std::nullopt) << "nothing asked yet";
  // Each packet is paired with its expected answer. A register written by one packet is read back
  // by the next, and the write to 0xC1 leaves its value as it was.
  const std::pair<Bytes, Bytes> exchanges[] = {
      {{0x02, 0xC1}, {'B', 0, 0, 0}},
      {{0x03, 0x61, 0xA7}, {0x03, 0, 0, 0}},
      {{0x02, 0x61}, {0xA7, 0, 0, 0}},
      {{0x03, 0xC1, 0x00}, {0x03, 0, 0, 0}},
      {{0x02, 0xC1}, {'B', 0, 0, 0}},  // the model code cannot be overwritten
      {{0x01, 0xC5, 0xA7, 0x00, 0x00}, {0x01, 0, 0, 0}},
  };
  for (const auto& [packet, answer] : exchanges) {
    ASSERT_TRUE(model.TakePacket(packet));
    EXPECT_EQ(model.TakeAnswer(), answer);
    EXPECT_EQ(model.TakeAnswer(), std::nullopt) << "each answer is given once";
  }
  // 42949 is 0xA7C5, the bytes C5 A7 00 00 of the last packet read low byte first.
  EXPECT_EQ(model.Word(), 42949u);
}

TEST_F(GeneratorModelTest, FaultSwitches) {
  Faults lost;
  // After two packets the device is gone: the third is refused and Lost turns true.
  lost.lostAfterPackets = 2;
  GeneratorModel gone('d', lost);
  EXPECT_TRUE(gone.TakePacket(Bytes{0x02, 0xC1}));
  EXPECT_TRUE(gone.TakePacket(Bytes{0x02, 0xC1}));
  EXPECT_FALSE(gone.TakePacket(Bytes{0x02, 0xC1}));
  EXPECT_TRUE(gone.Lost());

  Faults silent;
  silent.silent = true;
  GeneratorModel mute('d', silent);
  EXPECT_TRUE(mute.TakePacket(Bytes{0x03, 0x51, 0x07}));
  EXPECT_EQ(mute.TakeAnswer(), std::nullopt);
  EXPECT_EQ(mute.Register(0x51), 0x07) << "a silent device still takes its packets";

  Faults shortAnswers;
  // The answer is cut to its first byte.
  shortAnswers.answerBytes = 1;
  GeneratorModel terse('P', shortAnswers);
  terse.TakePacket(Bytes{0x02, 0xC1});
  EXPECT_EQ(terse.TakeAnswer(), Bytes{'P'});
}

TEST_F(GeneratorModelTest, RegistersPersistInTheStateFile) {
  {
    GeneratorModel model('d');
    model.UseStateFile(state);
    // Both writes must reach the file by the time this model is destroyed, for the next model
    // reads them back.
    for (const Bytes& packet : {Bytes{0x03, 0x51, 0xDE}, Bytes{0x03, 0x81, 0x19}}) model.TakePacket(packet);
    EXPECT_EQ(model.SaveError(), "");
  }
  GeneratorModel next('P');
  next.UseStateFile(state);
  EXPECT_EQ(next.Register(0x51), 0xDE);
  EXPECT_EQ(next.Register(0x81), 0x19);
  EXPECT_EQ(next.Register(0xC1), 'P') << "the model code comes from the model, not the file";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file is left";
}

TEST_F(GeneratorModelTest, AMalformedStateFileIsRefusedAndLeftAlone) {
  // The texts are a line that is not hex, a missing value, an address above one byte, a value
  // above one byte and an extra field. Each is refused, and the file is left byte for byte as it
  // was.
  for (const char* text : {"51 DE\nhello\n", "51\n", "151 00\n", "51 100\n", "51 DE 7\n"}) {
    std::ofstream(state) << text;
    GeneratorModel model('d');
    EXPECT_THROW(model.UseStateFile(state), StateFileError) << text;
    EXPECT_EQ(Contents(state), text);
  }
  // Comment lines, blank lines, lowercase hex and trailing comments are all accepted.
  std::ofstream(state) << "# comment\n\n51 de  # trailing\n";
  GeneratorModel model('d');
  model.UseStateFile(state);
  EXPECT_EQ(model.Register(0x51), 0xDE);
}

TEST_F(GeneratorModelTest, AFailedSaveKeepsTheOldFileAndSaysWhy) {
  std::ofstream(state) << "51 DE\n";
  GeneratorModel model('d');
  model.UseStateFile(state);
  // A file size limit makes the write fail, even for root.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ is ignored so that exceeding the limit makes the write fail instead of killing the
  // test. The limit is restored before anything is checked.
  signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &tiny);
  model.TakePacket(Bytes{0x03, 0x51, 0x01});
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_NE(model.SaveError().find("cannot write state file"), std::string::npos) << model.SaveError();
  EXPECT_EQ(Contents(state), "51 DE\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "the new file was removed";
}

TEST_F(GeneratorModelTest, TheStateFileIsHeldByOneProcessAndReplacedSafely) {
  std::ofstream(state) << "51 DE\n";
  // An unusual mode is set here so the test can check that a save keeps it.
  chmod(state.c_str(), 0640);
  // A temporary file that a killed run left behind, and one of another name that is not ours.
  std::ofstream(dir / ".generator.state.tmp-Ab12Cd") << "51 00\n";
  std::ofstream(dir / "notes.tmp-Ab12Cd") << "keep\n";
  // Taking the file removes leftover temporary files of its own name, but not others that merely
  // share the suffix.
  StateFile held(state);
  EXPECT_FALSE(std::filesystem::exists(dir / ".generator.state.tmp-Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.tmp-Ab12Cd"));
  try {
    StateFile second(state);
    ADD_FAILURE() << "a second holder was let in";
  } catch (const StateFileError& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another ondix1-virtual"), std::string::npos) << e.what();
  }
  RegisterFile registers{};
  registers[0x51] = 0x07;
  held.Save(registers);
  struct stat st {};
  stat(state.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";
  // The hold survives the file being replaced by Save.
  EXPECT_THROW(StateFile again(state), StateFileError) << "still held after the file was replaced";
}

// The first holder saves as fast as it can, each save a new file renamed into place; second
// holders open the path all the while: not one of them may get in.
TEST_F(GeneratorModelTest, NoSecondHolderGetsInWhileTheFirstSaves) {
  StateFile held(state);
  std::atomic<bool> done{false};
  // The saver replaces the file as fast as it can while the main thread makes 500 attempts to take
  // it.
  std::thread saver([&] {
    RegisterFile registers{};
    for (unsigned i = 0; !done; ++i) {
      registers[0x51] = static_cast<std::uint8_t>(i);
      held.Save(registers);
    }
  });
  int admitted = 0;
  for (int i = 0; i < 500; ++i) {
    try {
      // An admitted holder is destroyed at the end of the try block, so it does not block later
      // attempts.
      StateFile second(state);
      ++admitted;
    } catch (const StateFileError&) {}
  }
  done = true;
  saver.join();
  EXPECT_EQ(admitted, 0);
}

TEST_F(GeneratorModelTest, AStateFileNamedWithoutAFolderStillClearsWhatAKilledRunLeft) {
  const auto cwd = std::filesystem::current_path();
  // With the working folder changed, "bare" has no folder part, and the leftover sits beside it.
  // The old folder is restored at the end.
  std::filesystem::current_path(dir);
  std::ofstream(".bare.tmp-Zz99Yy") << "51 00\n";
  { StateFile held("bare"); }
  EXPECT_FALSE(std::filesystem::exists(dir / ".bare.tmp-Zz99Yy"));
  std::filesystem::current_path(cwd);
}

TEST_F(GeneratorModelTest, ASymbolicLinkIsWrittenThroughToItsTarget) {
  const auto target = dir / "real.state";
  std::ofstream(target) << "51 DE\n";
  // The relative link points from generator.state to real.state in the same folder. The target
  // receives the write, and the link stays a link.
  std::filesystem::create_symlink("real.state", state);
  {
    GeneratorModel model('d');
    model.UseStateFile(state);
    EXPECT_EQ(model.Register(0x51), 0xDE);
    model.TakePacket(Bytes{0x03, 0x51, 0x01});
    EXPECT_EQ(model.SaveError(), "");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(state));
  EXPECT_NE(Contents(target.string()).find("51 01"), std::string::npos);
}

TEST_F(GeneratorModelTest, WhatIsNoStateFileIsRefusedAtOnceWithTheReason) {
  // A FIFO, a link to a device, a file one byte over the limit and a read-only file are each
  // refused with their reason before being used. The read-only file's contents are then checked
  // unchanged.
  mkfifo((dir / "fifo").c_str(), 0600);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::ofstream(dir / "big") << std::string(MaxStateFileSize + 1, '#');
  std::ofstream(dir / "read-only") << "51 DE\n";
  chmod((dir / "read-only").c_str(), 0444);
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "is not a regular file"},
      {"zero", "is not a regular file"},
      {"big", "is larger than 64 KiB"},
      {"read-only", "is read-only"},
  };
  for (const auto& [name, reason] : cases) {
    GeneratorModel model('d');
    try {
      model.UseStateFile((dir / name).string());
      ADD_FAILURE() << name << " was taken";
    } catch (const StateFileError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Contents((dir / "read-only").string()), "51 DE\n");
}

}  // namespace
}  // namespace ondix::sim

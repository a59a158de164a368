#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/generator_model.h"

namespace ondix::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

class GeneratorModelTest : public ::testing::Test {
 protected:
  GeneratorModelTest() {
    dir = std::filesystem::temp_directory_path() /
          ("ondix1-model-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    state = (dir / "generator.state").string();
  }
  ~GeneratorModelTest() override { std::filesystem::remove_all(dir); }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir;
  std::string state;
};

TEST_F(GeneratorModelTest, AnswersTheThreeCommands) {
  GeneratorModel model('B');
  EXPECT_EQ(model.TakeAnswer(), std::nullopt) << "nothing asked yet";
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
  EXPECT_EQ(model.Word(), 42949u);
}

TEST_F(GeneratorModelTest, FaultSwitches) {
  Faults lost;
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
  shortAnswers.answerBytes = 1;
  GeneratorModel terse('P', shortAnswers);
  terse.TakePacket(Bytes{0x02, 0xC1});
  EXPECT_EQ(terse.TakeAnswer(), Bytes{'P'});
}

TEST_F(GeneratorModelTest, RegistersPersistInTheStateFile) {
  {
    GeneratorModel model('d');
    model.UseStateFile(state);
    for (const Bytes& packet : {Bytes{0x03, 0x51, 0xDE}, Bytes{0x03, 0x81, 0x19}}) model.TakePacket(packet);
    EXPECT_EQ(model.SaveError(), "");
  }
  GeneratorModel next('P');
  next.UseStateFile(state);
  EXPECT_EQ(next.Register(0x51), 0xDE);
  EXPECT_EQ(next.Register(0x81), 0x19);
  EXPECT_EQ(next.Register(0xC1), 'P') << "the model code comes from the model, not the file";
  EXPECT_FALSE(std::filesystem::exists(state + ".new"));
}

TEST_F(GeneratorModelTest, AMalformedStateFileIsRefusedAndLeftAlone) {
  for (const char* text : {"51 DE\nhello\n", "51\n", "151 00\n", "51 100\n", "51 DE 7\n"}) {
    std::ofstream(state) << text;
    GeneratorModel model('d');
    EXPECT_THROW(model.UseStateFile(state), StateFileError) << text;
    EXPECT_EQ(Contents(state), text);
  }
  std::ofstream(state) << "# comment\n\n51 de  # trailing\n";
  GeneratorModel model('d');
  model.UseStateFile(state);
  EXPECT_EQ(model.Register(0x51), 0xDE);
}

TEST_F(GeneratorModelTest, AFailedSaveKeepsTheOldFileAndSaysWhy) {
  std::ofstream(state) << "51 DE\n";
  GeneratorModel model('d');
  model.UseStateFile(state);
  // A directory in the way of the new file makes the write fail, even for root.
  std::filesystem::create_directory(state + ".new");
  model.TakePacket(Bytes{0x03, 0x51, 0x01});
  EXPECT_NE(model.SaveError().find("cannot write state file"), std::string::npos) << model.SaveError();
  EXPECT_EQ(Contents(state), "51 DE\n");
}

}  // namespace
}  // namespace ondix::sim

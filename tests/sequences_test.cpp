/*
 * Tests the sequences that read a generator's state and apply a typed frequency, each run against
 * a FakeLink that plays back scripted replies. The fixture keeps one Reading, status text and
 * frequency text across calls, so an Apply after a Read uses the model and clock index that the
 * Read found. The tests check the packets sent, how many bytes each request asks for, the read and
 * write timeouts, the texts afterwards and the global ClockIndex. Refused input must leave both
 * the link and the status text untouched.
 */
#include <gtest/gtest.h>

#include "app/form/conversion_error.h"
#include "app/form/window_sequences.h"
#include "fake_link.h"

namespace ondix {
namespace {

using namespace ondix::testing;
using Bytes = std::vector<std::uint8_t>;

class SequencesTest : public ::testing::Test {
 protected:
  // ClockIndex is global and is set by each reading, so every test starts from index 0.
  SequencesTest() { ClockIndex = 0; }

  // Overwrites reading, status and frequency together; later Apply calls depend on this reading.
  void Read(FakeLink& link) { reading = ReadDeviceState(link, status, frequency); }
  // Sends with the last stored reading, so a test that never calls Read applies with the default
  // reading, which counts as answered.
  void Apply(FakeLink& link, const std::string& text) { ApplyFrequency(link, reading, text, status); }

  // Keeps only the bytes of each sent packet, so whole sequences can be compared in one
  // expectation.
  static std::vector<Bytes> Packets(const FakeLink& link) {
    std::vector<Bytes> packets;
    for (const auto& p : link.sent) packets.push_back(p.bytes);
    return packets;
  }

  ClockIndexGuard guard;
  Reading reading{true, {}};  // as after a generator answered, for settings without a reading
  // Both texts start at "0" so a test can tell whether a sequence changed them.
  std::string status = "0";
  std::string frequency = "0";
};

// The fixed request sequence of a full reading, five packets; the reading tests below expect
// exactly these even when the word is zero.
const std::vector<Bytes> kReadingPackets = {{0x02, 0xC1}, {0x02, 0x51}, {0x02, 0x61}, {0x02, 0x71}, {0x02, 0x81}};

TEST_F(SequencesTest, ReadingShowsClockAndStoredFrequency) {
  struct Case {
    std::uint8_t model;
    Bytes word;
    const char* status;
    const char* frequency;
    std::int8_t index;
  };
  const Case cases[] = {
      {'d', {0x00, 0x00, 0x00, 0x00}, "100 MHz", "0", 0},
      {'P', {0x38, 0x33, 0x33, 0x03}, "80 MHz", "1000000", 1},
      {'B', {0xFF, 0x08, 0xD7, 0x03}, "66 MHz", "1000000", 2},
      {'d', {0xDE, 0x99, 0x99, 0x19}, "100 MHz", "10000000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Reset in every case, because a case with a different model leaves its own index behind.
    ClockIndex = 0;
    FakeLink link(GeneratorReplies(c.model, c.word));
    Read(link);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(frequency, c.frequency);
    EXPECT_EQ(ClockIndex, c.index);
    EXPECT_EQ(link.opens, 1);
    EXPECT_EQ(Packets(link), kReadingPackets);
    for (const auto& p : link.sent) {
      // Every request asks for four bytes, with 150 ms to write and 150 ms to read.
      EXPECT_EQ(p.requested, 4u);
      EXPECT_EQ(p.writeTimeoutMs, 150u);
      EXPECT_EQ(p.readTimeoutMs, 150u);
    }
  }
}

TEST_F(SequencesTest, UnknownModelShowsNoLinkYetTheButtonStillSendsAtIndexZero) {
  // A model byte that no case above knows: only the first request goes out, and the registers are
  // never read.
  FakeLink link({Answer({0x41, 0, 0, 0})});
  Read(link);
  EXPECT_EQ(status, NoLinkText);
  EXPECT_EQ(frequency, "0");
  EXPECT_EQ(Packets(link), (std::vector<Bytes>{{0x02, 0xC1}}));

  // Five acknowledgements, one for each packet of a setting.
  link.replies = Acknowledgements(5);
  Apply(link, "1000");
  // With no known model the setting still uses clock index 0: the word is sent, then four register
  // packets.
  EXPECT_EQ(Packets(link), (std::vector<Bytes>{{0x02, 0xC1},
                                               {0x01, 0xC5, 0xA7, 0x00, 0x00},
                                               {0x03, 0x51, 0xC5},
                                               {0x03, 0x61, 0xA7},
                                               {0x03, 0x71, 0x00},
                                               {0x03, 0x81, 0x00}}));
  EXPECT_EQ(status, NoLinkText);
}

TEST_F(SequencesTest, WithoutLinkNothingIsShownOrSent) {
  FakeLink link;
  Read(link);
  EXPECT_EQ(status, NoLinkText);
  EXPECT_EQ(frequency, "0");
  Apply(link, "1000");
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(status, NoLinkText);
}

TEST_F(SequencesTest, AFailedOrEmptyModelReadLeavesTheGeneratorUnidentifiedAndPressesSendNothing) {
  struct Case {
    const char* what;
    Reply reply;
    LinkCause cause;
  };
  const Case cases[] = {
      {"timed out", {ExchangeFailed, {}}, LinkCause::NoAnswer},
      {"read nothing", Answer({}), LinkCause::BadAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClockIndex = 0;
    FakeLink link({c.reply});
    // The link's diagnosis is what the failed read reports; the empty answer gets BadAnswer
    // instead, as the expectation below shows.
    link.diagnosis = {LinkCause::NoAnswer, "libusb_bulk_transfer", "LIBUSB_ERROR_TIMEOUT", 0};
    Read(link);
    EXPECT_EQ(status, NoLinkText);
    EXPECT_FALSE(reading.answered);
    EXPECT_EQ(reading.diagnosis.cause, c.cause);
    link.replies = Acknowledgements(5);
    // Cleared so that only the packets of the setting are counted.
    link.sent.clear();
    Apply(link, "1000000");
    EXPECT_TRUE(link.sent.empty()) << "a word for an unknown clock would set the wrong frequency";
    // The text is still parsed before the missing reading stops the setting, so bad text throws.
    EXPECT_THROW(Apply(link, "12a"), ConversionError) << "the text is still checked";
  }
}

TEST_F(SequencesTest, TheReadingSaysWhyItShowsNoLink) {
  FakeLink absent;
  absent.diagnosis = {LinkCause::AccessDenied, "libusb_open", "LIBUSB_ERROR_ACCESS", 0};
  Read(absent);
  // With no link, the reading's diagnosis is exactly the one the link gave.
  EXPECT_EQ(reading.diagnosis, absent.diagnosis);

  FakeLink foreign({Answer({0x41, 0, 0, 0})});
  Read(foreign);
  // A generator that answered with an unknown model byte is still answered, and that byte is kept
  // in the diagnosis.
  EXPECT_EQ(reading.diagnosis, (Diagnosis{LinkCause::UnknownModel, {}, {}, 0x41}));
  EXPECT_TRUE(reading.answered);

  FakeLink lost({Answer({'d', 0, 0, 0})});
  lost.diagnosis = {LinkCause::Unplugged, "libusb_bulk_transfer", "LIBUSB_ERROR_NO_DEVICE", 0};
  Read(lost);
  EXPECT_EQ(reading.diagnosis.cause, LinkCause::Unplugged);

  FakeLink fine(GeneratorReplies('d', {0, 0, 0, 0}));
  Read(fine);
  EXPECT_EQ(reading.diagnosis.cause, LinkCause::None);
}

TEST_F(SequencesTest, AnUnreadableWordKeepsTheFrequencyAndShowsNoLink) {
  struct Case {
    const char* what;
    std::deque<Reply> script;
  };
  // The first case scripts only the model answer, so all four register reads that follow fail.
  const Case cases[] = {
      {"lost after the model read", {Answer({'d', 0, 0, 0})}},
      {"failed read of one byte",
       {Answer({'d', 0, 0, 0}),
        Answer({1, 0, 0, 0}),
        {ExchangeFailed, {}},
        Answer({3, 0, 0, 0}),
        Answer({4, 0, 0, 0})}},
      {"empty answer",
       {Answer({'P', 0, 0, 0}), Answer({1, 0, 0, 0}), Answer({2, 0, 0, 0}), Answer({}), Answer({4, 0, 0, 0})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    frequency = "0";
    FakeLink link(c.script);
    Read(link);
    EXPECT_EQ(status, NoLinkText);
    EXPECT_EQ(frequency, "0");
    // One model read plus four register reads happen even after one of them has failed.
    EXPECT_EQ(link.exchanges, 5) << "all four registers are still asked";
  }
}

TEST_F(SequencesTest, AShortAnswerStillGivesItsByteAndDoesNotShrinkLaterRequests) {
  // Each register's byte is taken from the first byte of its answer, however short the answer is;
  // the model answer of two bytes is enough.
  FakeLink link({Answer({'d', 0}), Answer({0xC5}), Answer({0xA7, 0, 0}), Answer({0, 0}), Answer({0, 0, 0, 0})});
  Read(link);
  EXPECT_EQ(status, "100 MHz");
  EXPECT_EQ(frequency, "1000");
  for (const auto& p : link.sent) EXPECT_EQ(p.requested, 4u);
}

TEST_F(SequencesTest, SettingSendsTheWordThenStoresItsBytes) {
  FakeLink link(Acknowledgements(5));
  // At index 0 these are the same word bytes that the reading test maps back to 10000000 at 100
  // MHz.
  Apply(link, "10000000");
  EXPECT_EQ(Packets(link), (std::vector<Bytes>{{0x01, 0xDE, 0x99, 0x99, 0x19},
                                               {0x03, 0x51, 0xDE},
                                               {0x03, 0x61, 0x99},
                                               {0x03, 0x71, 0x99},
                                               {0x03, 0x81, 0x19}}));
  for (const auto& p : link.sent) {
    EXPECT_EQ(p.requested, 4u);
    // A setting waits 250 ms each way, longer than a reading does.
    EXPECT_EQ(p.writeTimeoutMs, 250u);
    EXPECT_EQ(p.readTimeoutMs, 250u);
  }
  EXPECT_EQ(status, "0") << "a setting that went through changes no text";
}

TEST_F(SequencesTest, SettingUsesTheClockOfTheReading) {
  FakeLink link(GeneratorReplies('P', {0, 0, 0, 0}));
  Read(link);
  link.replies = Acknowledgements(5);
  link.sent.clear();
  // The leading space is accepted and the text is read as hexadecimal; the result matches the 80
  // MHz reading case for 1000000. A trailing space is refused below.
  Apply(link, " $F4240");  // 1000000 Hz at 80 MHz
  ASSERT_EQ(link.sent.size(), 5u);
  EXPECT_EQ(link.sent[0].bytes, (Bytes{0x01, 0x38, 0x33, 0x33, 0x03}));
}

TEST_F(SequencesTest, AFailedExchangeEndsTheSettingAndShowsNoLink) {
  // The second exchange fails, so the third scripted reply is never used.
  FakeLink link({Answer({1, 0, 0, 0}), {ExchangeFailed, {}}, Answer({0, 0, 0, 0})});
  status = "100 MHz";
  Apply(link, "1000");
  EXPECT_EQ(link.exchanges, 2);
  EXPECT_EQ(status, NoLinkText);
}

TEST_F(SequencesTest, AShortAcknowledgementDoesNotStopTheSetting) {
  // Answers of any length, even empty ones, count as acknowledgements; all five go out and the
  // status keeps its text.
  FakeLink link({Answer({1}), Answer({}), Answer({0, 0}), Answer({0, 0, 0, 0}), Answer({0})});
  status = "100 MHz";
  Apply(link, "1000");
  EXPECT_EQ(link.exchanges, 5);
  EXPECT_EQ(status, "100 MHz");
}

TEST_F(SequencesTest, RefusedTextsSendNothingAndChangeNoText) {
  struct Case {
    std::int8_t index;
    const char* text;
    const char* message;
  };
  // Decimal 2147483648 fails parsing, while -2147483648 and $FFFFFFFF pass it and then fail the
  // range check of the current index.
  const Case cases[] = {
      {0, "12a", "'12a' is not a valid integer value"},
      {0, "", "'' is not a valid integer value"},
      {0, "1000 ", "'1000 ' is not a valid integer value"},
      {0, "2147483648", "'2147483648' is not a valid integer value"},
      {0, "-1", "'-1' is outside the range 0 to 49999991 Hz"},
      {0, "$FFFFFFFF", "'$FFFFFFFF' is outside the range 0 to 49999991 Hz"},
      {0, "49999992", "'49999992' is outside the range 0 to 49999991 Hz"},
      {1, "39999996", "'39999996' is outside the range 0 to 39999995 Hz"},
      {2, "33333498", "'33333498' is outside the range 0 to 33333497 Hz"},
      {2, "-2147483648", "'-2147483648' is outside the range 0 to 33333497 Hz"},
  };
  for (const auto& c : cases) {
    ClockIndex = c.index;
    FakeLink link(Acknowledgements(5));
    status = "100 MHz";
    try {
      Apply(link, c.text);
      ADD_FAILURE() << "sent '" << c.text << "'";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A refused text must not reach the link at all, not even for the model read.
    EXPECT_EQ(link.exchanges, 0) << c.text;
    EXPECT_EQ(status, "100 MHz");
  }
}

TEST_F(SequencesTest, TheTopOfEachRangeIsSent) {
  const std::pair<std::int8_t, const char*> cases[] = {{0, "49999991"}, {1, "39999995"}, {2, "33333497"}};
  for (const auto& [index, text] : cases) {
    ClockIndex = index;
    FakeLink link(Acknowledgements(5));
    Apply(link, text);
    ASSERT_EQ(link.sent.size(), 5u) << text;
    // The last byte of the SetWord packet is checked for its top bit.
    EXPECT_LT(link.sent[0].bytes[4], 0x80) << "word below 2^31";
  }
}

}  // namespace
}  // namespace ondix

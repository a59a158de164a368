// HiSLIP's messages as bytes, apart from any socket: the header both ways, and the messages a
// hostile client sends.
#include <gtest/gtest.h>

#include "hislip/codec.h"

namespace ondix::hislip {
namespace {

using Kind = MessageReader::Message::Kind;

TEST(HislipCodec, AHeaderIsWrittenAndReadBackHoweverTheBytesCome) {
  // The 16-byte header is "HS", the type, the control byte, the parameter in four bytes with the
  // high byte first, and the payload length in eight bytes. Here the parameter shows as FF FF FF
  // 02 and the length of 6 as the last byte.
  const std::string bytes = Encode(DataEnd, 1, 0xFFFFFF02, "*IDN?\n") + Encode(AsyncLock, 1, 3000, "key");
  EXPECT_EQ(bytes.substr(0, 16), std::string("HS\x07\x01\xFF\xFF\xFF\x02\0\0\0\0\0\0\0\x06", 16));
  MessageReader reader(MaxDataPayload, MaxOtherPayload);
  std::vector<MessageReader::Message> got;
  // Bytes are fed one at a time. A message comes out only once complete, and Held of 0 at the end
  // shows that no bytes are kept.
  for (char c : bytes) {
    reader.Feed(std::string_view(&c, 1));
    while (auto m = reader.Next()) got.push_back(*m);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::Whole);
  EXPECT_EQ(got[0].header.type, DataEnd);
  EXPECT_EQ(got[0].header.control, 1);
  EXPECT_EQ(got[0].header.parameter, 0xFFFFFF02u);
  EXPECT_EQ(got[0].payload, "*IDN?\n");
  EXPECT_EQ(got[1].header.parameter, 3000u);
  EXPECT_EQ(got[1].payload, "key");
  EXPECT_EQ(reader.Held(), 0u);
}

TEST(HislipCodec, AnOversizedDataMessageIsDroppedAsItComesAndAnythingElseTooLongEndsTheChannel) {
  // The limits are 16 bytes for a data payload and 8 for any other payload.
  MessageReader reader(16, 8);
  // 2^63 bytes of Data announced: refused at its header, then dropped as it comes, never held.
  std::string huge = "HS";
  huge += static_cast<char>(Data);
  // The five zeros are the control byte and parameter, and the length's top byte 0x80 announces
  // 2^63 bytes.
  huge += std::string(5, '\0') + '\x80' + std::string(7, '\0');
  reader.Feed(huge);
  auto m = reader.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Kind::Oversized);
  // All 409600 bytes fed afterwards are discarded as part of the announced message.
  for (int i = 0; i < 100; ++i) reader.Feed(std::string(4096, 'x'));
  EXPECT_EQ(reader.Held(), 0u) << "nothing of it kept";
  EXPECT_FALSE(reader.Next());

  MessageReader small(16, 8);
  // 17 bytes exceed the data limit of 16, yet the DataEnd that follows is still read.
  small.Feed(Encode(Data, 0, 0, std::string(17, 'x')) + Encode(DataEnd, 0, 1, "ok"));
  EXPECT_EQ(small.Next()->kind, Kind::Oversized);
  const auto next = small.Next();
  ASSERT_TRUE(next) << "the channel goes on after an oversized Data";
  EXPECT_EQ(next->payload, "ok");

  for (const std::string& bad :
       {Encode(AsyncLock, 1, 0, std::string(9, 'k')), std::string("XS") + std::string(14, '\0')}) {
    MessageReader r(16, 8);
    r.Feed(bad + Encode(DataEnd, 0, 0, "never"));
    const auto first = r.Next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->kind == Kind::TooLong || first->kind == Kind::NoPrologue);
    EXPECT_FALSE(r.Next()) << "nothing after a fatal header";
  }
}

}  // namespace
}  // namespace ondix::hislip

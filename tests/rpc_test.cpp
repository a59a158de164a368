// ONC RPC as the VXI-11 server reads it: record marking, XDR, and the call header, with the
// malformed and hostile forms a client on the network can send.
#include <gtest/gtest.h>

#include "vxi11/rpc.h"

namespace ondix::vxi11 {
namespace {

std::string Header(std::uint32_t word) { return XdrWriter().Uint(word).Data(); }

TEST(RecordReader, JoinsFragmentsAndSplitsRecordsHoweverTheBytesCome) {
  // Two fragments of one record, then a whole second record, fed a byte at a time.
  const std::string stream = Header(3) + "abc" + Header(0x80000002) + "de" + Framed("xyz");
  RecordReader reader;
  std::vector<std::string> records;
  for (char c : stream) {
    ASSERT_TRUE(reader.Feed(std::string(1, c)));
    while (auto r = reader.Next()) records.push_back(*r);
  }
  EXPECT_EQ(records, (std::vector<std::string>{"abcde", "xyz"}));
}

TEST(RecordReader, RefusesAFragmentOrARecordOverItsLimit) {
  RecordReader big;
  EXPECT_FALSE(big.Feed(Header(0x80000000 | 2000), 1024)) << "a fragment's own length";
  RecordReader many;
  ASSERT_TRUE(many.Feed(Header(800) + std::string(800, 'a'), 1024));
  EXPECT_FALSE(many.Feed(Header(0x80000000 | 800), 1024)) << "fragments that add up past it";
}

TEST(XdrReader, AReadPastTheEndFailsAndGivesZeroFromThenOn) {
  const std::string data = XdrWriter().Uint(7).Opaque("hello").Data();
  XdrReader in(data);
  EXPECT_EQ(in.Uint(), 7u);
  EXPECT_EQ(in.Opaque(16), "hello");
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(in.Uint(), 0u);
  EXPECT_TRUE(in.Failed());

  // A reader holds a view: the bytes it reads live as long as it does.
  const std::string opaque = data.substr(4), shortened = data.substr(0, data.size() - 3);
  XdrReader tooLong(opaque);
  EXPECT_EQ(tooLong.Opaque(4), "") << "longer than allowed";
  EXPECT_TRUE(tooLong.Failed());
  XdrReader cut(shortened);
  cut.Uint();
  EXPECT_EQ(cut.Opaque(16), "") << "its bytes are not all there";
  EXPECT_TRUE(cut.Failed());
  const std::string huge = XdrWriter().Uint(0xFFFFFFFF).Data();
  XdrReader overflow(huge);
  EXPECT_EQ(overflow.Opaque(static_cast<std::size_t>(-1)), "") << "a length whose padding overflows";
  EXPECT_TRUE(overflow.Failed());
}

std::string CallRecord(std::uint32_t rpcVersion, std::uint32_t credentialLength, std::string arguments = "args") {
  XdrWriter w;
  w.Uint(42)
      .Uint(0)
      .Uint(rpcVersion)
      .Uint(0x0607AF)
      .Uint(1)
      .Uint(11)
      .Uint(1)
      .Opaque(std::string(credentialLength, 'c'));
  w.Uint(0).Opaque("");
  return w.Data() + arguments;
}

TEST(ParseCall, ReadsTheHeaderAndLeavesTheArguments) {
  std::string rejected;
  const auto call = ParseCall(CallRecord(2, 20), rejected);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->xid, 42u);
  EXPECT_EQ(call->program, 0x0607AFu);
  EXPECT_EQ(call->procedure, 11u);
  EXPECT_EQ(call->arguments, "args");
  EXPECT_TRUE(rejected.empty());
}

TEST(ParseCall, RefusesWhatIsNoCallAndAnswersAnotherRpcVersion) {
  std::string rejected;
  EXPECT_FALSE(ParseCall(CallRecord(2, 401), rejected)) << "a credential over RFC 5531's 400 bytes";
  EXPECT_TRUE(rejected.empty());
  EXPECT_FALSE(ParseCall(CallRecord(2, 8).substr(0, 30), rejected)) << "cut short";
  EXPECT_FALSE(ParseCall(XdrWriter().Uint(42).Uint(1).Data(), rejected)) << "a reply, not a call";
  EXPECT_TRUE(rejected.empty());
  EXPECT_FALSE(ParseCall(CallRecord(3, 0), rejected));
  // A denied reply, RPC_MISMATCH, naming version 2 as the only one.
  EXPECT_EQ(rejected, XdrWriter().Uint(42).Uint(1).Uint(1).Uint(0).Uint(2).Uint(2).Data());
}

}  // namespace
}  // namespace ondix::vxi11

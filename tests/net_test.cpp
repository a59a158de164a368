// The transport kit on its own: who may connect, slots and their caps, and connections over
// loopback (caps, the idle time-out, output kept in order, a peer that takes no output).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "error_category.h"
#include "net/access.h"
#include "net/log.h"
#include "net/slots.h"
#include "net/transport.h"

namespace ondix::net {
namespace {

using asio::ip::tcp;

TEST(Access, ListenAndAllowedNetworks) {
  EXPECT_EQ(ParseListen("127.0.0.1:5025").port, 5025);
  EXPECT_EQ(ParseListen("[::1]:5025").address, "::1");
  EXPECT_EQ(ParseListen("127.0.0.1:0").port, 0) << "any free port";
  for (const char* bad : {"5025", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "host:5025", "[::1:5025",
                          "127.0.0.1:+15170", "127.0.0.1: 5025", "127.0.0.1:-1", "127.0.0.1:005025"})
    EXPECT_EQ(testing::CategoryThrown([&] { ParseListen(bad); }), ErrorCategory::Usage) << bad;

  Network lab;
  ASSERT_TRUE(Network::Parse("192.168.10.0/23", lab));
  EXPECT_TRUE(lab.Contains("192.168.11.200"));
  EXPECT_FALSE(lab.Contains("192.168.12.1"));
  EXPECT_TRUE(lab.Contains("::ffff:192.168.10.7")) << "an IPv4 peer on an IPv6 socket";
  Network one;
  ASSERT_TRUE(Network::Parse("10.1.2.3", one));
  EXPECT_TRUE(one.Contains("10.1.2.3"));
  EXPECT_FALSE(one.Contains("10.1.2.4"));
  Network v6;
  ASSERT_TRUE(Network::Parse("fd00::/8", v6));
  EXPECT_TRUE(v6.Contains("fd12::1"));
  EXPECT_FALSE(v6.Contains("10.0.0.1"));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "lab", "10.0.0.0/8x"})
    EXPECT_FALSE(Network::Parse(bad, one)) << bad;
}

TEST(Access, AnAddressBeyondLoopbackNeedsNetworksAllowed) {
  EXPECT_EQ(testing::CategoryThrown([] { Access("0.0.0.0:5025", {}); }), ErrorCategory::Usage);
  EXPECT_EQ(testing::CategoryThrown([] { Access("127.0.0.1:5025", {"lab"}); }), ErrorCategory::Usage);
  const Access lab("0.0.0.0:5025", {"10.0.0.0/8"});
  EXPECT_TRUE(lab.Allowed(asio::ip::make_address("10.9.8.7")));
  EXPECT_TRUE(lab.Allowed(asio::ip::make_address("::ffff:127.0.0.1"))) << "loopback always";
  EXPECT_FALSE(lab.Allowed(asio::ip::make_address("192.168.1.1")));
}

struct Member final : Slot {
  Member(Slots& slots, const char* peer, int age, bool idle)
      : slots(slots),
        peer(asio::ip::make_address(peer)),
        since(SteadyClock::now() - std::chrono::seconds(age)),
        idle(idle) {
    slots.Add(*this);
  }
  const asio::ip::address& PeerAddress() const override { return peer; }
  bool Idle() const override { return idle; }
  SteadyClock::time_point LastActive() const override { return since; }
  void GiveWay(const std::string&) override {
    gaveWay = true;
    slots.Remove(*this);
  }
  Slots& slots;
  asio::ip::address peer;
  SteadyClock::time_point since;
  bool idle, gaveWay = false;
};

TEST(Slots, AtACapTheIdlestOfTheSamePeerGivesWayElseAnyonesElseTheNewcomerIsRefused) {
  ServerLog log(false, true);
  Slots slots("test ", "sessions", {3, 2});
  Member a(slots, "10.0.0.1", 50, true), b(slots, "10.0.0.1", 10, true), c(slots, "10.0.0.2", 99, true);
  // The same peer at its cap: its own idlest goes, though another peer's is idler still.
  EXPECT_TRUE(slots.MakeRoom(asio::ip::make_address("10.0.0.1"), "newcomer", log));
  EXPECT_TRUE(a.gaveWay);
  EXPECT_FALSE(c.gaveWay);
  // The cap in total: anyone's idlest.
  Member d(slots, "10.0.0.1", 0, false);
  EXPECT_TRUE(slots.MakeRoom(asio::ip::make_address("10.0.0.3"), "third", log));
  EXPECT_TRUE(c.gaveWay);
  // A peer at its cap with every one of its own busy is refused, even with others idle.
  b.idle = false;
  Member e(slots, "10.0.0.4", 500, true);
  EXPECT_FALSE(slots.MakeRoom(asio::ip::make_address("10.0.0.1"), "fourth", log));
  EXPECT_FALSE(e.gaveWay);
  EXPECT_EQ(slots.Count(), 3u);
}

// A server of the kit on loopback, run on a thread of its own; each connection answers what it
// reads with what `answer` makes of it.
class Echo final : public Connection {
 public:
  using Answer = std::function<std::string(std::string_view)>;
  Echo(Transport& transport, tcp::socket socket, std::string name, Answer answer, std::atomic<bool>& busy)
      : Connection(transport, std::move(socket), std::move(name)), answer_(std::move(answer)), busy_(busy) {}

 private:
  void Received(std::string_view data) override {
    Touch();
    Send(answer_(data));
  }
  bool Busy() const override { return busy_; }
  Answer answer_;
  std::atomic<bool>& busy_;
};

class Loopback {
 public:
  explicit Loopback(Caps caps, std::chrono::seconds idle = std::chrono::seconds(0), Echo::Answer answer = nullptr)
      : access_("127.0.0.1:0", {}), kit_{io_, log_, access_, idle}, transport_(kit_, "test ", caps) {
    if (!answer) answer = [](std::string_view data) { return std::string(data); };
    transport_.Listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    transport_.Accept([this, answer](tcp::socket socket, std::string name) {
      return std::make_shared<Echo>(transport_, std::move(socket), std::move(name), answer, busy);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Loopback() {
    asio::post(io_, [this] { transport_.Stop(); });
    work_.reset();
    thread_.join();
  }
  tcp::socket Connect(const char* from = "127.0.0.1") {
    tcp::socket socket(client_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), transport_.Port()));
    return socket;
  }
  std::size_t Count() {
    auto count = std::make_shared<std::promise<std::size_t>>();  // outlives set_value's return
    auto counted = count->get_future();
    asio::post(io_, [this, count] { count->set_value(transport_.Count()); });
    return counted.get();
  }
  std::atomic<bool> busy{false};

 private:
  asio::io_context io_, client_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  ServerLog log_{false, true};
  Access access_;
  Kit kit_;
  Transport transport_;
  std::thread thread_;
};

std::string Exchange(tcp::socket& socket, const std::string& text) {
  asio::write(socket, asio::buffer(text));
  std::string answer(text.size(), '\0');
  asio::read(socket, asio::buffer(answer));
  return answer;
}

// Reads until the server closes; what came before the end.
std::string UntilClosed(tcp::socket& socket) {
  std::string all;
  char buffer[65536];
  std::error_code error;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error) return all;
    all.append(buffer, n);
  }
}

TEST(Transport, ABusyPeerAtItsCapIsRefusedAndAnIdleOneGivesWay) {
  Loopback server({8, 2});
  auto first = server.Connect(), second = server.Connect();
  EXPECT_EQ(Exchange(first, "a"), "a");
  EXPECT_EQ(Exchange(second, "b"), "b");
  server.busy = true;
  auto refused = server.Connect();
  EXPECT_EQ(UntilClosed(refused), "") << "closed at once, both busy";
  EXPECT_EQ(Exchange(first, "still"), "still");
  server.busy = false;
  auto third = server.Connect();
  EXPECT_EQ(Exchange(third, "c"), "c");
  EXPECT_EQ(UntilClosed(second), "") << "the idlest gave way: the first spoke since";
  EXPECT_EQ(Exchange(first, "d"), "d");
  // Another address is counted apart.
  auto other = server.Connect("127.0.0.2");
  EXPECT_EQ(Exchange(other, "e"), "e");
  EXPECT_EQ(server.Count(), 3u);
}

TEST(Transport, AConnectionIdleForTheTimeOutIsClosedAndABusyOneIsNot) {
  Loopback server({8, 8}, std::chrono::seconds(1));
  auto idle = server.Connect();
  EXPECT_EQ(Exchange(idle, "x"), "x");
  EXPECT_EQ(UntilClosed(idle), "");
  server.busy = true;
  auto busy = server.Connect();
  EXPECT_EQ(Exchange(busy, "y"), "y");
  // Past two time-outs it is still served.
  auto watch = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - watch < std::chrono::milliseconds(2500))
    EXPECT_EQ(Exchange(busy, "z"), "z");
  EXPECT_EQ(server.Count(), 1u);
}

TEST(Transport, AnswersQueuedWhileAWriteIsOnItsWayGoOutWholeAndInOrder) {
  // Each byte read is answered with a numbered line, many of them while one write is in flight.
  std::atomic<int> line{0};
  Loopback server({8, 8}, std::chrono::seconds(0), [&line](std::string_view data) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) out += std::to_string(line++) + std::string(1000, '.') + "\n";
    return out;
  });
  auto client = server.Connect();
  const int lines = 2000;
  asio::write(client, asio::buffer(std::string(lines, 'q')));
  asio::streambuf in;
  std::istream text(&in);
  for (int i = 0; i < lines; ++i) {
    asio::read_until(client, in, '\n');
    std::string got;
    std::getline(text, got);
    ASSERT_EQ(got, std::to_string(i) + std::string(1000, '.'));
  }
}

TEST(Transport, APeerThatTakesNoneOfItsOutputIsDroppedAfterTheTimeOut) {
  // 16 MiB for one byte: more than loopback's buffers hold, so the write stays on its way.
  Loopback server({8, 8}, std::chrono::seconds(1), [](std::string_view) { return std::string(16 << 20, 'x'); });
  auto client = server.Connect();
  asio::write(client, asio::buffer(std::string("go")));
  // It is not read: the server's write never ends, and the connection goes.
  while (server.Count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string got = UntilClosed(client);
  EXPECT_LT(got.size(), std::size_t{32} << 20) << "the rest was dropped, not sent";
}

}  // namespace
}  // namespace ondix::net

// VXI-11's core channel over loopback, on generators of the model behind a stand-in bus: links,
// writes and reads, and the lock between two links, as a client's calls carry them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <asio.hpp>
#include <thread>

#include "model_bus.h"
#include "scpi/server.h"
#include "vxi11/codes.h"
#include "vxi11/rpc.h"
#include "vxi11/vxi11_server.h"

namespace ondix::vxi11 {
namespace {

using asio::ip::tcp;

class Core {
 public:
  Core() {
    bus_.Add(Model100MHz, "SN-1");
    scpi::ServerOptions options;
    options.listen = "127.0.0.1:0";
    server_ = std::make_unique<scpi::Server>(options, bus_);
    // A portmapper port of its own: any free one, nothing asked of rpcbind.
    vxi11_ = std::make_unique<Server>(*server_, Options{0, 0});
    loop_ = std::thread([this] { server_->Run(); });
  }
  // Stopped as a service is: every connection closed, with what it held.
  ~Core() {
    kill(getpid(), SIGTERM);
    loop_.join();
  }
  std::uint16_t Port() const { return vxi11_->CorePort(); }

 private:
  testing::ModelBus bus_;
  std::unique_ptr<scpi::Server> server_;
  std::unique_ptr<Server> vxi11_;
  std::thread loop_;
};

// One client connection: a call, and its reply's results after the accepted-reply header.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  XdrReader Call(std::uint32_t procedure, const std::string& arguments) {
    XdrWriter call;
    call.Uint(++xid_).Uint(0).Uint(RpcVersion).Uint(CoreProgram).Uint(ChannelVersion).Uint(procedure);
    call.Uint(0).Opaque("").Uint(0).Opaque("");
    asio::write(socket_, asio::buffer(Framed(call.Data() + arguments)));
    while (true) {
      char buffer[4096];
      const std::size_t n = socket_.read_some(asio::buffer(buffer));
      EXPECT_TRUE(records_.Feed(std::string_view(buffer, n)));
      if (auto record = records_.Next()) {
        reply_ = *record;
        XdrReader in(reply_);
        for (int i = 0; i < 6; ++i) in.Uint();  // xid, reply, accepted, verifier (2), success
        return in;
      }
    }
  }
  std::int32_t Link(const std::string& device) {
    auto in = Call(CreateLink, XdrWriter().Int(1).Bool(false).Uint(0).Opaque(device).Data());
    EXPECT_EQ(in.Int(), NoError) << device;
    return in.Int();
  }
  std::int32_t Write(std::int32_t link, const std::string& data, std::uint32_t flags = End, std::uint32_t lockMs = 0) {
    return Call(DeviceWrite, XdrWriter().Int(link).Uint(1000).Uint(lockMs).Uint(flags).Opaque(data).Data()).Int();
  }
  std::string Read(std::int32_t link) {
    auto in = Call(DeviceRead, XdrWriter().Int(link).Uint(1024).Uint(1000).Uint(0).Uint(0).Uint(0).Data());
    EXPECT_EQ(in.Int(), NoError);
    in.Int();  // the reason
    return std::string(in.Opaque(1024));
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  RecordReader records_;
  std::string reply_;
  std::uint32_t xid_ = 0;
};

TEST(Vxi11Core, ALinkWritesAndReadsAndAnUnknownDeviceIsRefused) {
  Core core;
  Client c(core.Port());
  const std::int32_t link = c.Link("inst0");
  EXPECT_EQ(c.Write(link, "*IDN?\n"), NoError);
  EXPECT_EQ(c.Read(link).rfind("Ondix,Ondix-1,", 0), 0u);
  EXPECT_EQ(c.Call(CreateLink, XdrWriter().Int(1).Bool(false).Uint(0).Opaque("inst7").Data()).Int(),
            DeviceNotAccessible);
  EXPECT_EQ(c.Call(DestroyLink, XdrWriter().Int(link).Data()).Int(), NoError);
  EXPECT_EQ(c.Write(link, "*IDN?\n"), InvalidLink);
}

TEST(Vxi11Core, ALockHoldsAnotherLinksWriteUntilItsLockTimeOut) {
  Core core;
  Client holder(core.Port()), other(core.Port());
  const std::int32_t a = holder.Link("inst0"), b = other.Link("SN-1");
  EXPECT_EQ(holder.Call(DeviceLock, XdrWriter().Int(a).Uint(0).Uint(0).Data()).Int(), NoError);
  EXPECT_EQ(other.Write(b, "FREQ 1000\n"), DeviceLocked) << "refused at once without the wait flag";
  EXPECT_EQ(other.Write(b, "FREQ 1000\n", End | WaitLock, 50), DeviceLocked) << "after its lock time-out";
  EXPECT_EQ(holder.Call(DeviceUnlock, XdrWriter().Int(a).Data()).Int(), NoError);
  EXPECT_EQ(other.Write(b, "FREQ 1000;*OPC?\n"), NoError);
  EXPECT_EQ(other.Read(b), "1\n");
}

}  // namespace
}  // namespace ondix::vxi11

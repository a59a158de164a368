// One server for four generators, on an in-process bus whose every exchange takes as long as a
// full-speed USB write and read (1 ms), so that the server's own scaling is measured, not an
// emulation's: each client's sets per second on its own instrument's raw port beside the others
// against its rate alone, and FREQ? p99 on one instrument while all four sweep against idle.
//   build/bench/gateway_scaling [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "model_bus.h"
#include "raw/raw_socket.h"
#include "scpi/server.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
// The delay that every bus exchange sleeps before it runs (installed at 228). It stands for one
// full-speed USB write and read, so the rates measured here are bound by this delay and not by how
// fast the model answers.
constexpr auto Exchange = std::chrono::milliseconds(1);

// A blocking loopback TCP connection that speaks newline-ended lines. Any failure to connect, send
// or receive ends the whole process with exit(1), so a measurement never goes on over a broken
// connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::perror("connect"), std::exit(1);
    const int one = 1;
    // With Nagle's algorithm off, each short query leaves at once instead of waiting for the
    // previous segment to be acknowledged, which would inflate every round trip.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The destructor owns fd_ and closes it; copying is deleted so that no two objects ever close
  // the same descriptor.
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Returns the first whole line received and keeps any bytes after it in buffer_ for the next
  // call. For example, if "1\n2" arrives, this returns "1" and keeps "2". Every message passed
  // must therefore end in a query (the callers end theirs with *OPC? or ?), or recv blocks
  // forever.
  std::string Query(const std::string& message) {
    const std::string line = message + "\n";
    if (send(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) std::exit(1);
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      char chunk[512];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) std::exit(1);
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// Opens its own connection and, until the deadline, sends sets that each end in *OPC?, so each
// round trip waits for the set to finish. The count is divided by the real elapsed time, which
// includes the last query that ran past the deadline.
double SetsPerSecond(std::uint16_t port, double seconds) {
  Client client(port);
  const auto start = SteadyClock::now();
  // Converts the fractional seconds to the clock's own tick before adding them to a time point of
  // that clock.
  const auto deadline =
      start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  long count = 0;
  while (SteadyClock::now() < deadline) client.Query("FREQ " + std::to_string(1000 + count++ % 100000) + ";*OPC?");
  return static_cast<double>(count) / std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Times `count` sequential FREQ? round trips in microseconds and sorts them. With 5000 samples the
// index is 5000*99/100 = 4950, the 4951st smallest. `count` must be at least 1.
double P99(std::uint16_t port, int count = 5000) {
  Client client(port);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = SteadyClock::now();
    client.Query("FREQ?");
    times.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() * 99 / 100];
}

}  // namespace

int main(int argc, char** argv) {
  // An optional second argument gives the number of generators. It must be at least 1, because
  // ports[0] and alone[0] are read below.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::size_t Generators = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 4;
  sigset_t blocked;  // the server's loop takes SIGTERM; no other thread does
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // The mask is blocked before any thread is started, so every later thread inherits it; only the
  // loop thread unblocks SIGTERM (236), which is how the kill at 295 reaches server.Run.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  ondix::testing::ModelBus bus;
  for (std::size_t i = 0; i < Generators; ++i) bus.Add(ondix::Model100MHz, "SN-" + std::to_string(i));
  bus.BeforeExchange([] { std::this_thread::sleep_for(Exchange); });
  ondix::scpi::ServerOptions options;
  // Port 0 lets the system choose the listening port.
  options.listen = "127.0.0.1:0";
  ondix::scpi::Server server(options, bus);
  ondix::raw::Server sockets(server, {});
  std::vector<std::uint16_t> ports;
  // The ports are taken in the order of Instruments(), so ports[i] belongs to instrument i, as the
  // table rows assume.
  for (const auto& served : server.Instruments()) ports.push_back(served->RawPort());
  std::thread loop([&] {
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    server.Run();
  });

  // together is sized up front, so each client thread writes only its own slot and needs no lock.
  std::vector<double> alone, together(Generators);
  // Each instrument is measured alone, one after another, before any of them run at once.
  for (std::uint16_t port : ports) alone.push_back(SetsPerSecond(port, seconds));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < Generators; ++i)
    clients.emplace_back([&, i] { together[i] = SetsPerSecond(ports[i], seconds); });
  for (auto& c : clients) c.join();

  const double idle = P99(ports[0]);
  // Sweeping, at a bench's usual dwell and at none (each generator busy without a pause).
  std::vector<std::pair<std::string, double>> sweeping;
  // Each pass starts a sweep on every instrument (inst0 included), measures inst0's FREQ? p99 on a
  // fresh connection, then aborts all the sweeps.
  for (const char* dwell : {"10MS", "1MS", "0"}) {
    std::vector<std::unique_ptr<Client>> sweepers;
    for (std::uint16_t port : ports) {
      sweepers.push_back(std::make_unique<Client>(port));
      // The trailing status query gives Query an answer line to wait for, so the call returns only
      // after the server has answered the whole message that starts the sweep.
      sweepers.back()->Query(std::string("FREQ:STAR 1000;STOP 100000;MODE SWE;:SWE:POIN 1000;DWEL ") + dwell +
                             ";COUN INF;:INIT;:STAT:OPER:COND?");
    }
    sweeping.emplace_back(dwell, P99(ports[0]));
    // ABOR;*OPC? waits until each sweep has stopped, so the next pass starts from idle; the
    // sweepers' connections close when the vector leaves scope.
    for (auto& s : sweepers) s->Query("ABOR;*OPC?");
  }

  // inst0's sets while every other instrument sweeps at dwell 0, each its generator busy.
  double besideSweeps = 0;
  {
    std::vector<std::unique_ptr<Client>> sweepers;
    // The loop starts at 1 so that inst0 stays free for the sets being measured. With one
    // generator, nothing sweeps.
    for (std::size_t i = 1; i < Generators; ++i) {
      sweepers.push_back(std::make_unique<Client>(ports[i]));
      sweepers.back()->Query(
          "FREQ:STAR 1000;STOP 100000;MODE SWE;:SWE:POIN 1000;DWEL 0;COUN INF;:INIT;:STAT:OPER:COND?");
    }
    besideSweeps = SetsPerSecond(ports[0], seconds);
    for (auto& s : sweepers) s->Query("ABOR;*OPC?");
  }
  std::string status;
  {
    std::ifstream file("/proc/self/status");
    status.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Finds the label and parses the number after it; atol skips the whitespace in between. For
  // "Threads:\t5" this gives 5, and a label that is missing gives 0.
  const auto field = [&status](const char* name) {
    const auto at = status.find(name);
    return at == std::string::npos ? 0L : std::atol(status.c_str() + at + std::strlen(name));
  };

  std::printf("| instrument | sets/s alone | sets/s beside %zu others | ratio |\n|---|---|---|---|\n", Generators - 1);
  for (std::size_t i = 0; i < Generators; ++i)
    std::printf("| inst%zu | %.0f | %.0f | %.2fx (goal at least 0.9x) |\n", i, alone[i], together[i],
                together[i] / alone[i]);
  std::printf("\n| FREQ? p99 on inst0 while all %zu sweep | idle | sweeping | ratio |\n|---|---|---|---|\n",
              Generators);
  for (const auto& [dwell, p99] : sweeping)
    std::printf("| dwell %s | %.1f us | %.1f us | %.2fx (goal at most 2x) |\n", dwell.c_str(), idle, p99, p99 / idle);
  std::printf("\ninst0's sets beside %zu instruments sweeping at dwell 0: %.0f/s, %.2fx its rate alone\n",
              Generators - 1, besideSweeps, besideSweeps / alone[0]);
  std::printf("this process (the server and the generators' models): %ld KiB, %ld threads, for %zu instruments\n",
              field("VmRSS:"), field("Threads:"), Generators);
  // Only the loop thread has SIGTERM unblocked, so the signal ends server.Run there and the join
  // can return.
  kill(getpid(), SIGTERM);
  loop.join();
  return 0;
}

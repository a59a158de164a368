// Round trips through `ondix1ctl serve` over loopback, against what they cannot go below: a bare
// loopback round trip, and one set-word exchange through the link. Run under ondix1-virtual:
//   build/ondix1-virtual -- build/bench/scpi_benchmark build/ondix1ctl
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/libusb_pipes.h"
#include "link/usb_link.h"

extern char** environ;

namespace {

const char* ctl = "ondix1ctl";
pid_t server = -1;
constexpr int ServerPort = 5791, EchoPort = 5792;

int Connect(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

// Sends one line and reads one back.
bool RoundTrip(int fd, const std::string& line, std::string& answer) {
  if (send(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) return false;
  answer.clear();
  char buffer[256];
  while (answer.empty() || answer.back() != '\n') {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// A loopback echo of whole lines, the least any server can answer with.
void Echo() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(EchoPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  const int fd = accept(listener, nullptr, nullptr);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buffer[256];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) send(fd, buffer, static_cast<std::size_t>(n), 0);
  close(fd);
  close(listener);
}

void BareLoopbackRoundTrip(benchmark::State& state) {
  static std::thread echo(Echo);
  static const int fd = Connect(EchoPort);
  std::string answer;
  for (auto _ : state)
    if (!RoundTrip(fd, "FREQ?\n", answer)) return state.SkipWithError("echo failed");
}

void SetWordExchange(benchmark::State& state) {
  ondix::LibusbPipes pipes;
  ondix::UsbLink link(pipes);
  link.OpenUsbLink();
  if (!link.IsOpen()) return state.SkipWithError("no virtual generator: run under ondix1-virtual");
  ondix::PacketBuffer send{}, answer{};
  std::uint8_t i = 0;
  for (auto _ : state) {
    std::uint32_t length = 4;
    const std::uint32_t packet = ondix::BuildSetWordPacket(send, {i++, 0x10, 0, 0});
    if (link.ExchangePacket(send, packet, answer, length, 250, 250) != ondix::ExchangeComplete)
      return state.SkipWithError("exchange failed");
  }
}

int Server() {
  static int fd = -1;
  if (fd >= 0) return fd;
  std::string listen = "127.0.0.1:" + std::to_string(ServerPort);
  char* argv[] = {const_cast<char*>(ctl), const_cast<char*>("serve"), const_cast<char*>("--listen"), listen.data(), nullptr};
  if (posix_spawnp(&server, ctl, nullptr, nullptr, argv, environ) != 0) return -1;
  return fd = Connect(ServerPort);
}

void FreqOpcRoundTrip(benchmark::State& state) {
  const int fd = Server();
  if (fd < 0) return state.SkipWithError("no server");
  std::string answer;
  unsigned hertz = 1000;
  for (auto _ : state)
    if (!RoundTrip(fd, "FREQ " + std::to_string(hertz++) + ";*OPC?\n", answer) || answer != "1\n")
      return state.SkipWithError("bad answer");
}

void FreqQueryRoundTrip(benchmark::State& state) {
  const int fd = Server();
  if (fd < 0) return state.SkipWithError("no server");
  std::string answer;
  for (auto _ : state)
    if (!RoundTrip(fd, "FREQ?\n", answer)) return state.SkipWithError("no answer");
}

// FREQ? while `state.range(0)` other clients set the frequency as fast as they can: the query
// needs no exchange, so it should not wait behind theirs. Reports its median and 99th percentile.
void FreqQueryWhileOthersSet(benchmark::State& state) {
  const int fd = Server();
  if (fd < 0) return state.SkipWithError("no server");
  std::atomic<bool> stop{false};
  std::vector<std::thread> setters;
  for (int n = 0; n < state.range(0); ++n)
    setters.emplace_back([&stop, n] {
      const int own = Connect(ServerPort);
      std::string answer;
      for (unsigned hertz = 1000 + 100000 * n; !stop && RoundTrip(own, "FREQ " + std::to_string(hertz) + ";*OPC?\n", answer); ++hertz) {
      }
      close(own);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> micros;
  std::string answer;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RoundTrip(fd, "FREQ?\n", answer)) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  for (auto& t : setters) t.join();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

BENCHMARK(BareLoopbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SetWordExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FreqOpcRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FreqQueryRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FreqQueryWhileOthersSet)->Arg(0)->Arg(4)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) ctl = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  std::_Exit(0);  // the echo thread still waits for its client
}

// Round trips through `ondix1ctl serve` over loopback, against what they cannot go below: a bare
// loopback round trip, and one set-word exchange through the link. Run under ondix1-virtual:
//   build/ondix1-virtual -- build/bench/scpi_benchmark build/ondix1ctl
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "vxi11/rpc.h"
#include "vxi11/vxi11_server.h"

extern char** environ;

namespace {

const char* ctl = "ondix1ctl";
pid_t server = -1;
constexpr int ServerPort = 5791, EchoPort = 5792, Vxi11Port = 5793, WebPort = 5794;

// `receiveBuffer`: a small one, for a client that reads nothing and should be found out soon.
int Connect(int port, int receiveBuffer = 0) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
  std::string vxi11 = std::to_string(Vxi11Port), web = std::to_string(WebPort);
  char* argv[] = {const_cast<char*>(ctl),
                  const_cast<char*>("serve"),
                  const_cast<char*>("--listen"),
                  listen.data(),
                  const_cast<char*>("--vxi11-port"),
                  vxi11.data(),
                  const_cast<char*>("--web-port"),
                  web.data(),
                  nullptr};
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

std::uint32_t rpcXid = 0;

std::string RpcRecord(std::uint32_t procedure, const std::string& arguments) {
  using ondix::vxi11::XdrWriter;
  return ondix::vxi11::Framed(XdrWriter()
                                  .Uint(++rpcXid)
                                  .Uint(0)
                                  .Uint(2)
                                  .Uint(ondix::vxi11::CoreProgram)
                                  .Uint(1)
                                  .Uint(procedure)
                                  .Uint(0)
                                  .Uint(0)
                                  .Uint(0)
                                  .Uint(0)
                                  .Data() +
                              arguments);
}

// The results (after the 24-byte reply header) of `count` replies on a VXI-11 core channel.
bool RpcReplies(int fd, std::size_t count, std::vector<std::string>& results) {
  static ondix::vxi11::RecordReader reader;
  results.clear();
  char buffer[4096];
  while (results.size() < count) {
    if (auto record = reader.Next()) {
      if (record->size() < 24) return false;
      results.push_back(record->substr(24));
      continue;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  }
  return true;
}

bool Send(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
}

// A link on the VXI-11 core channel; -1 without one.
int Vxi11Link(std::uint32_t& link) {
  using ondix::vxi11::XdrWriter;
  if (Server() < 0) return -1;
  const int fd = Connect(Vxi11Port);
  std::vector<std::string> results;
  if (fd < 0 || !Send(fd, RpcRecord(10, XdrWriter().Int(1).Bool(false).Uint(0).Opaque("inst0").Data())) ||
      !RpcReplies(fd, 1, results))
    return -1;
  ondix::vxi11::XdrReader created(results[0]);
  const std::uint32_t error = created.Uint();
  link = created.Uint();
  return error == 0 ? fd : -1;
}

// FREQ? over VXI-11: device_write, then device_read of the answer. As clients make them (PyVISA,
// lxi-tools), the write's reply comes before the read is sent: two round trips where the raw
// socket needs one. With `state.range(0)`, both calls go at once, as RPC over TCP allows.
void Vxi11FreqQueryRoundTrip(benchmark::State& state) {
  using ondix::vxi11::XdrWriter;
  std::uint32_t link = 0;
  const int fd = Vxi11Link(link);
  if (fd < 0) return state.SkipWithError("no link");
  const bool pipelined = state.range(0) != 0;
  const std::string write = XdrWriter().Uint(link).Uint(1000).Uint(0).Uint(8).Opaque("FREQ?\n").Data();
  const std::string read = XdrWriter().Uint(link).Uint(1024).Uint(1000).Uint(0).Uint(0).Uint(0).Data();
  std::vector<std::string> results;
  for (auto _ : state) {
    const bool answered = pipelined ? Send(fd, RpcRecord(11, write) + RpcRecord(12, read)) && RpcReplies(fd, 2, results)
                                    : Send(fd, RpcRecord(11, write)) && RpcReplies(fd, 1, results) &&
                                          Send(fd, RpcRecord(12, read)) && RpcReplies(fd, 1, results);
    if (!answered || results.back().size() < 12) return state.SkipWithError("no answer");
  }
  close(fd);
}

// One HTTP/1.1 request on a kept-alive connection; the body of the response.
bool HttpRequest(int fd, const std::string& request, std::string& body) {
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
  std::string in;
  char buffer[4096];
  std::size_t end = std::string::npos, length = 0;
  for (;;) {
    if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
      const auto at = in.find("Content-Length: ");
      if (at == std::string::npos || in.compare(9, 3, "200") != 0) return false;
      length = std::stoul(in.substr(at + 16));
    }
    if (end != std::string::npos && in.size() >= end + 4 + length) {
      body = in.substr(end + 4, length);
      return true;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

// A set as the page makes it, through its API, against FreqOpcRoundTrip over the raw socket.
void PageApiSetRoundTrip(benchmark::State& state) {
  if (Server() < 0) return state.SkipWithError("no server");
  const int fd = Connect(WebPort);
  std::string page;
  if (fd < 0 || !HttpRequest(fd, "GET /inst0/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", page))
    return state.SkipWithError("no page");
  const auto at = page.find("csrf-token\" content=\"");
  if (at == std::string::npos) return state.SkipWithError("no token");
  const std::string token = page.substr(at + 21, 32);
  const auto id = page.find("page-id\" content=\"");
  if (id == std::string::npos) return state.SkipWithError("no page id");
  const std::string pageId = page.substr(id + 18, 32);
  std::string answer;
  unsigned hertz = 1000;
  for (auto _ : state) {
    const std::string message = "FREQ " + std::to_string(hertz++) + ";*OPC?";
    const std::string request = "POST /api/scpi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-CSRF-Token: " + token +
                                "\r\nX-Page-Id: " + pageId + "\r\nContent-Length: " + std::to_string(message.size()) +
                                "\r\n\r\n" + message;
    if (!HttpRequest(fd, request, answer) || answer != "1\n") return state.SkipWithError("bad answer");
  }
  close(fd);
}

// FREQ? on `fd` for each iteration, with its median and 99th percentile as counters.
void TimeQueries(benchmark::State& state, int fd) {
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
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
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
      for (unsigned hertz = 1000 + 100000 * n;
           !stop && RoundTrip(own, "FREQ " + std::to_string(hertz) + ";*OPC?\n", answer); ++hertz) {}
      close(own);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TimeQueries(state, fd);
  stop = true;
  for (auto& t : setters) t.join();
}

// 8 clients, each sending 2000 FREQ? at once and then reading its 2000 answers: the messages per
// second the server carries when clients pipeline.
void PipelinedFreqQueries(benchmark::State& state) {
  if (Server() < 0) return state.SkipWithError("no server");
  constexpr int Clients = 8, Messages = 2000;
  std::string burst;
  for (int i = 0; i < Messages; ++i) burst += "FREQ?\n";
  std::vector<int> fds;
  for (int n = 0; n < Clients; ++n) fds.push_back(Connect(ServerPort));
  for (auto _ : state) {
    std::vector<std::thread> clients;
    std::atomic<bool> failed{false};
    for (const int fd : fds)
      clients.emplace_back([fd, &burst, &failed] {
        std::thread sender([fd, &burst] { Send(fd, burst); });
        char buffer[65536];
        for (int lines = 0; lines < Messages;) {
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            failed = true;
            break;
          }
          lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
        }
        sender.join();
      });
    for (auto& c : clients) c.join();
    if (failed) return state.SkipWithError("a client lost its answers");
  }
  state.SetItemsProcessed(state.iterations() * Clients * Messages);
  for (const int fd : fds) close(fd);
}

// FREQ? from a well-behaved client while 200 slowloris connections and 1000 event streams that
// read nothing hold at the page: its median and 99th percentile, against FreqQueryWhileOthersSet/0.
void FreqQueryUnderAttack(benchmark::State& state) {
  const int fd = Server();
  if (fd < 0) return state.SkipWithError("no server");
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> attackers;
  for (int i = 0; i < 200; ++i) {
    const int a = Connect(WebPort);
    if (a >= 0) Send(a, "GET / HTTP/1.1\r\nHo"), attackers.push_back(a);
  }
  for (int i = 0; i < 1000; ++i) {
    const int a = Connect(WebPort, 4096);
    if (a >= 0) Send(a, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), attackers.push_back(a);
  }
  // The server has taken them all in (and refused most): what is measured is the siege.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  TimeQueries(state, fd);
  for (const int a : attackers) close(a);
}

BENCHMARK(BareLoopbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SetWordExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FreqOpcRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FreqQueryRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Vxi11FreqQueryRoundTrip)->ArgName("pipelined")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PageApiSetRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FreqQueryWhileOthersSet)->Arg(0)->Arg(4)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PipelinedFreqQueries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FreqQueryUnderAttack)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 10,000-point list: loaded in messages of 400 points (the server's time, and a round trip per
// message, which bounds it from above), then run at dwell 0: its points per second against
// SetWordExchange, one exchange's rate.
constexpr int ListPoints = 10000;

std::vector<std::string> ListMessages() {
  std::vector<std::string> messages;
  for (int at = 0; at < ListPoints; at += 400) {
    std::string m = at == 0 ? "LIST:FREQ " : "LIST:FREQ:APP ";
    for (int n = at; n < at + 400; ++n) m += (n == at ? "" : ",") + std::to_string(1000 + 7 * n);
    messages.push_back(m + ";*OPC?\n");
  }
  return messages;
}

void ListLoad10000(benchmark::State& state) {
  const int fd = Server();
  if (fd < 0) return state.SkipWithError("no server");
  const auto messages = ListMessages();
  std::string answer;
  for (auto _ : state)
    for (const std::string& m : messages)
      if (!RoundTrip(fd, m, answer) || answer != "1\n") return state.SkipWithError("list refused");
}

void List10000AtDwell0(benchmark::State& state) {
  const int fd = Server();
  if (fd < 0) return state.SkipWithError("no server");
  std::string answer;
  for (const std::string& m : ListMessages()) RoundTrip(fd, m, answer);
  RoundTrip(fd, "LIST:DWEL 0;:FREQ:MODE LIST;*OPC?\n", answer);
  for (auto _ : state)
    if (!RoundTrip(fd, "INIT;*OPC?\n", answer) || answer != "1\n") return state.SkipWithError("the list did not run");
  RoundTrip(fd, "FREQ:MODE CW;*OPC?\n", answer);
  state.SetItemsProcessed(state.iterations() * ListPoints);
}

BENCHMARK(ListLoad10000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(List10000AtDwell0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

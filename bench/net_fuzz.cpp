// Mutated and random ONC RPC records, HTTP requests and HiSLIP messages: first through the RPC
// framing and call parsing alone, then over loopback into a running server (VXI-11 core channel,
// portmapper on TCP and UDP, the web page, HiSLIP's channels), as the network would send them. No
// crash, no sanitizer report (build with -DONDIX_SANITIZE=address,undefined), and afterwards the
// server still opens a link and answers *IDN? over VXI-11 and HiSLIP and its state over HTTP.
// Exits 0 when all is well.
// Run: build/bench/net_fuzz [MESSAGES] [SEED]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/bus.h"
#include "hislip/hislip_server.h"
#include "scpi/server.h"
#include "vxi11/rpc.h"
#include "vxi11/vxi11_server.h"
#include "web/http_server.h"

namespace {

using ondix::vxi11::XdrWriter;

// The one generator behind every random choice, seeded in main. The offline phase repeats exactly
// for a given seed. The network phase can diverge between runs, because the draws at 565 and 570
// are skipped when an exchange has already failed.
std::mt19937_64 random_;

// Applies 0 to 4 edits and stops early once the text is empty. Each edit picks a position and
// replaces, inserts, erases (erase clamps at the end), inserts a run of up to 299 copies,
// truncates, or writes an arbitrary byte there. The alphabet must not be empty, since its size is
// a divisor.
std::string Mutated(std::string text, const std::string& alphabet) {
  for (unsigned m = random_() % 5; m > 0 && !text.empty(); --m) {
    const std::size_t at = random_() % text.size();
    switch (random_() % 6) {
      case 0: text[at] = alphabet[random_() % alphabet.size()]; break;
      case 1: text.insert(at, 1, alphabet[random_() % alphabet.size()]); break;
      case 2: text.erase(at, 1 + random_() % 8); break;
      case 3: text.insert(at, random_() % 300, alphabet[random_() % alphabet.size()]); break;
      // Since at < size, this always shortens the text, down to empty when at is 0.
      case 4: text.resize(at); break;
      default: text[at] = static_cast<char>(random_() % 256); break;
    }
  }
  return text;
}

// A random xid, then fixed header words with the program and procedure between them; the arguments
// are appended unframed, so callers frame the result themselves.
std::string Call(std::uint32_t program, std::uint32_t procedure, const std::string& arguments) {
  return XdrWriter()
             .Uint(static_cast<std::uint32_t>(random_()))
             .Uint(0)
             .Uint(2)
             .Uint(program)
             .Uint(1)
             .Uint(procedure)
             .Uint(0)
             .Uint(0)
             .Uint(0)
             .Uint(0)
             .Data() +
         arguments;
}

// The calls a VXI-11 client makes, with link ids near the ones the server hands out.
std::string RpcSeed() {
  const std::uint32_t link = static_cast<std::uint32_t>(random_() % 8);
  XdrWriter a;
  // Eleven fixed shapes plus a default (1 in 12) that sends a random program with procedure 0 to
  // 39 and no arguments.
  switch (random_() % 12) {
    case 0: return Call(ondix::vxi11::CoreProgram, 10, a.Int(1).Bool(random_() % 2).Uint(100).Opaque("inst0").Data());
    case 1:
      return Call(ondix::vxi11::CoreProgram, 11, a.Uint(link).Uint(100).Uint(100).Uint(8).Opaque("*IDN?\n").Data());
    case 2:
      return Call(ondix::vxi11::CoreProgram, 12, a.Uint(link).Uint(1024).Uint(50).Uint(50).Uint(0).Uint('\n').Data());
    // Procedures 13 to 17 are given one shared argument layout, and 19 to 26 (at 379) another.
    case 3: return Call(ondix::vxi11::CoreProgram, 13 + random_() % 5, a.Uint(link).Uint(0).Uint(50).Uint(50).Data());
    case 4: return Call(ondix::vxi11::CoreProgram, 18, a.Uint(link).Uint(1).Uint(50).Data());
    case 5: return Call(ondix::vxi11::CoreProgram, 19 + random_() % 8, a.Uint(link).Data());
    case 6: return Call(ondix::vxi11::AbortProgram, 1, a.Uint(link).Data());
    case 7: return Call(100000, 3, a.Uint(ondix::vxi11::CoreProgram).Uint(1).Uint(6).Uint(0).Data());
    case 8: return Call(100000, 4, "");
    case 9:
      return Call(ondix::vxi11::CoreProgram, 11,
                  a.Uint(link).Uint(100).Uint(100).Uint(8).Opaque("FREQ:STAR 1;STOP 2;MODE SWE;:INIT\n").Data());
    case 10:
      return Call(ondix::vxi11::CoreProgram, 22,
                  a.Uint(link).Uint(0).Uint(50).Uint(50).Int(0x20000).Int(0).Opaque("x").Data());
    default: return Call(static_cast<std::uint32_t>(random_()), static_cast<std::uint32_t>(random_() % 40), "");
  }
}

std::string HttpSeed(const std::string& token, const std::string& pageId) {
  static const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/value?kind=frequency&text=1%20kHz HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /api/value?kind=duration&text=20ms&kind=count HTTP/1.0\r\n\r\n",
      "GET /lxi/identification HTTP/1.1\r\nConnection: close\r\n\r\n",
      "HEAD /app.js HTTP/1.1\r\n\r\n",
      "POST /api/scpi HTTP/1.1\r\nHost: localhost\r\nX-CSRF-Token: TOKEN\r\nX-Page-Id: PAGEID\r\nContent-Length: "
      "9\r\n\r\nFREQ 1000",
      "POST /api/scpi HTTP/1.1\r\nHost: localhost\r\nX-CSRF-Token: TOKEN\r\nX-Page-Id: PAGEID\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\n*IDN?\r\n0\r\n\r\n",
      "POST /api/scpi HTTP/1.1\r\nOrigin: http://127.0.0.1\r\nHost: 127.0.0.1\r\nX-CSRF-Token: TOKEN\r\nX-Page-Id: "
      "PAGEID\r\nContent-Length: 4\r\n\r\nABOR",
      "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /inst0/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /inst0/api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
  };
  // Only the first TOKEN and PAGEID in a seed are replaced. When the page gave no token, these
  // become empty headers.
  std::string request = seeds[random_() % seeds.size()];
  const auto at = request.find("TOKEN");
  if (at != std::string::npos) request.replace(at, 5, token);
  const auto page = request.find("PAGEID");
  if (page != std::string::npos) request.replace(page, 6, pageId);
  // The alphabet is weighted toward HTTP syntax (methods, separators, CR LF, hex digits), so the
  // mutations land near what a parser branches on.
  return Mutated(request, "GET POST/?&=%:\r\n0123456789abcdefABCDEF-;, \t");
}

// A HiSLIP message: 16 bytes of header and its payload.
std::string HislipMessage(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                          const std::string& payload) {
  // The header is "HS", the type and control bytes, the parameter in 4 big-endian bytes and the
  // payload length in 8. For example, "hislip0" gives a length field of seven zero bytes then 07,
  // and 16 + 7 bytes in all.
  std::string m = "HS";
  m += static_cast<char>(type);
  m += static_cast<char>(control);
  // Each cast keeps only the low 8 bits of the shifted value.
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>(parameter >> shift);
  for (int shift = 56; shift >= 0; shift -= 8)
    m += static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> shift);
  return m + payload;
}

// What a HiSLIP client sends on either channel, around session ids the server hands out.
std::string HislipSeed() {
  // The offset is even, from 0 to 14, so the ids run 0xFFFFFF00, 0xFFFFFF02, up to 0xFFFFFF0E.
  const std::uint32_t id = 0xFFFFFF00 + static_cast<std::uint32_t>(random_() % 8) * 2;
  switch (random_() % 12) {
    case 0: return HislipMessage(0, 0, 0x01000000u | 0x5858, "hislip0");
    case 1: return HislipMessage(17, 0, static_cast<std::uint32_t>(random_() % 4), "");
    case 2: return HislipMessage(7, 1, id, "*IDN?\n");
    case 3: return HislipMessage(6, 0, id, "FREQ 10");
    case 4: return HislipMessage(7, 0, id, "00;*OPC?\n");
    case 5: return HislipMessage(4, 1, 100, random_() % 2 ? "" : "key");
    case 6: return HislipMessage(4, 0, id, "");
    case 7: return HislipMessage(21, 1, id, "");
    case 8: return HislipMessage(19, 0, 0, "");
    case 9: return HislipMessage(8, 0, 0, "");
    // The explicit length keeps the embedded zero bytes, which a C string would cut off at the
    // first one.
    case 10: return HislipMessage(15, 0, 0, std::string("\0\0\0\0\0\x10\0\0", 8));
    default:
      return HislipMessage(static_cast<std::uint8_t>(random_()), static_cast<std::uint8_t>(random_()),
                           static_cast<std::uint32_t>(random_()), "");
  }
}

// On a datagram socket, connect only fixes the default peer, so a plain send works later. The
// one-second send timeout keeps a server that stops reading from blocking the fuzzer. Returns -1
// when the connect fails.
int Connect(std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type, 0);
  const timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends, and takes what has come back, waiting up to `waitMs` for the first of it; false once
// the server has closed (or takes nothing for a second).
bool Exchange(int fd, const std::string& data, std::string* answer = nullptr, int waitMs = 0) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
  // would end the fuzzer.
  if (!data.empty() && send(fd, data.data(), data.size(), MSG_NOSIGNAL) < 0) return false;
  pollfd ready{fd, POLLIN, 0};
  // poll waits only for the first data; the loop below then drains without blocking. EAGAIN means
  // nothing more has arrived yet (true), 0 means the peer closed (false).
  if (waitMs > 0) poll(&ready, 1, waitMs);
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (answer) answer->append(buffer, static_cast<std::size_t>(n));
  }
}

// Binds port 0, reads the port the system assigned, and closes the socket, so the VXI-11 server
// can be handed a known portmapper port.
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The parsing alone, many times faster than over sockets.
void Offline(long count) {
  // Each iteration uses a fresh reader and 1 to 3 framed records, a quarter of them mutated with
  // mark-like bytes; the whole stream is then mutated again. It is fed in random pieces of 1 to 64
  // bytes so that records split across reads. A failed Feed ends that stream.
  for (long n = 0; n < count; ++n) {
    ondix::vxi11::RecordReader reader;
    std::string stream;
    for (unsigned r = random_() % 3 + 1; r > 0; --r) {
      const std::string framed = ondix::vxi11::Framed(RpcSeed());
      // std::string with an explicit length keeps the \x00 that a C-string alphabet would end at.
      stream += random_() % 4 ? framed : Mutated(framed, std::string("\x80\x00\x01\xff", 4));
    }
    stream = Mutated(stream, std::string("\x80\x00\x01\x02\x07\xaf\xff", 7));
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t piece = 1 + random_() % 64;
      // substr clamps a piece that runs past the end of the stream.
      if (!reader.Feed(std::string_view(stream).substr(at, piece))) break;
      at += piece;
      while (auto record = reader.Next()) {
        std::string rejected;
        if (auto call = ondix::vxi11::ParseCall(*record, rejected)) {
          ondix::vxi11::XdrReader xdr(call->arguments);
          while (!xdr.Failed() && !xdr.AtEnd()) xdr.Opaque(random_() % 4096);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  // SEED defaults to 1, so runs repeat unless it is given.
  random_.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  Offline(messages * 20);

  ondix::scpi::ServerOptions options;
  options.listen = "127.0.0.1:0";
  options.devices = {"no-such-generator"};
  options.version = "fuzz";
  options.verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  options.idleTimeout = std::chrono::seconds(0);
  const auto bus = ondix::device::UsbBus();
  ondix::scpi::Server server(options, *bus);
  // Chosen ahead of time because the VXI-11 server takes the portmapper port as a setting. The
  // other servers get 0 and report their ports afterward.
  const std::uint16_t portmapper = FreePort();
  ondix::vxi11::Server vxi11(server, {0, portmapper});
  ondix::web::HttpServer web(server, {0, {}});
  ondix::hislip::Server hislip(server, {0});
  std::thread loop([&] { server.Run(); });

  std::string page;
  // The first call sends the GET; clearing `get` makes later calls only read, each waiting up to a
  // second, until the page's end arrives or the connection closes.
  int http = Connect(web.Port());
  for (std::string get = "GET /inst0/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; page.find("</html>") == std::string::npos;
       get.clear())
    if (!Exchange(http, get, &page, 1000)) break;
  close(http);
  const auto at = page.find("csrf-token\" content=\"");
  // 21 and 18 are the lengths of the two markers searched for. The value is the 32 characters
  // after each, or empty when the marker is missing.
  const std::string token = at == std::string::npos ? "" : page.substr(at + 21, 32);
  const auto id = page.find("page-id\" content=\"");
  const std::string pageId = id == std::string::npos ? "" : page.substr(id + 18, 32);

  // The UDP socket is connected once and kept. http becomes -1 because 547 closed it, so the loop
  // reconnects first.
  int core = -1, udp = Connect(portmapper, SOCK_DGRAM), hislipSync = -1, hislipAsync = -1;
  http = -1;
  long reconnects = 0;
  for (long n = 0; n < messages; ++n) {
    // reconnects counts every TCP connection opened here, the first ones included; the UDP socket
    // is not counted.
    if (core < 0) core = Connect(vxi11.CorePort()), ++reconnects;
    if (http < 0) http = Connect(web.Port()), ++reconnects;
    std::string record = RpcSeed();
    // A third of the records are mutated before framing, and 1 in 8 frames (562) after it, which
    // also hits the record mark.
    if (random_() % 3 == 0) record = Mutated(record, std::string("\x00\x01\x02\x07\xaf\xff", 6));
    const std::string framed =
        random_() % 8 ? ondix::vxi11::Framed(record) : Mutated(ondix::vxi11::Framed(record), "\x80\xff");
    // A failed exchange closes the channel, and the next iteration reconnects.
    if (!Exchange(core, framed)) close(core), core = -1;
    // Every fourth record also goes to the portmapper over UDP, where it is sent whole as one
    // datagram with no record mark.
    if (n % 4 == 0) send(udp, record.data(), record.size(), 0);
    // The web connection is also dropped at random (1 in 8), so both kept-alive and fresh
    // connections get requests.
    if (!Exchange(http, HttpSeed(token, pageId)) || random_() % 8 == 0) close(http), http = -1;
    // HiSLIP: a pair of channels, each sent seeds and their mutations.
    for (int* channel : {&hislipSync, &hislipAsync}) {
      if (*channel < 0) *channel = Connect(hislip.Port()), ++reconnects;
      const std::string message = HislipSeed();
      // Two in three messages go out unmutated, and 1 in 16 channels is closed even when the
      // exchange went through.
      if (!Exchange(*channel, random_() % 3 ? message : Mutated(message, std::string("HS\x00\x07\xff", 5))) ||
          random_() % 16 == 0)
        close(*channel), *channel = -1;
    }
  }
  for (int channel : {hislipSync, hislipAsync})
    if (channel >= 0) close(channel);
  if (core >= 0) close(core);
  if (http >= 0) close(http);
  close(udp);

  // Still a VXI-11 instrument: a link, *IDN? written, the answer read.
  core = Connect(vxi11.CorePort());
  std::string answer;
  // Opens a link to inst0 and waits up to a second for the reply.
  Exchange(core,
           ondix::vxi11::Framed(
               Call(ondix::vxi11::CoreProgram, 10, XdrWriter().Int(1).Bool(false).Uint(0).Opaque("inst0").Data())),
           &answer, 1000);
  // A reply of at least 32 bytes is taken as an answer to read the link from.
  bool alive = answer.size() >= 32;
  if (alive) {
    // The link id: after the record mark, xid, reply, accepted, verifier (2), status and error.
    ondix::vxi11::XdrReader reply(std::string_view(answer).substr(4));
    for (int i = 0; i < 6; ++i) reply.Uint();
    const std::uint32_t error = reply.Uint(), link = reply.Uint();
    answer.clear();
    // The fuzzer's last connection may still hold the lock until the server sees it close: the
    // write waits for it, as a client's with the wait flag does.
    Exchange(core,
             ondix::vxi11::Framed(Call(ondix::vxi11::CoreProgram, 11,
                                       XdrWriter().Uint(link).Uint(1000).Uint(5000).Uint(9).Opaque("*IDN?\n").Data())),
             nullptr, 1000);
    // Up to 100 reads, each waiting a second, until the identification appears.
    for (int tries = 0; tries < 100 && answer.find("Ondix,Ondix-1,") == std::string::npos; ++tries)
      Exchange(core,
               ondix::vxi11::Framed(Call(ondix::vxi11::CoreProgram, 12,
                                         XdrWriter().Uint(link).Uint(1024).Uint(1000).Uint(0).Uint(0).Uint(0).Data())),
               &answer, 1000);
    // Alive needs both a zero error from the link call and the identification.
    alive = error == 0 && answer.find("Ondix,Ondix-1,") != std::string::npos;
  }
  close(core);
  http = Connect(web.Port());
  answer.clear();
  Exchange(http, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &answer, 1000);
  // Up to 50 further reads of 100 ms each, until the state body arrives. Only the status line at
  // the very start is checked afterward.
  for (int tries = 0; tries < 50 && answer.find("\"present\"") == std::string::npos; ++tries)
    Exchange(http, "", &answer, 100);
  const bool webAlive = answer.rfind("HTTP/1.1 200 OK", 0) == 0;
  close(http);
  // And a HiSLIP instrument: a session opened, *IDN? asked.
  const int sync = Connect(hislip.Port()), asyncChannel = Connect(hislip.Port());
  answer.clear();
  Exchange(sync, HislipMessage(0, 0, 0x01000000u, "hislip0"), &answer, 1000);
  // Bytes 6 and 7 are the low half of the reply's 4-byte parameter field, by the layout
  // HislipMessage writes; a reply shorter than a header gives 0.
  const std::uint32_t session =
      answer.size() >= 16 ? static_cast<unsigned char>(answer[6]) << 8 | static_cast<unsigned char>(answer[7]) : 0;
  // The second connection is sent the session id just read, before any query is made on the first.
  Exchange(asyncChannel, HislipMessage(17, 0, session, ""), nullptr, 1000);
  answer.clear();
  // Asked with 0xFFFFFF00, the lowest of the ids HislipSeed uses.
  Exchange(sync, HislipMessage(7, 0, 0xFFFFFF00, "*IDN?\n"), &answer, 1000);
  for (int tries = 0; tries < 50 && answer.find("Ondix,Ondix-1,") == std::string::npos; ++tries)
    Exchange(sync, "", &answer, 100);
  const bool hislipAlive = answer.find("Ondix,Ondix-1,") != std::string::npos;
  close(sync);
  close(asyncChannel);

  // Ends server.Run, so the loop thread can be joined before the report is printed.
  kill(getpid(), SIGTERM);
  loop.join();
  std::printf(
      "%ld RPC records, HTTP requests and HiSLIP messages over loopback (%ld connections), %ld offline; "
      "afterwards VXI-11 *IDN?: %s, web state: %s, HiSLIP *IDN?: %s\n",
      messages, reconnects, messages * 20, alive ? "answered" : "NO ANSWER", webAlive ? "answered" : "NO ANSWER",
      hislipAlive ? "answered" : "NO ANSWER");
  // Exits 0 only when all three protocols still answered.
  return alive && webAlive && hislipAlive ? 0 : 1;
}

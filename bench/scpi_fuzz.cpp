// Mutated and random program messages through the SCPI parser and a session, a million by
// default: no crash, no sanitizer report (build with -DONDIX_SANITIZE=address,undefined), and
// the session still answers *IDN? afterwards. Exits 0 when all is well.
// Run: build/bench/scpi_fuzz [LINES] [SEED]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "device/bus.h"
#include "scpi/session.h"

int main(int argc, char** argv) {
  // A count strtol cannot read gives 0, and a negative count fails the loop test at once, so in
  // both cases no fuzzed message is sent and only the closing *IDN? check runs.
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  // The seed defaults to 1, so the same LINES and SEED replay the same sequence of messages, since
  // every choice below is drawn from this one generator in a fixed order.
  std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  // Valid messages to mutate, including numeric edge forms: exponents beyond the range of double,
  // a subnormal, very small fractions and 300-digit runs.
  const std::vector<std::string> seeds = {"*IDN?",
                                          "*RST",
                                          "*CLS",
                                          "*OPC?",
                                          "*WAI",
                                          "*ESR?",
                                          "*ESE 32",
                                          "*STB?",
                                          "*SRE 16",
                                          "*TST?",
                                          "*SAV 0",
                                          "*RCL 0",
                                          "FREQ 1000",
                                          "SOUR:FREQ:CW 1.5 MHZ",
                                          "freq:fix? MAX",
                                          "FREQ MIN;FREQ?",
                                          "FREQ:STAR 1KHZ;STOP 2KHZ",
                                          ":SWE:POIN 11;DWEL 10MS;SPAC LOG;COUN INF",
                                          "FREQ:MODE SWE;:INIT;*OPC?",
                                          "ABOR",
                                          "SYST:ERR?",
                                          "SYST:ERR:COUN?",
                                          "SYST:VERS?",
                                          "FREQ \"1000\"",
                                          "FREQ #H3E8",
                                          "FREQ 1e3 HZ",
                                          "INIT:IMM",
                                          "SWE:COUN 3",
                                          "FREQ DEF",
                                          ":SOURCE:FREQUENCY:CW 12.5e3HZ;:FREQ?;*ESR?",
                                          "*ESE 1e400",
                                          "SWE:DWEL 1e-400",
                                          "*SRE 5e-324",
                                          "FREQ 1e99999999999",
                                          "FREQ 0.000000000000000000000000000000000000001",
                                          "SWE:COUN 1e18",
                                          "FREQ " + std::string(300, '9'),
                                          "FREQ 1." + std::string(300, '0') + "1"};
  // Mutations draw from SCPI punctuation, quotes, digits, letters and tab, so most mutated lines
  // stay close to the grammar instead of being pure noise.
  const std::string alphabet = "*:;?, \"'#.+-eE0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\t";

  asio::io_context io;
  ondix::net::ServerLog log(false);
  const auto bus = ondix::device::UsbBus();
  ondix::scpi::Instrument instrument(io, *bus, "no-such-generator", {}, log);
  std::size_t answered = 0;
  std::string last;
  // Each answer is counted and the latest kept; only the one left in `last` after the closing
  // message is checked.
  ondix::scpi::Session session(instrument, log, "fuzz", "0", [&](std::string text) {
    ++answered;
    last = std::move(text);
  });

  const auto start = std::chrono::steady_clock::now();
  std::string line;
  for (long n = 0; n < lines; ++n) {
    // Kind 0, about one line in eight, is random bytes; kind 1 splices two seeds, joined by ';'
    // half the time and run together otherwise; kinds 2 to 7 start from a single seed.
    const unsigned kind = random() % 8;
    if (kind == 0) {  // random bytes
      // Length 0 to 63, so an empty message is possible, and bytes may be NUL or non-ASCII.
      line.assign(random() % 64, '\0');
      for (char& c : line) c = static_cast<char>(random() % 256);
    } else {  // a seed, or two spliced, mutated a few times
      line = seeds[random() % seeds.size()];
      if (kind == 1) line += (random() % 2 ? ";" : "") + seeds[random() % seeds.size()];
      // Zero to three mutations; the emptiness test is needed because erase can empty the line,
      // and `random() % 0` below would then divide by zero.
      for (unsigned m = random() % 4; m > 0 && !line.empty(); --m) {
        // `at` is below the size, so the replace and erase cases stay in range.
        const std::size_t at = random() % line.size();
        switch (random() % 5) {
          case 0: line[at] = alphabet[random() % alphabet.size()]; break;
          case 1: line.insert(at, 1, alphabet[random() % alphabet.size()]); break;
          case 2: line.erase(at, 1); break;
          // Inserts 0 to 499 copies of one digit, which makes numbers too long for any numeric
          // type.
          case 3: line.insert(at, random() % 500, static_cast<char>('0' + random() % 10)); break;  // long digit runs
          default: line[at] = static_cast<char>(random() % 256); break;
        }
      }
    }
    session.Message(line);
    // poll runs only the handlers that are ready and never blocks, so each message's follow-up
    // work finishes before the next message.
    io.poll();  // what the generator's absence answers
    // poll leaves the context stopped once it runs out of work, and a stopped context would not
    // run later handlers.
    io.restart();
  }
  // The rate covers only the fuzz loop, not the closing check.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  // Clears the error state and aborts any sweep a fuzzed INIT left running, so *IDN? is answered
  // from a known state.
  session.Message("*CLS;ABOR;*IDN?");
  while (!session.Idle() && io.poll() > 0) io.restart();
  // rfind at position 0 tests for a prefix.
  const bool alive = last.rfind("Ondix,Ondix-1,", 0) == 0;
  std::printf("%ld lines in %.2f s (%.0f per second), %zu answers; *IDN? afterwards: %s", lines, took.count(),
              static_cast<double>(lines) / took.count(), answered, alive ? last.c_str() : "NO ANSWER\n");
  // Exit status 1 when no identification came back.
  return alive ? 0 : 1;
}

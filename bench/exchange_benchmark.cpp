// One exchange through the program's link against the same exchange in raw libusb calls, both
// on the virtual generator. Run: build/bench/exchange_benchmark --benchmark_repetitions=5
// ONDIX_TIMER_SLACK_NS=1 runs it with the timer slack ondix1-virtual gives its command.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <sys/prctl.h>

#include <cstdlib>
#include <iostream>

#include "link/libusb_pipes.h"
#include "link/usb_link.h"
#include "sim/usb/usb_emulation.h"

namespace {

void LinkExchange(benchmark::State& state) {
  // A program of its own each time: the generator's interface is held by one at a time.
  ondix::LibusbPipes pipes;
  ondix::UsbLink link(pipes);
  link.OpenUsbLink();
  if (!link.IsOpen()) return state.SkipWithError("no virtual generator");
  ondix::PacketBuffer send{}, answer{};
  const std::uint32_t length = ondix::BuildReadRegPacket(send, ondix::RegModel);
  for (auto _ : state) {
    std::uint32_t answerLength = 4;
    if (link.ExchangePacket(send, length, answer, answerLength, 150, 150) != ondix::ExchangeComplete)
      return state.SkipWithError("exchange failed");
  }
}

void RawLibusbExchange(benchmark::State& state) {
  libusb_context* context = nullptr;
  libusb_init(&context);
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04D8, 0x000C);
  const auto close = [&] {
    if (handle != nullptr) libusb_release_interface(handle, 0), libusb_close(handle);
    libusb_exit(context);
  };
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
    close();
    return state.SkipWithError("no virtual generator");
  }
  unsigned char send[64] = {0x02, 0xC1}, answer[64];
  for (auto _ : state) {
    int done = 0;
    if (libusb_bulk_transfer(handle, 0x01, send, 2, &done, 150) != 0 ||
        libusb_bulk_transfer(handle, 0x81, answer, 64, &done, 150) != 0 || done != 4) {
      close();
      return state.SkipWithError("exchange failed");
    }
  }
  close();
}

BENCHMARK(LinkExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawLibusbExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (!ondix::sim::RunUnderUmockdevPreload(argv, error)) {
    std::cerr << error << '\n';
    return 1;
  }
  if (const char* slack = std::getenv("ONDIX_TIMER_SLACK_NS"))
    prctl(PR_SET_TIMERSLACK, std::strtoul(slack, nullptr, 10), 0UL, 0UL, 0UL);
  ondix::sim::GeneratorModel generator('d');
  ondix::sim::UsbEmulation emulation(generator);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

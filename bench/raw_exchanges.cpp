// The least a program can do for `ondix1ctl get`: raw libusb calls, no checks beyond the
// statuses, the same exchanges. With a count, that many set-word exchanges instead, and their
// rate on standard output. Run under ondix1-virtual.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return 1;
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04D8, 0x000C);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) return 1;
  unsigned char answer[64];
  int done = 0;
  const auto exchange = [&](unsigned char* packet, int length) {
    return libusb_bulk_transfer(handle, 0x01, packet, length, &done, 250) == 0 &&
           libusb_bulk_transfer(handle, 0x81, answer, sizeof answer, &done, 250) == 0;
  };
  if (argc > 1) {
    const long count = std::strtol(argv[1], nullptr, 10);
    unsigned char packet[5] = {0x01, 0, 0, 0, 0};
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      packet[1] = static_cast<unsigned char>(i);
      if (!exchange(packet, 5)) return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", static_cast<double>(count) / took.count());
  } else {
    for (unsigned char reg : {0xC1, 0x51, 0x61, 0x71, 0x81}) {
      unsigned char packet[2] = {0x02, reg};
      if (!exchange(packet, 2)) return 1;
    }
  }
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(context);
  return 0;
}

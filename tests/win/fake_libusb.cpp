// A stand-in libusb-1.0.dll for the tests under Wine: the entry points the link uses, over the
// virtual generator's model, in-process. It lives with the tests and never in a package.
//
// ONDIX_FAKE_USB configures it, comma-separated: model=d|P|B|0xNN, word=B0B1B2B3 (hex),
// serial=TEXT, lost-after=N, silent, answer-bytes=N, delay=MS, stall-writes, absent, busy,
// access-denied. ONDIX_FAKE_USB_LOG names a file that gets every packet and answer in hex.
// windows.h first: what follows builds on it.
#include <windows.h>

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/packets.h"
#include "sim/model/generator_model.h"

// Opaque in libusb's header, so they are defined here for this library to allocate; the int only
// gives each one a size.
struct libusb_context {
  int unused;
};
struct libusb_device {
  int unused;
};
// Keeps its device only so that libusb_get_device can return it.
struct libusb_device_handle {
  libusb_device* device;
};

namespace {

// By default: the 100 MHz model, no register word, no serial, no faults, and a device that is
// present, free and can be opened.
struct Setup {
  ondix::ModelCode model = ondix::Model100MHz;
  std::vector<std::uint8_t> word;
  std::string serial;
  ondix::sim::Faults faults;
  bool absent = false, busy = false, accessDenied = false;
};

// Items are split at commas and then at their first '='; an item without '=' gets an empty value,
// and unknown keys are skipped. "model=P,delay=20" sets the model code to the byte 'P' and a 20 ms
// answer delay.
Setup Read() {
  Setup setup;
  const char* text = std::getenv("ONDIX_FAKE_USB");
  std::string rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    // The last item has no comma after it, so rest becomes empty and the loop ends.
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const auto equals = item.find('=');
    const std::string key = item.substr(0, equals), value = equals == std::string::npos ? "" : item.substr(equals + 1);
    // A single character is the code itself; anything longer is read as hex, with or without "0x".
    if (key == "model")
      setup.model = value.size() == 1 ? static_cast<ondix::ModelCode>(value[0])
                                      : static_cast<ondix::ModelCode>(std::strtoul(value.c_str(), nullptr, 16));
    else if (key == "word")
      for (std::size_t i = 0; i + 1 < value.size(); i += 2)
        setup.word.push_back(static_cast<std::uint8_t>(std::strtoul(value.substr(i, 2).c_str(), nullptr, 16)));
    else if (key == "serial")
      setup.serial = value;
    else if (key == "lost-after")
      setup.faults.lostAfterPackets = static_cast<unsigned>(std::atoi(value.c_str()));
    else if (key == "silent")
      setup.faults.silent = true;
    else if (key == "answer-bytes")
      setup.faults.answerBytes = static_cast<unsigned>(std::atoi(value.c_str()));
    else if (key == "delay")
      setup.faults.answerDelayMs = static_cast<unsigned>(std::atoi(value.c_str()));
    else if (key == "stall-writes")
      setup.faults.stallWrites = true;
    else if (key == "absent")
      setup.absent = true;
    else if (key == "busy")
      setup.busy = true;
    else if (key == "access-denied")
      setup.accessDenied = true;
  }
  return setup;
}

// setup is declared before model so that it is read before the model is built from it. answer
// holds the model's reply to the last write until a read takes it; answeredAt is the tick count at
// which that reply becomes readable.
struct Generator {
  Setup setup = Read();
  ondix::sim::GeneratorModel model{setup.model, setup.faults};
  libusb_device device{};
  std::optional<std::vector<std::uint8_t>> answer;
  DWORD answeredAt = 0;
  Generator() {
    // At most four bytes are used, each written to WordRegisters in order; any further bytes are
    // ignored.
    for (std::size_t i = 0; i < setup.word.size() && i < 4; ++i)
      model.SetRegister(ondix::WordRegisters[i], setup.word[i]);
  }
};

// Made by libusb_init and used by every other entry point, so init must come first; each init
// builds a new one from the environment, dropping the previous state.
std::unique_ptr<Generator> generator;

// The file is opened and closed for each packet, in append mode, so each line is on disk as soon
// as it is written and several runs add to the same file.
void Log(bool toDevice, const std::uint8_t* bytes, std::size_t count) {
  const char* path = std::getenv("ONDIX_FAKE_USB_LOG");
  if (path == nullptr) return;
  FILE* log = std::fopen(path, "a");
  if (log == nullptr) return;
  std::fputs(toDevice ? "host->gen" : "gen->host", log);
  for (std::size_t i = 0; i < count; ++i) std::fprintf(log, " %02X", bytes[i]);
  std::fputs("\n", log);
  std::fclose(log);
}

// One vendor-class (0xFF) interface with a bulk OUT endpoint 0x01 and a bulk IN endpoint 0x81,
// with 64-byte packets. The total length 32 is 9 for the configuration, 9 for the interface and 7
// for each endpoint.
const libusb_endpoint_descriptor Endpoints[] = {
    {7, LIBUSB_DT_ENDPOINT, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
};
const libusb_interface_descriptor Alternate = {9, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 0, Endpoints, nullptr, 0};
const libusb_interface Interface = {&Alternate, 1};
const libusb_config_descriptor Configuration = {9, LIBUSB_DT_CONFIG, 32, 1, 1, 0, 0x80, 50, &Interface, nullptr, 0};

// Bit 0x80 of the endpoint marks IN, from device to host. A write gives the packet to the model
// and keeps its answer and its ready time. With a 20 ms delay, a read with a 10 ms timeout sleeps
// 10 ms and times out, but the answer stays for the next read.
int Transfer(unsigned char endpoint, unsigned char* data, int length, int* transferred, unsigned timeout) {
  *transferred = 0;
  Generator& g = *generator;
  // Once the model is lost, every transfer in either direction fails as if the device had been
  // unplugged.
  if (g.model.Lost()) return LIBUSB_ERROR_NO_DEVICE;
  if ((endpoint & 0x80) == 0) {
    // The whole timeout is slept through, and nothing reaches the model.
    if (g.setup.faults.stallWrites) return Sleep(timeout), LIBUSB_ERROR_TIMEOUT;
    // A packet the model refuses is reported as a lost device.
    if (!g.model.TakePacket({data, static_cast<std::size_t>(length)})) return LIBUSB_ERROR_NO_DEVICE;
    Log(true, data, static_cast<std::size_t>(length));
    // Each write replaces any answer not yet read, so a read only ever gets the answer to the
    // latest write.
    g.answer = g.model.TakeAnswer();
    g.answeredAt = GetTickCount() + g.setup.faults.answerDelayMs;
    *transferred = length;
    return 0;
  }
  const DWORD now = GetTickCount();
  if (!g.answer || g.answeredAt > now + timeout) return Sleep(timeout), LIBUSB_ERROR_TIMEOUT;
  if (g.answeredAt > now) Sleep(g.answeredAt - now);
  // Taking the answer clears it, so a second read with no new write in between times out.
  const std::vector<std::uint8_t> answer = *std::exchange(g.answer, std::nullopt);
  const std::size_t count = std::min<std::size_t>(answer.size(), static_cast<std::size_t>(length));
  std::memcpy(data, answer.data(), count);
  *transferred = static_cast<int>(count);
  Log(false, answer.data(), count);
  // Only length bytes are copied, and the rest of the answer is dropped together with it.
  return answer.size() > count ? LIBUSB_ERROR_OVERFLOW : 0;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context) {
  generator = std::make_unique<Generator>();
  *context = new libusb_context{};
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) { delete context; }

const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

// Two null slots are allocated, so the list stays null-terminated when it holds one device, and is
// an empty but still terminated list when the device is absent.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  const bool present = !generator->setup.absent;
  *list = static_cast<libusb_device**>(std::calloc(2, sizeof(libusb_device*)));
  if (present) (*list)[0] = &generator->device;
  return present ? 1 : 0;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) { std::free(list); }

// iSerialNumber is 3 only when a serial is set; 0 means there is no serial string, and
// libusb_get_string_descriptor_ascii answers only for index 3.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* d) {
  *d = {18,
        LIBUSB_DT_DEVICE,
        0x0200,
        0,
        0,
        0,
        64,
        ondix::UsbVendorId,
        ondix::UsbProductId,
        0x0100,
        0,
        0,
        static_cast<std::uint8_t>(generator->setup.serial.empty() ? 0 : 3),
        1};
  return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return 1; }

// One port, 1, on bus 1: a path one hub deep.
int LIBUSB_CALL libusb_get_port_numbers(libusb_device*, uint8_t* ports, int length) {
  if (length < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = 1;
  return 1;
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
  if (generator->setup.accessDenied) return LIBUSB_ERROR_ACCESS;
  *handle = new libusb_device_handle{device};
  return 0;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) { return handle->device; }

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) { delete handle; }

// Copies at most length bytes of the serial, with no terminator, and returns the count; any other
// index, or an empty serial, gets LIBUSB_ERROR_PIPE.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t index, unsigned char* data,
                                                   int length) {
  const std::string& serial = generator->setup.serial;
  if (index != 3 || serial.empty()) return LIBUSB_ERROR_PIPE;
  const int count = std::min(length, static_cast<int>(serial.size()));
  std::memcpy(data, serial.data(), static_cast<std::size_t>(count));
  return count;
}

// WinUSB has no kernel driver to detach.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }

// With busy set, opening still works and only the claim is refused.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int) {
  return generator->setup.busy ? LIBUSB_ERROR_BUSY : 0;
}
int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) { return 0; }

// Points to the static descriptor, so freeing it does nothing.
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor** config) {
  *config = const_cast<libusb_config_descriptor*>(&Configuration);
  return 0;
}
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor*) {}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout) {
  return Transfer(endpoint, data, length, transferred, timeout);
}

// Goes through the same Transfer as bulk transfers, so the direction comes only from the
// endpoint's 0x80 bit.
int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
  return Transfer(endpoint, data, length, transferred, timeout);
}

}  // extern "C"

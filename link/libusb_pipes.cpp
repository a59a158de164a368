/*
 * Implements the pipe layer over libusb-1.0, whose entry points Load resolves by name into one Api
 * table from a library loaded at run time; a null api_ afterwards means the library is unusable,
 * and List and Open refuse. The first Open lists the devices with the id and sorts them by bus and
 * ports. It then opens and claims interface 0 of the first one that fits the chosen path or
 * serial. Each pipe is an index into pipes_, which records one endpoint of that interface, and
 * Read and Write check the index and direction before running a bulk or interrupt transfer.
 * Failures are kept in failure_ for LastFailure, mostly through Fail, which also logs them;
 * closing the last open pipe releases and closes the device.
 */
#include "link/libusb_pipes.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/link_log.h"
#include "protocol/device_text.h"

namespace ondix {

// One pointer per libusb call in use, typed from the header's declarations, so each call keeps
// libusb's own signature though its address comes from the loaded library; every entry but the
// auto-detach one is required by Load.
struct LibusbPipes::Api {
  decltype(&libusb_init) init;
  decltype(&libusb_exit) exit;
  decltype(&libusb_error_name) error_name;
  decltype(&libusb_get_device_list) get_device_list;
  decltype(&libusb_free_device_list) free_device_list;
  decltype(&libusb_get_device_descriptor) get_device_descriptor;
  decltype(&libusb_get_bus_number) get_bus_number;
  decltype(&libusb_get_port_numbers) get_port_numbers;
  decltype(&libusb_open) open;
  decltype(&libusb_get_device) get_device;
  decltype(&libusb_close) close;
  decltype(&libusb_get_string_descriptor_ascii) get_string_descriptor_ascii;
  decltype(&libusb_kernel_driver_active) kernel_driver_active;
  decltype(&libusb_detach_kernel_driver) detach_kernel_driver;
  decltype(&libusb_attach_kernel_driver) attach_kernel_driver;
  decltype(&libusb_claim_interface) claim_interface;
  decltype(&libusb_release_interface) release_interface;
  decltype(&libusb_get_active_config_descriptor) get_active_config_descriptor;
  decltype(&libusb_free_config_descriptor) free_config_descriptor;
  decltype(&libusb_bulk_transfer) bulk_transfer;
  decltype(&libusb_interrupt_transfer) interrupt_transfer;
  // Optional: from libusb 1.0.16 on. Without it the driver is detached and given back by hand.
  decltype(&libusb_set_auto_detach_kernel_driver) set_auto_detach_kernel_driver;
};

namespace {

// The one interface claimed and searched for endpoints, and only its first alternate setting is
// used.
constexpr int Interface = 0;

// libusb's error codes as the pipe layer reports them: the one lookup from error to cause.
PipeError ErrorOf(int libusbError) {
  // Codes not listed here, and success, come back as Other.
  switch (libusbError) {
    case LIBUSB_ERROR_NO_DEVICE: return PipeError::InvalidHandle;
    case LIBUSB_ERROR_ACCESS: return PipeError::AccessDenied;
    case LIBUSB_ERROR_BUSY: return PipeError::Busy;
    case LIBUSB_ERROR_NOT_FOUND: return PipeError::NotFound;
    case LIBUSB_ERROR_TIMEOUT: return PipeError::Timeout;
    case LIBUSB_ERROR_OVERFLOW: return PipeError::Overflow;
#ifdef _WIN32
    case LIBUSB_ERROR_NOT_SUPPORTED: return PipeError::AccessDenied;  // no WinUSB driver for it
#endif
    default: return PipeError::Other;
  }
}

// Stores the symbol's address as the pointer type F, or null; only the first absent name is kept
// in missing, so with the short-circuit chain in Load the error names the first entry point not
// found.
template <typename F>
bool Resolve(const SharedLibrary& library, const char* name, F& function, std::string& missing) {
  function = reinterpret_cast<F>(library.Find(name));
  if (function == nullptr && missing.empty()) missing = name;
  return function != nullptr;
}

// libusb lists devices in no particular order; the bus and its ports give a stable one.
struct BusOrder {
  const LibusbPipes::Api& api;
  std::vector<std::uint8_t> Key(libusb_device* device) const;
  // Keys compare lexicographically: bus 1 ports 1.4 is the key {1,1,4}, which sorts after {1,1}
  // and before {1,2}.
  bool operator()(libusb_device* a, libusb_device* b) const { return Key(a) < Key(b); }
};

}  // namespace

// %n records where the match ended; the string must end there and be 17 characters long, so
// "vid_1234&pid_abcd" gives 0x1234 and 0xABCD, while "vid_12&pid_abcd" passes the scan but is
// refused by its length of 15.
bool ParseDeviceSelector(const char* selector, std::uint16_t& vendor, std::uint16_t& product) {
  unsigned v = 0, p = 0;
  int end = 0;
  if (std::sscanf(selector, "vid_%4x&pid_%4x%n", &v, &p, &end) != 2 || selector[end] != '\0' ||
      std::strlen(selector) != 17)
    return false;
  vendor = static_cast<std::uint16_t>(v);
  product = static_cast<std::uint16_t>(p);
  return true;
}

// Takes one or two decimal digits after the prefix and nothing more: digits 1 give 1, 12 give 12,
// 16 fails the limit of 15, and 123 fails because a third character follows.
bool ParseEndpointName(const char* name, std::uint8_t& number) {
  constexpr const char* prefix = "\\MCHP_EP";
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(name, prefix, length) != 0) return false;
  const char* digits = name + length;
  if (digits[0] < '0' || digits[0] > '9') return false;
  unsigned value = digits[0] - '0';
  // A second digit is folded in and the cursor moved, so that digits[1] below is the character
  // after the last digit.
  if (digits[1] >= '0' && digits[1] <= '9') value = value * 10 + (digits[1] - '0'), ++digits;
  if (digits[1] != '\0' || value > 15) return false;
  number = static_cast<std::uint8_t>(value);
  return true;
}

// handle_ can be set only after Load succeeded, and context_ stays set only when init succeeded,
// which is also when api_ is made, so neither branch calls through a null api_.
LibusbPipes::~LibusbPipes() {
  // The library itself stays loaded; what was opened on it is undone.
  if (handle_ != nullptr) CloseDevice();
  if (context_ != nullptr) api_->exit(context_);
  delete api_;
}

// Keeps the failure for LastFailure, writes it to the link log when one is active, and returns
// false so a caller can write return Fail(...) directly.
bool LibusbPipes::Fail(PipeError error, const char* call, std::string name) {
  failure_ = {error, call, std::move(name)};
  if (LinkLogger* log = ActiveLinkLogger()) log->Write(std::string(call) + " failed: " + failure_.name);
  return false;
}

// The pipe error comes from ErrorOf and its name from libusb_error_name, so a timeout code records
// Timeout with libusb's own name for it.
bool LibusbPipes::Fail(const char* call, int libusbError) {
  return Fail(ErrorOf(libusbError), call, api_->error_name(libusbError));
}

// Tried once: a later call reports the first outcome without loading again.
bool LibusbPipes::Load() {
  if (loadTried_) return api_ != nullptr;
  loadTried_ = true;

  std::string error;
  if (!shared_.Load(library_, error)) return Fail(PipeError::NoLibrary, "load", error);
  Api api{};
  std::string missing;
  // The && chain stops at the first entry point not found, which Resolve has kept in missing.
  const bool complete =
      Resolve(shared_, "libusb_init", api.init, missing) && Resolve(shared_, "libusb_exit", api.exit, missing) &&
      Resolve(shared_, "libusb_error_name", api.error_name, missing) &&
      Resolve(shared_, "libusb_get_device_list", api.get_device_list, missing) &&
      Resolve(shared_, "libusb_free_device_list", api.free_device_list, missing) &&
      Resolve(shared_, "libusb_get_device_descriptor", api.get_device_descriptor, missing) &&
      Resolve(shared_, "libusb_get_bus_number", api.get_bus_number, missing) &&
      Resolve(shared_, "libusb_get_port_numbers", api.get_port_numbers, missing) &&
      Resolve(shared_, "libusb_open", api.open, missing) &&
      Resolve(shared_, "libusb_get_device", api.get_device, missing) &&
      Resolve(shared_, "libusb_close", api.close, missing) &&
      Resolve(shared_, "libusb_get_string_descriptor_ascii", api.get_string_descriptor_ascii, missing) &&
      Resolve(shared_, "libusb_kernel_driver_active", api.kernel_driver_active, missing) &&
      Resolve(shared_, "libusb_detach_kernel_driver", api.detach_kernel_driver, missing) &&
      Resolve(shared_, "libusb_attach_kernel_driver", api.attach_kernel_driver, missing) &&
      Resolve(shared_, "libusb_claim_interface", api.claim_interface, missing) &&
      Resolve(shared_, "libusb_release_interface", api.release_interface, missing) &&
      Resolve(shared_, "libusb_get_active_config_descriptor", api.get_active_config_descriptor, missing) &&
      Resolve(shared_, "libusb_free_config_descriptor", api.free_config_descriptor, missing) &&
      Resolve(shared_, "libusb_bulk_transfer", api.bulk_transfer, missing) &&
      Resolve(shared_, "libusb_interrupt_transfer", api.interrupt_transfer, missing);
  if (!complete) return Fail(PipeError::NoLibrary, "load", std::string(library_) + " has no " + missing);
  // This entry may be absent; a null pointer makes Claim detach and later reattach the kernel
  // driver itself.
  api.set_auto_detach_kernel_driver = reinterpret_cast<decltype(api.set_auto_detach_kernel_driver)>(
      shared_.Find("libusb_set_auto_detach_kernel_driver"));
  if (const int rc = api.init(&context_); rc < 0) {
    // Reset so the destructor never calls exit on a context that init did not make.
    context_ = nullptr;
    return Fail(PipeError::NoLibrary, "libusb_init", api.error_name(rc));
  }
  // Set last, so api_ is non-null only when every required entry point resolved and init
  // succeeded; List and Open test it for exactly that.
  api_ = new Api(api);
  return true;
}

std::vector<std::uint8_t> BusOrder::Key(libusb_device* device) const {
  std::vector<std::uint8_t> key(8);
  // Up to 8 port numbers; a negative result, an error, is clamped to 0 and leaves only the bus
  // number, which goes in front so devices group by bus first.
  const int depth = api.get_port_numbers(device, key.data(), static_cast<int>(key.size()));
  key.resize(static_cast<std::size_t>(std::max(depth, 0)));
  key.insert(key.begin(), api.get_bus_number(device));
  return key;
}

std::vector<libusb_device*> LibusbPipes::Matching(libusb_device** devices, std::ptrdiff_t count, std::uint16_t vendor,
                                                  std::uint16_t product) {
  std::vector<libusb_device*> matching;
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read is left out; the sort gives repeated listings and
    // opens the same order.
    if (api_->get_device_descriptor(devices[i], &descriptor) == 0 && descriptor.idVendor == vendor &&
        descriptor.idProduct == product)
      matching.push_back(devices[i]);
  }
  std::sort(matching.begin(), matching.end(), BusOrder{*api_});
  return matching;
}

UsbDevice LibusbPipes::Describe(libusb_device* device, libusb_device_handle* handle, std::uint8_t serialIndex) {
  UsbDevice described;
  std::uint8_t ports[8];
  // The path is the bus, a dash, then the ports joined by dots: bus 1 with ports {1,4} gives
  // "1-1.4", and a depth of 0 or an error gives just "1".
  const int depth = api_->get_port_numbers(device, ports, sizeof ports);
  described.path = std::to_string(api_->get_bus_number(device));
  for (int i = 0; i < depth; ++i) described.path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  // The serial is read only with an open handle and a nonzero string index, up to 128 bytes, and
  // stays empty when the read returns nothing or fails.
  if (handle != nullptr && serialIndex != 0) {
    unsigned char text[128];
    const int length = api_->get_string_descriptor_ascii(handle, serialIndex, text, sizeof text);
    if (length > 0)
      described.serial = CleanDeviceText({reinterpret_cast<char*>(text), static_cast<std::size_t>(length)});
  }
  return described;
}

std::vector<UsbDevice> LibusbPipes::List(const char* selector) {
  std::vector<UsbDevice> found;
  std::uint16_t vendor = 0, product = 0;
  // Not loaded or a malformed selector gives an empty list without recording a failure; a failed
  // device listing below is recorded.
  if (api_ == nullptr || !ParseDeviceSelector(selector, vendor, product)) return found;
  libusb_device** devices = nullptr;
  const ssize_t count = api_->get_device_list(context_, &devices);
  // The comma operator records the failure and still returns the empty list.
  if (count < 0) return Fail("libusb_get_device_list", static_cast<int>(count)), found;
  for (libusb_device* device : Matching(devices, count, vendor, product)) {
    libusb_device_descriptor descriptor{};
    api_->get_device_descriptor(device, &descriptor);
    // The serial needs the device opened; one that cannot be opened is listed without it.
    libusb_device_handle* handle = nullptr;
    // A device without a serial index is not opened at all.
    if (descriptor.iSerialNumber != 0 && api_->open(device, &handle) < 0) handle = nullptr;
    found.push_back(Describe(device, handle, descriptor.iSerialNumber));
    if (handle != nullptr) api_->close(handle);
  }
  // Passing 1 unreferences the devices as the list is freed; each handle opened above is already
  // closed.
  api_->free_device_list(devices, 1);
  return found;
}

// Claims the interface of the device `handle_` is open on; false with the failure kept.
bool LibusbPipes::Claim() {
  if (api_->set_auto_detach_kernel_driver != nullptr) {
    api_->set_auto_detach_kernel_driver(handle_, 1);  // given back by libusb on release
  } else {
    // Set only when a kernel driver was bound and detaching it succeeded, so CloseDevice
    // reattaches exactly what was taken.
    reattachKernelDriver_ =
        api_->kernel_driver_active(handle_, Interface) == 1 && api_->detach_kernel_driver(handle_, Interface) == 0;
  }
  // On failure OpenDevice closes the device, which also gives back a driver detached here.
  if (const int rc = api_->claim_interface(handle_, Interface); rc < 0) return Fail("libusb_claim_interface", rc);
  return true;
}

// Takes the first device with the id that matches the choice and can be both opened and
// claimed: another device sharing the id, or one held by another program, is passed over.
bool LibusbPipes::OpenDevice(std::uint16_t vendor, std::uint16_t product) {
  libusb_device** devices = nullptr;
  const ssize_t count = api_->get_device_list(context_, &devices);
  if (count < 0) return Fail("libusb_get_device_list", static_cast<int>(count));
  // Reported when nothing opens: by default no device matched, and it is replaced by the failure
  // of the first device actually tried.
  PipeFailure first{PipeError::NotFound, "libusb_get_device_list",
                    device_.empty() ? "no device with the id" : "no device " + device_};
  bool seen = false;
  for (libusb_device* device : Matching(devices, count, vendor, product)) {
    libusb_device_descriptor descriptor{};
    api_->get_device_descriptor(device, &descriptor);
    libusb_device_handle* handle = nullptr;
    const int rc = api_->open(device, &handle);
    if (rc < 0) {
      Fail("libusb_open", rc);
    } else {
      const UsbDevice described = Describe(device, handle, descriptor.iSerialNumber);
      // A device is compared only once it is open, since its serial needs a handle; a mismatch is
      // closed and not counted as tried.
      if (!device_.empty() && device_ != described.path && device_ != described.serial) {
        api_->close(handle);
        continue;  // not the one asked for
      }
      // Set before Claim because Claim and CloseDevice both work on handle_.
      handle_ = handle;
      opened_ = described;
      if (Claim()) break;
      // CloseDevice resets handle_ to null, so the loop goes on and the test after it sees no
      // device.
      CloseDevice();
    }
    // Only the first tried device's failure is kept: with two devices, the first busy and the
    // second denied, Busy is reported.
    if (!seen) first = failure_;
    seen = true;
  }
  // The open handle holds its own reference to its device, so freeing the list here leaves it
  // usable.
  api_->free_device_list(devices, 1);
  if (handle_ == nullptr) {
    failure_ = first;
    return false;
  }
  return true;
}

// Needs handle_ set; clearing pipes_ puts every earlier pipe index out of range, so Usable refuses
// it.
void LibusbPipes::CloseDevice() {
  api_->release_interface(handle_, Interface);
  if (reattachKernelDriver_) api_->attach_kernel_driver(handle_, Interface);
  api_->close(handle_);
  handle_ = nullptr;
  reattachKernelDriver_ = false;
  pipes_.clear();
}

Pipe LibusbPipes::Open(const char* selector, const char* endpoint, std::uint32_t direction) {
  std::uint16_t vendor = 0, product = 0;
  std::uint8_t number = 0;
  // Each failure returns InvalidPipe after recording why; the comma operator does both in one
  // statement.
  if (api_ == nullptr) return Fail(PipeError::NoLibrary, "open", "library not loaded"), InvalidPipe;
  if (direction > PipeRead || !ParseDeviceSelector(selector, vendor, product) || !ParseEndpointName(endpoint, number))
    return Fail(PipeError::NotFound, "open", "bad selector, endpoint or direction"), InvalidPipe;
  // Only the first pipe opens the device; later calls reuse it and check their selector for form
  // only.
  const bool first = handle_ == nullptr;
  if (first && !OpenDevice(vendor, product)) return InvalidPipe;

  // Reads add the IN bit: endpoint 1 gives address 0x81 to read and 0x01 to write.
  const std::uint8_t address = number | (direction == PipeRead ? LIBUSB_ENDPOINT_IN : 0);
  libusb_config_descriptor* config = nullptr;
  if (const int rc = api_->get_active_config_descriptor(api_->get_device(handle_), &config); rc < 0) {
    // A device opened by this call is closed again, so a failed first Open leaves nothing claimed.
    if (first) CloseDevice();
    Fail("libusb_get_active_config_descriptor", rc);
    return InvalidPipe;
  }
  const libusb_endpoint_descriptor* found = nullptr;
  if (config->bNumInterfaces > Interface && config->interface[Interface].num_altsetting > 0) {
    const libusb_interface_descriptor& alt = config->interface[Interface].altsetting[0];
    for (int i = 0; i < alt.bNumEndpoints; ++i)
      if (alt.endpoint[i].bEndpointAddress == address) found = &alt.endpoint[i];
  }
  OpenPipe pipe{};
  if (found != nullptr) {
    // The low 11 bits of wMaxPacketSize are the packet size; clamping to 1..64 keeps a whole
    // packet inside Read's 64-byte buffer and keeps its division off zero.
    const auto maxPacket = static_cast<std::uint16_t>(found->wMaxPacketSize & 0x7FF);
    // The low 2 bits of bmAttributes give the transfer type; any type but interrupt is run as
    // bulk.
    pipe = {address, (found->bmAttributes & 0x3) == LIBUSB_TRANSFER_TYPE_INTERRUPT,
            std::clamp<std::uint16_t>(maxPacket, 1, 64), true};
  }
  api_->free_config_descriptor(config);
  if (found == nullptr) {
    if (first) CloseDevice();
    // The address is printed in decimal, so an absent read endpoint 1 shows as 129.
    Fail(PipeError::NotFound, "open", "the device has no endpoint " + std::to_string(address));
    return InvalidPipe;
  }
  // The pipe is its index in pipes_; entries are not removed before CloseDevice, so indices stay
  // valid while the device is open.
  pipes_.push_back(pipe);
  return pipes_.size() - 1;
}

const LibusbPipes::OpenPipe* LibusbPipes::Usable(Pipe pipe, bool in) {
  // A read pipe passed to Write, or a write pipe to Read, fails here like a closed one, with
  // InvalidHandle.
  if (pipe >= pipes_.size() || !pipes_[pipe].open || ((pipes_[pipe].endpoint & LIBUSB_ENDPOINT_IN) != 0) != in) {
    Fail(PipeError::InvalidHandle, in ? "read" : "write", "pipe not open");
    return nullptr;
  }
  return &pipes_[pipe];
}

bool LibusbPipes::Transfer(const OpenPipe& p, std::uint8_t* data, std::uint32_t length, std::uint32_t& transferred,
                           std::uint32_t timeoutMs) {
  int done = 0;
  // libusb waits forever on a timeout of 0; the program never wants that.
  const unsigned timeout = std::max<std::uint32_t>(timeoutMs, 1);
  // libusb takes an int length, and transferred is copied out whatever rc is, so a failed transfer
  // still reports the bytes that moved.
  const int rc = p.interrupt
                     ? api_->interrupt_transfer(handle_, p.endpoint, data, static_cast<int>(length), &done, timeout)
                     : api_->bulk_transfer(handle_, p.endpoint, data, static_cast<int>(length), &done, timeout);
  transferred = static_cast<std::uint32_t>(done);
  if (rc == 0) return true;
  return Fail(p.interrupt ? "libusb_interrupt_transfer" : "libusb_bulk_transfer", rc);
}

bool LibusbPipes::Write(Pipe pipe, const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
                        std::uint32_t timeoutMs) {
  // Zeroed first so an unusable pipe reports nothing sent.
  sent = 0;
  const OpenPipe* p = Usable(pipe, false);
  // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
  return p != nullptr && Transfer(*p, const_cast<std::uint8_t*>(data), length, sent, timeoutMs);
}

bool LibusbPipes::Read(Pipe pipe, std::uint8_t* data, std::uint32_t length, std::uint32_t& received,
                       std::uint32_t timeoutMs) {
  received = 0;
  const OpenPipe* p = Usable(pipe, true);
  if (p == nullptr) return false;
  // Whole packets, up to the 64 bytes an answer holds: a request that is not a multiple of the
  // packet size would overflow on a device that fills its packets.
  const std::uint32_t wanted = std::max<std::uint32_t>(length, 1);
  // With maxPacket 8, length 10 needs 2 packets and reads 16 bytes; length 100 would need 104 and
  // is cut to 64; with maxPacket 64 any length reads 64, and length 0 still reads one packet.
  const std::uint32_t packets = (wanted + p->maxPacket - 1) / p->maxPacket;
  const std::uint32_t readLength = std::min<std::uint32_t>(packets * p->maxPacket, 64);
  std::uint8_t packet[64];
  std::uint32_t done = 0;
  if (!Transfer(*p, packet, readLength, done, timeoutMs)) return false;
  // Bytes beyond length are dropped; with length 0 nothing is copied.
  received = std::min(done, length);
  std::memcpy(data, packet, received);
  return true;
}

void LibusbPipes::Close(Pipe pipe) {
  // An unknown or already closed pipe is ignored; once none is open the device closes and pipes_
  // empties, so the next Open opens the device afresh.
  if (pipe >= pipes_.size() || !pipes_[pipe].open) return;
  pipes_[pipe].open = false;
  if (std::none_of(pipes_.begin(), pipes_.end(), [](const OpenPipe& p) { return p.open; })) CloseDevice();
}

}  // namespace ondix

#include "link/libusb_pipes.h"

#include <dlfcn.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace ondix {

struct LibusbPipes::Api {
  decltype(&libusb_init) init;
  decltype(&libusb_get_device_list) get_device_list;
  decltype(&libusb_free_device_list) free_device_list;
  decltype(&libusb_get_device_descriptor) get_device_descriptor;
  decltype(&libusb_open) open;
  decltype(&libusb_get_device) get_device;
  decltype(&libusb_close) close;
  decltype(&libusb_kernel_driver_active) kernel_driver_active;
  decltype(&libusb_detach_kernel_driver) detach_kernel_driver;
  decltype(&libusb_attach_kernel_driver) attach_kernel_driver;
  decltype(&libusb_claim_interface) claim_interface;
  decltype(&libusb_release_interface) release_interface;
  decltype(&libusb_get_active_config_descriptor) get_active_config_descriptor;
  decltype(&libusb_free_config_descriptor) free_config_descriptor;
  decltype(&libusb_bulk_transfer) bulk_transfer;
  decltype(&libusb_interrupt_transfer) interrupt_transfer;
};

namespace {

constexpr int Interface = 0;

template <typename F>
bool Resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

PipeError ErrorOf(int libusbError) {
  switch (libusbError) {
    case LIBUSB_ERROR_NO_DEVICE: return PipeError::InvalidHandle;
    case LIBUSB_ERROR_ACCESS: return PipeError::AccessDenied;
    case LIBUSB_ERROR_NOT_FOUND: return PipeError::NotFound;
    case LIBUSB_ERROR_TIMEOUT: return PipeError::Timeout;
    default: return PipeError::Other;
  }
}

}  // namespace

bool ParseDeviceSelector(const char* selector, std::uint16_t& vendor, std::uint16_t& product) {
  unsigned v = 0, p = 0;
  int end = 0;
  if (std::sscanf(selector, "vid_%4x&pid_%4x%n", &v, &p, &end) != 2 ||
      selector[end] != '\0' || std::strlen(selector) != 17)
    return false;
  vendor = static_cast<std::uint16_t>(v);
  product = static_cast<std::uint16_t>(p);
  return true;
}

bool ParseEndpointName(const char* name, std::uint8_t& number) {
  constexpr const char* prefix = "\\MCHP_EP";
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(name, prefix, length) != 0) return false;
  const char* digits = name + length;
  if (digits[0] < '0' || digits[0] > '9') return false;
  unsigned value = digits[0] - '0';
  if (digits[1] >= '0' && digits[1] <= '9') value = value * 10 + (digits[1] - '0'), ++digits;
  if (digits[1] != '\0' || value > 15) return false;
  number = static_cast<std::uint8_t>(value);
  return true;
}

LibusbPipes::~LibusbPipes() {
  // The library is never unloaded; only the table of entry points goes.
  delete api_;
}

bool LibusbPipes::Load() {
  if (loadTried_) return api_ != nullptr;
  loadTried_ = true;

  void* library = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  Api api{};
  const bool complete =
      Resolve(library, "libusb_init", api.init) &&
      Resolve(library, "libusb_get_device_list", api.get_device_list) &&
      Resolve(library, "libusb_free_device_list", api.free_device_list) &&
      Resolve(library, "libusb_get_device_descriptor", api.get_device_descriptor) &&
      Resolve(library, "libusb_open", api.open) && Resolve(library, "libusb_close", api.close) &&
      Resolve(library, "libusb_get_device", api.get_device) &&
      Resolve(library, "libusb_kernel_driver_active", api.kernel_driver_active) &&
      Resolve(library, "libusb_detach_kernel_driver", api.detach_kernel_driver) &&
      Resolve(library, "libusb_attach_kernel_driver", api.attach_kernel_driver) &&
      Resolve(library, "libusb_claim_interface", api.claim_interface) &&
      Resolve(library, "libusb_release_interface", api.release_interface) &&
      Resolve(library, "libusb_get_active_config_descriptor", api.get_active_config_descriptor) &&
      Resolve(library, "libusb_free_config_descriptor", api.free_config_descriptor) &&
      Resolve(library, "libusb_bulk_transfer", api.bulk_transfer) &&
      Resolve(library, "libusb_interrupt_transfer", api.interrupt_transfer);
  if (!complete) return false;
  if (const int rc = api.init(&context_); rc < 0) {
    lastError_ = ErrorOf(rc);
    return false;
  }
  api_ = new Api(api);
  return true;
}

bool LibusbPipes::Fail(int libusbError) {
  lastError_ = ErrorOf(libusbError);
  return false;
}

bool LibusbPipes::OpenDevice(std::uint16_t vendor, std::uint16_t product) {
  libusb_device** devices = nullptr;
  const ssize_t count = api_->get_device_list(context_, &devices);
  if (count < 0) return Fail(static_cast<int>(count));
  int rc = LIBUSB_ERROR_NOT_FOUND;
  for (ssize_t i = 0; i < count && handle_ == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    if (api_->get_device_descriptor(devices[i], &descriptor) < 0 ||
        descriptor.idVendor != vendor || descriptor.idProduct != product)
      continue;
    rc = api_->open(devices[i], &handle_);  // keeps trying the next match if this one fails
  }
  api_->free_device_list(devices, 1);
  if (handle_ == nullptr) return Fail(rc);

  reattachKernelDriver_ = api_->kernel_driver_active(handle_, Interface) == 1 &&
                          api_->detach_kernel_driver(handle_, Interface) == 0;
  if (const int claimed = api_->claim_interface(handle_, Interface); claimed < 0) {
    CloseDevice();
    return Fail(claimed);
  }
  return true;
}

void LibusbPipes::CloseDevice() {
  api_->release_interface(handle_, Interface);
  if (reattachKernelDriver_) api_->attach_kernel_driver(handle_, Interface);
  api_->close(handle_);
  handle_ = nullptr;
  reattachKernelDriver_ = false;
}

Pipe LibusbPipes::Open(const char* selector, const char* endpoint, std::uint32_t direction) {
  std::uint16_t vendor = 0, product = 0;
  std::uint8_t number = 0;
  if (api_ == nullptr || direction > PipeRead || !ParseDeviceSelector(selector, vendor, product) ||
      !ParseEndpointName(endpoint, number)) {
    lastError_ = PipeError::NotFound;
    return InvalidPipe;
  }
  const bool first = handle_ == nullptr;
  if (first && !OpenDevice(vendor, product)) return InvalidPipe;

  const std::uint8_t address = number | (direction == PipeRead ? LIBUSB_ENDPOINT_IN : 0);
  libusb_config_descriptor* config = nullptr;
  const int rc = api_->get_active_config_descriptor(api_->get_device(handle_), &config);
  if (rc < 0) {
    if (first) CloseDevice();
    Fail(rc);
    return InvalidPipe;
  }
  std::optional<bool> interrupt;
  if (config->bNumInterfaces > Interface && config->interface[Interface].num_altsetting > 0) {
    const libusb_interface_descriptor& alt = config->interface[Interface].altsetting[0];
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
      if (alt.endpoint[i].bEndpointAddress == address)
        interrupt = (alt.endpoint[i].bmAttributes & 0x3) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
    }
  }
  api_->free_config_descriptor(config);
  if (!interrupt) {
    if (first) CloseDevice();
    lastError_ = PipeError::NotFound;
    return InvalidPipe;
  }
  pipes_.push_back({address, *interrupt, true});
  return pipes_.size() - 1;
}

bool LibusbPipes::Transfer(Pipe pipe, bool in, std::uint8_t* data, std::uint32_t length,
                           std::uint32_t& transferred, std::uint32_t timeoutMs) {
  transferred = 0;
  if (pipe >= pipes_.size() || !pipes_[pipe].open ||
      ((pipes_[pipe].endpoint & LIBUSB_ENDPOINT_IN) != 0) != in) {
    lastError_ = PipeError::InvalidHandle;
    return false;
  }
  const OpenPipe& p = pipes_[pipe];
  int done = 0;
  // libusb waits forever on a timeout of 0; the program never wants that.
  const unsigned timeout = std::max<std::uint32_t>(timeoutMs, 1);
  const int rc = p.interrupt ? api_->interrupt_transfer(handle_, p.endpoint, data, length, &done, timeout)
                             : api_->bulk_transfer(handle_, p.endpoint, data, length, &done, timeout);
  transferred = static_cast<std::uint32_t>(done);
  return rc == 0 || Fail(rc);
}

bool LibusbPipes::Write(Pipe pipe, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& sent, std::uint32_t timeoutMs) {
  // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
  return Transfer(pipe, false, const_cast<std::uint8_t*>(data), length, sent, timeoutMs);
}

bool LibusbPipes::Read(Pipe pipe, std::uint8_t* data, std::uint32_t length,
                       std::uint32_t& received, std::uint32_t timeoutMs) {
  return Transfer(pipe, true, data, length, received, timeoutMs);
}

void LibusbPipes::Close(Pipe pipe) {
  if (pipe >= pipes_.size() || !pipes_[pipe].open) return;
  pipes_[pipe].open = false;
  if (std::none_of(pipes_.begin(), pipes_.end(), [](const OpenPipe& p) { return p.open; }))
    CloseDevice();
}

}  // namespace ondix

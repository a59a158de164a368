// Pipes over libusb-1.0, loaded at run time so that a machine without it still runs the program
// (with the link closed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/pipe_layer.h"
#include "link/shared_library.h"
#include "link/usb_device.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace ondix {

#ifdef _WIN32
inline constexpr const char* LibusbLibrary = "libusb-1.0.dll";
#else
inline constexpr const char* LibusbLibrary = "libusb-1.0.so.0";
#endif

class LibusbPipes final : public PipeLayer {
 public:
  // `device` picks one attached device by its path or serial; empty takes the first that can
  // be opened and claimed.
  explicit LibusbPipes(const char* library = LibusbLibrary, std::string device = {})
      : library_(library), device_(std::move(device)) {}
  LibusbPipes(const LibusbPipes&) = delete;
  LibusbPipes& operator=(const LibusbPipes&) = delete;
  // Releases the interface, gives a detached kernel driver back, closes, and ends the context.
  ~LibusbPipes() override;

  // Which device a later Open() takes, as the constructor's `device`.
  void Choose(std::string device) { device_ = std::move(device); }

  bool Load() override;
  Pipe Open(const char* selector, const char* endpoint, std::uint32_t direction) override;
  bool Write(Pipe pipe, const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
             std::uint32_t timeoutMs) override;
  // Reads a whole packet into a buffer of its own and hands back at most `length` bytes, so a
  // device that answers with more than was asked for is still understood.
  bool Read(Pipe pipe, std::uint8_t* data, std::uint32_t length, std::uint32_t& received,
            std::uint32_t timeoutMs) override;
  void Close(Pipe pipe) override;
  const PipeFailure& LastFailure() const override { return failure_; }

  // The attached devices with `selector`'s id, in the order libusb finds them. Needs Load().
  std::vector<UsbDevice> List(const char* selector);
  // The device the pipes are open on.
  const UsbDevice& Opened() const { return opened_; }

  struct Api;  // the libusb entry points, resolved by name

 private:
  struct OpenPipe {
    std::uint8_t endpoint;
    bool interrupt;  // else bulk
    std::uint16_t maxPacket;
    bool open;
  };

  bool OpenDevice(std::uint16_t vendor, std::uint16_t product);
  std::vector<libusb_device*> Matching(libusb_device** devices, std::ptrdiff_t count, std::uint16_t vendor,
                                       std::uint16_t product);
  bool Claim();
  UsbDevice Describe(libusb_device* device, libusb_device_handle* handle, std::uint8_t serialIndex);
  void CloseDevice();
  bool Transfer(const OpenPipe& pipe, std::uint8_t* data, std::uint32_t length, std::uint32_t& done,
                std::uint32_t timeoutMs);
  const OpenPipe* Usable(Pipe pipe, bool in);
  bool Fail(const char* call, int libusbError);
  bool Fail(PipeError error, const char* call, std::string name);

  const char* library_;
  std::string device_;
  bool loadTried_ = false;
  SharedLibrary shared_;
  Api* api_ = nullptr;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool reattachKernelDriver_ = false;
  UsbDevice opened_;
  std::vector<OpenPipe> pipes_;
  PipeFailure failure_;
};

// "vid_04d8&pid_000c" -> 0x04D8, 0x000C; "\MCHP_EP1" -> 1. False for any other form.
bool ParseDeviceSelector(const char* selector, std::uint16_t& vendor, std::uint16_t& product);
bool ParseEndpointName(const char* name, std::uint8_t& number);

}  // namespace ondix

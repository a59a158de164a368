// Pipes over libusb-1.0, loaded at run time so that a machine without it still runs the program
// (with the link closed).
#pragma once

#include <vector>

#include "link/pipe_layer.h"

struct libusb_context;
struct libusb_device_handle;

namespace ondix {

class LibusbPipes final : public PipeLayer {
 public:
  explicit LibusbPipes(const char* soname = "libusb-1.0.so.0") : soname_(soname) {}
  LibusbPipes(const LibusbPipes&) = delete;
  LibusbPipes& operator=(const LibusbPipes&) = delete;
  ~LibusbPipes() override;

  bool Load() override;
  Pipe Open(const char* selector, const char* endpoint, std::uint32_t direction) override;
  bool Write(Pipe pipe, const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
             std::uint32_t timeoutMs) override;
  bool Read(Pipe pipe, std::uint8_t* data, std::uint32_t length, std::uint32_t& received,
            std::uint32_t timeoutMs) override;
  void Close(Pipe pipe) override;
  PipeError LastError() const override { return lastError_; }

  struct Api;  // the libusb entry points, resolved by name

 private:
  struct OpenPipe {
    std::uint8_t endpoint;
    bool interrupt;  // else bulk
    bool open;
  };

  bool OpenDevice(std::uint16_t vendor, std::uint16_t product);
  void CloseDevice();
  bool Transfer(Pipe pipe, bool in, std::uint8_t* data, std::uint32_t length,
                std::uint32_t& transferred, std::uint32_t timeoutMs);
  bool Fail(int libusbError);

  const char* soname_;
  bool loadTried_ = false;
  Api* api_ = nullptr;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool reattachKernelDriver_ = false;
  std::vector<OpenPipe> pipes_;
  PipeError lastError_ = PipeError::None;
};

// "vid_04d8&pid_000c" -> 0x04D8, 0x000C; "\MCHP_EP1" -> 1. False for any other form.
bool ParseDeviceSelector(const char* selector, std::uint16_t& vendor, std::uint16_t& product);
bool ParseEndpointName(const char* name, std::uint8_t& number);

}  // namespace ondix

// A bus of virtual generators in this process: links answer straight from the generator's model,
// with no USB below, for fast tests of what sits on the device layer. Unplugging works as on the
// real bus: the links of an earlier attachment stay dead.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "device/bus.h"
#include "sim/model/generator_model.h"

namespace ondix::testing {

// Each Device stays in devices_ for the bus's lifetime, because devices_ is only appended to. A
// Link can therefore hold an index rather than a reference that push_back could invalidate. One
// mutex_ guards every device, the hook and the failure count.
class ModelBus final : public device::Bus {
 public:
  struct Device {
    std::unique_ptr<sim::GeneratorModel> model;
    UsbDevice usb;
    bool plugged = true;
    // Bumped by each Plug; a Link remembers the value it opened with and fails once the two
    // differ.
    int attachment = 0;
    // Only packets the model accepted are recorded, so failed or timed-out exchanges leave no
    // trace here.
    std::vector<std::vector<std::uint8_t>> packets;  // what it took, in order
  };

  ModelBus& Add(ModelCode code, std::string serial = {}) {
    std::lock_guard lock(mutex_);
    Device d;
    d.model = std::make_unique<sim::GeneratorModel>(code);
    // The path is "1-" followed by the 1-based position in devices_, so the third device added
    // gets "1-3". The serial defaults to empty, and then only the path or an empty choice can
    // select it.
    d.usb = {"1-" + std::to_string(devices_.size() + 1), std::move(serial)};
    devices_.push_back(std::move(d));
    return *this;
  }

  void Unplug(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    // The device drops out of List at once; links already open to it fail on their next exchange,
    // not now.
    devices_.at(i).plugged = false;
  }
  void Plug(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    devices_.at(i).plugged = true;
    // The attachment is counted up even when the device was never unplugged, so every Plug kills
    // the links opened before it.
    ++devices_.at(i).attachment;
    devices_.at(i).model->SetLost(false);
  }
  // The next `count` exchanges time out, their packets not taken: a device that failed to answer.
  void FailNext(int count) {
    std::lock_guard lock(mutex_);
    // These failures are taken before the plugged check, so they are used up even on a link to a
    // vanished device.
    failNext_ = count;
  }
  // Runs before each exchange, on the thread that exchanges: a test may throw from it.
  void BeforeExchange(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    // ExchangePacket copies the hook under the lock and calls it after releasing it, so the hook
    // may itself call With, Packets or FailNext without deadlocking on the non-recursive mutex.
    before_ = std::move(hook);
  }

  template <typename F>
  auto With(std::size_t i, F&& f) {
    // The lock is held while f runs, so f must not call another member that locks this bus.
    std::lock_guard lock(mutex_);
    return f(devices_.at(i));
  }
  std::vector<std::vector<std::uint8_t>> Packets(std::size_t i = 0) {
    return With(i, [](Device& d) { return d.packets; });
  }
  std::uint32_t Word(std::size_t i = 0) {
    return With(i, [](Device& d) { return d.model->Word(); });
  }
  std::uint8_t Register(std::uint8_t reg, std::size_t i = 0) {
    return With(i, [reg](Device& d) { return d.model->Register(reg); });
  }

  std::vector<UsbDevice> List() override {
    std::lock_guard lock(mutex_);
    std::vector<UsbDevice> listed;
    for (const Device& d : devices_)
      if (d.plugged) listed.push_back(d.usb);
    return listed;
  }

  std::unique_ptr<device::BusLink> Connect(const std::string& choice) override {
    return std::make_unique<Link>(*this, choice);
  }

 private:
  class Link final : public device::BusLink {
   public:
    Link(ModelBus& bus, std::string choice) : bus_(bus), choice_(std::move(choice)) {}

    void OpenUsbLink() override {
      std::lock_guard lock(bus_.mutex_);
      for (std::size_t i = 0; i < bus_.devices_.size(); ++i) {
        const ModelBus::Device& d = bus_.devices_[i];
        // The first plugged device matching the choice wins. An empty choice takes the first
        // plugged one; otherwise the choice must equal the USB path or the serial.
        if (!d.plugged || (!choice_.empty() && choice_ != d.usb.path && choice_ != d.usb.serial)) continue;
        index_ = i;
        attachment_ = d.attachment;
        open_ = true;
        diagnosis_ = {};
        return;
      }
      // open_ is not touched on this path, so a link that never opened still reports closed.
      diagnosis_ = {LinkCause::NoGenerator, "open", "no device", 0};
    }

    ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                                  std::uint32_t& answerLength, std::uint32_t, std::uint32_t) override {
      std::function<void()> before;
      {
        std::lock_guard lock(bus_.mutex_);
        before = bus_.before_;
      }
      if (before) before();
      std::lock_guard lock(bus_.mutex_);
      // A closed link fails without updating diagnosis_, keeping the cause that closed it.
      if (!open_) return ExchangeFailed;
      if (bus_.failNext_ > 0) {
        --bus_.failNext_;
        diagnosis_ = {LinkCause::NoAnswer, "libusb_bulk_transfer", "LIBUSB_ERROR_TIMEOUT", 0};
        return ExchangeFailed;
      }
      ModelBus::Device& d = bus_.devices_[index_];
      // An attachment mismatch means the device was unplugged and plugged back since this link
      // opened. Like an unplug, it closes the link for good, because OpenUsbLink is the only thing
      // that sets open_ again.
      if (!d.plugged || d.attachment != attachment_) {
        open_ = false;  // as the real link closes its pipes on a vanished device
        diagnosis_ = {LinkCause::Unplugged, "libusb_bulk_transfer", "LIBUSB_ERROR_NO_DEVICE", 0};
        return ExchangeFailed;
      }
      // The length is clipped to the buffer, so a packetLength beyond PacketBufferSize cannot read
      // past send.
      const std::span<const std::uint8_t> packet(send.data(), std::min(packetLength, PacketBufferSize));
      if (!d.model->TakePacket(packet)) {
        open_ = false;
        diagnosis_ = {LinkCause::Unplugged, "libusb_bulk_transfer", "LIBUSB_ERROR_NO_DEVICE", 0};
        return ExchangeFailed;
      }
      d.packets.emplace_back(packet.begin(), packet.end());
      const auto reply = d.model->TakeAnswer();
      if (!reply) {
        // A missing answer is reported as a timeout but leaves the link open, unlike a refused
        // packet.
        diagnosis_ = {LinkCause::NoAnswer, "libusb_bulk_transfer", "LIBUSB_ERROR_TIMEOUT", 0};
        return ExchangeFailed;
      }
      const std::uint32_t requested = std::min(answerLength, PacketBufferSize);
      // At most the requested size is copied. For example, with answerLength 64, a 10-byte reply
      // yields answerLength 10 and ExchangeShort, while a 100-byte reply copies 64 and returns
      // ExchangeComplete.
      answerLength = std::min<std::uint32_t>(requested, static_cast<std::uint32_t>(reply->size()));
      std::memcpy(answer.data(), reply->data(), answerLength);
      diagnosis_ = {};
      return answerLength == requested ? ExchangeComplete : ExchangeShort;
    }

    Diagnosis LastDiagnosis() const override { return diagnosis_; }
    bool IsOpen() const override { return open_; }
    UsbDevice Device() const override {
      std::lock_guard lock(bus_.mutex_);
      return open_ ? bus_.devices_[index_].usb : UsbDevice{};
    }

   private:
    ModelBus& bus_;
    std::string choice_;
    std::size_t index_ = 0;
    int attachment_ = 0;
    bool open_ = false;
    // Before any OpenUsbLink the link reports that no generator was found.
    Diagnosis diagnosis_{LinkCause::NoGenerator, {}, {}, 0};
  };

  std::mutex mutex_;
  std::vector<Device> devices_;
  std::function<void()> before_;
  int failNext_ = 0;
};

}  // namespace ondix::testing

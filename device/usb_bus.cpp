#include "device/bus.h"
#include "link/libusb_pipes.h"

#include <mutex>

#include "link/usb_link.h"
#include "protocol/error.h"

namespace ondix::device {

namespace {

class UsbBusLink final : public BusLink {
 public:
  explicit UsbBusLink(std::unique_ptr<LibusbPipes> pipes) : pipes_(std::move(pipes)), link_(*pipes_) {}

  void OpenUsbLink() override { link_.OpenUsbLink(); }
  ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                                std::uint32_t& answerLength, std::uint32_t writeTimeoutMs,
                                std::uint32_t readTimeoutMs) override {
    return link_.ExchangePacket(send, packetLength, answer, answerLength, writeTimeoutMs, readTimeoutMs);
  }
  Diagnosis LastDiagnosis() const override { return link_.LastDiagnosis(); }
  bool IsOpen() const override { return link_.IsOpen(); }
  UsbDevice Device() const override { return link_.IsOpen() ? pipes_->Opened() : UsbDevice{}; }

 private:
  std::unique_ptr<LibusbPipes> pipes_;  // before the link, which uses them until it is gone
  UsbLink link_;
};

// Listed and connected from several threads at once: a server's look at the bus beside its
// generators' threads, which open theirs again after an unplug.
class LibusbBus final : public Bus {
 public:
  std::vector<UsbDevice> List() override {
    std::lock_guard hold(mutex_);
    if (!spare_) spare_ = std::make_unique<LibusbPipes>();
    if (!spare_->Load()) {
      const PipeFailure& failure = spare_->LastFailure();
      throw DeviceError({LinkCause::NoLibrary, failure.call, failure.name, 0});
    }
    return spare_->List(DeviceSelector);
  }

  std::unique_ptr<BusLink> Connect(const std::string& choice) override {
    // The context that listed opens too: one start of libusb, not two.
    std::unique_ptr<LibusbPipes> pipes;
    {
      std::lock_guard hold(mutex_);
      pipes = std::move(spare_);
    }
    if (!pipes) pipes = std::make_unique<LibusbPipes>();
    pipes->Choose(choice);
    return std::make_unique<UsbBusLink>(std::move(pipes));
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<LibusbPipes> spare_;
};

}  // namespace

std::unique_ptr<Bus> UsbBus() { return std::make_unique<LibusbBus>(); }

}  // namespace ondix::device

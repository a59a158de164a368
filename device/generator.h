// The generator as a device for the command-line tool and its server: found on the bus, opened
// by its bus-port path or serial, identified, its words read, set and stored, and opened again
// after it was unplugged. Free of any toolkit. Each clock is a value here, never the window's
// process-wide ClockIndex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/libusb_pipes.h"
#include "link/usb_link.h"
#include "protocol/tuning_word.h"

namespace ondix::device {

// Each write and each read, in milliseconds: the window's values unless given.
struct Timeouts {
  std::uint32_t readingMs = 150;  // identifying and reading registers
  std::uint32_t settingMs = 250;  // setting and storing a word
};

// Why the device cannot do what was asked; the link's diagnosis says more.
class DeviceError : public std::runtime_error {
 public:
  explicit DeviceError(Diagnosis why);
  DeviceError(Diagnosis why, const std::string& message) : std::runtime_error(message), diagnosis(std::move(why)) {}
  Diagnosis diagnosis;
};

// The choice of device does not name exactly one.
class ChoiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Identity {
  ModelCode model = 0;
  std::optional<Clock> clock;  // none for a device that is not an Ondix-1
  bool Identified() const { return clock.has_value(); }
};

class Generator {
 public:
  // Opens the generator that `choice` names by bus-port path or serial, or the only one attached
  // when it is empty, and identifies it. Throws ChoiceError or DeviceError.
  static std::unique_ptr<Generator> Open(const std::string& choice, Timeouts timeouts = {});

  const UsbDevice& Usb() const { return usb_; }
  const Identity& Id() const { return identity_; }
  // The clock conversions use: the model's, or index 0 for an unidentified device (as the
  // window does), which is written to only when forced.
  Clock ConversionClock() const { return identity_.clock.value_or(0); }

  // A device that is not an Ondix-1 shares the USB id; it is never written to unless forced.
  void AllowUnidentified(bool allow) { allowUnidentified_ = allow; }

  // Reads the model code again. Throws DeviceError.
  const Identity& Identify();
  // The word in the registers. Throws DeviceError.
  TuningWord ReadStoredWord();
  // The set-word packet only: the output changes, the registers do not. Throws DeviceError.
  void SetWord(TuningWord word);
  // The four register writes, then the four read back and compared. Throws DeviceError.
  void StoreWord(TuningWord word);

  // After an unplug: opens the same generator again (by serial when it has one, else by path)
  // and identifies it. False, with the reason kept, while it is not back.
  bool Reopen();
  bool Lost() const { return !link_ || !link_->IsOpen(); }
  Diagnosis LastDiagnosis() const { return diagnosis_; }

 private:
  Generator(std::string choice, Timeouts timeouts) : choice_(std::move(choice)), timeouts_(timeouts) {}
  bool Connect(std::unique_ptr<LibusbPipes> pipes = nullptr);
  void RequireWritable() const;
  std::uint8_t ReadRegister(std::uint8_t reg);
  void Exchange(PacketBuffer& send, std::uint32_t length, PacketBuffer& answer, std::uint32_t timeoutMs);
  [[noreturn]] void Fail(Diagnosis why);

  std::string choice_;
  Timeouts timeouts_;
  std::unique_ptr<LibusbPipes> pipes_;
  std::unique_ptr<UsbLink> link_;
  UsbDevice usb_;
  Identity identity_;
  bool allowUnidentified_ = false;
  Diagnosis diagnosis_;
};

// One attached device with the generator's id, as `list` shows it.
struct Listing {
  UsbDevice usb;
  std::optional<Identity> identity;     // none when it could not be asked
  std::optional<TuningWord> storedWord;  // none when it could not be read
  Diagnosis diagnosis;                   // why not, when not
};

// Every attached device with the generator's id, each opened in turn and asked. Throws
// DeviceError when the USB library itself is missing.
std::vector<Listing> ListGenerators(Timeouts timeouts = {});

// The attached devices with the generator's id, unopened.
std::vector<UsbDevice> AttachedDevices();

}  // namespace ondix::device

// The generator as a device: found on a bus, opened by its bus-port path or serial, identified,
// its word read, set and stored, and opened again after it was unplugged. Every way the programs
// talk to a generator goes through here or through the sequences below it. Each clock is a value
// here, never the window's process-wide ClockIndex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/bus.h"
#include "device/sequences.h"
#include "protocol/error.h"
#include "protocol/model_table.h"

namespace ondix::device {

struct Identity {
  ModelCode model = 0;
  std::optional<Clock> clock;  // none for a device that is not an Ondix-1
  bool Identified() const { return clock.has_value(); }
};

struct Listing;

class Generator {
 public:
  // Opens the generator that `choice` names by bus-port path or serial, or the only one attached
  // when it is empty, and identifies it. Throws Error: Usage when several are attached and none
  // is chosen, Device when it cannot be opened.
  static std::unique_ptr<Generator> Open(Bus& bus, const std::string& choice, Timeouts timeouts = {});

  const UsbDevice& Usb() const { return usb_; }
  const Identity& Id() const { return identity_; }
  // The clock conversions use: the model's, or index 0 for an unidentified device (as the
  // window does), which is read and written only when allowed.
  Clock ConversionClock() const { return identity_.clock.value_or(0); }

  // A device that is not an Ondix-1 may share the USB id: its word is neither read nor written
  // unless allowed, since its clock is unknown.
  void AllowUnidentified(bool allow) { allowUnidentified_ = allow; }

  // Each throws Error (Device) when the generator fails; a lost one stays lost until Reopen().
  const Identity& Identify();
  TuningWord ReadStoredWord();
  // The set-word packet only: the output changes, the registers do not.
  void SetWord(TuningWord word);
  // The four register writes, then the four read back and compared. A word that the registers
  // are known to hold already is not written again: they take a limited number of writes.
  void StoreWord(TuningWord word);

  // After an unplug: opens the same generator again (by serial when it has one, else by path)
  // and identifies it. False, with the reason kept, while it is not back.
  bool Reopen();
  // Found again by its path only: another generator has the same serial.
  void ReopenByPath() { byPath_ = true; }
  bool Lost() const { return !link_ || !link_->IsOpen(); }
  Diagnosis LastDiagnosis() const { return diagnosis_; }

  // Runs before each exchange; see Sequences::BeforeEachExchange.
  void BeforeEachExchange(std::function<void()> hook);

 private:
  friend std::vector<Listing> ListGenerators(Bus& bus, Timeouts timeouts);
  Generator(Bus& bus, std::string choice, Timeouts timeouts)
      : bus_(bus), choice_(std::move(choice)), timeouts_(timeouts) {}
  bool Connect();
  void RequireIdentified() const;
  [[noreturn]] void Fail(const Diagnosis& why);

  Bus& bus_;
  std::string choice_;
  Timeouts timeouts_;
  std::unique_ptr<BusLink> link_;
  std::unique_ptr<Sequences> sequences_;
  std::function<void()> before_;
  UsbDevice usb_;
  Identity identity_;
  std::optional<TuningWord> stored_;  // what the registers are known to hold
  bool allowUnidentified_ = false;
  bool byPath_ = false;
  Diagnosis diagnosis_;
};

// One attached device with the generator's id, as a listing shows it.
struct Listing {
  UsbDevice usb;
  std::optional<Identity> identity;      // none when it could not be asked
  std::optional<TuningWord> storedWord;  // none when it could not be read
  Diagnosis diagnosis;                   // why not, when not
};

// Every attached device with the generator's id, each opened in turn and asked. Throws Error
// (Device) when the USB library itself is missing.
std::vector<Listing> ListGenerators(Bus& bus, Timeouts timeouts = {});

// "1-1, 1-2 (serial SN-7)": the attached devices, for a message that asks to choose one.
std::string AttachedText(const std::vector<UsbDevice>& attached);

}  // namespace ondix::device

/*
 * Opens and keeps one generator. Open lists the bus and refuses to guess between several devices;
 * Connect then builds a fresh link and sequences and reads the model to identify the device. Every
 * word operation first checks identification and a live link, and Fail records the diagnosis
 * before throwing, so LastDiagnosis tells why. stored_ holds what the registers are known to hold,
 * letting StoreWord skip writing the same word; it is cleared whenever the link is rebuilt.
 * ListGenerators opens each device by path and keeps failures in its listings instead of throwing.
 */
#include "device/generator.h"

#include <cstdio>

#include "protocol/diagnosis.h"

namespace ondix::device {

std::string AttachedText(const std::vector<UsbDevice>& attached) {
  std::string text;
  // The separator goes only between entries, so an empty list gives an empty text.
  for (const UsbDevice& d : attached)
    text += (text.empty() ? "" : ", ") + d.path + (d.serial.empty() ? "" : " (serial " + d.serial + ")");
  return text;
}

std::unique_ptr<Generator> Generator::Open(Bus& bus, const std::string& choice, Timeouts timeouts) {
  const std::vector<UsbDevice> attached = bus.List();
  // An empty bus is reported as no generator, before the choice is looked at.
  if (attached.empty()) throw DeviceError({LinkCause::NoGenerator, {}, {}, 0});
  if (choice.empty() && attached.size() > 1)
    throw UsageError(std::to_string(attached.size()) + " generators are attached (" + AttachedText(attached) +
                         "): choose one by its path or serial",
                     Fault::Choice);
  std::unique_ptr<Generator> generator(new Generator(bus, choice, timeouts));
  if (generator->Connect()) return generator;
  Diagnosis why = generator->diagnosis_;
  // A choice that matched no device gets the attached devices listed in the message.
  if (why.cause == LinkCause::NoGenerator && !choice.empty())
    throw DeviceError(why, "no generator " + choice + " is attached; attached: " + AttachedText(attached));
  throw DeviceError(why);
}

bool Generator::Connect() {
  // The sequences hold a reference to the link, so they go first, before the link they refer to is
  // destroyed.
  sequences_.reset();
  link_.reset();  // the old link lets go of the device before the new one claims it
  link_ = bus_.Connect(choice_);
  // The bus hands out the link unopened, so it is opened here.
  link_->OpenUsbLink();
  // The registers may have changed while the device was away.
  stored_.reset();
  if (!link_->IsOpen()) {
    diagnosis_ = link_->LastDiagnosis();
    return false;
  }
  usb_ = link_->Device();
  sequences_ = std::make_unique<Sequences>(*link_, timeouts_);
  // The hook is installed again, because these are new sequences.
  sequences_->BeforeEachExchange(before_);
  Diagnosis why;
  const auto model = sequences_->ReadModel(why);
  if (!model) {
    diagnosis_ = why;
    return false;
  }
  // An unknown model gets no clock and stays unidentified, yet Connect still succeeds.
  identity_ = {*model, ClockOfModel(*model)};
  diagnosis_ = {};
  return true;
}

bool Generator::Reopen() {
  // The serial is preferred unless ReopenByPath was called; with neither serial nor path known,
  // the old choice stays.
  if (!usb_.serial.empty() && !byPath_)
    choice_ = usb_.serial;
  else if (!usb_.path.empty())
    choice_ = usb_.path;
  return Connect();
}

void Generator::BeforeEachExchange(std::function<void()> hook) {
  before_ = std::move(hook);
  // Kept in before_ so that every later Connect installs it as well.
  if (sequences_) sequences_->BeforeEachExchange(before_);
}

void Generator::Fail(const Diagnosis& why) {
  diagnosis_ = why;
  throw DeviceError(why);
}

void Generator::RequireIdentified() const {
  if (!identity_.Identified() && !allowUnidentified_)
    throw DeviceError({LinkCause::UnknownModel, {}, {}, identity_.model});
}

const Identity& Generator::Identify() {
  // With no sequences, the last connection failure is thrown again.
  if (!sequences_) Fail(diagnosis_);
  Diagnosis why;
  const auto model = sequences_->ReadModel(why);
  if (!model) Fail(why);
  identity_ = {*model, ClockOfModel(*model)};
  return identity_;
}

TuningWord Generator::ReadStoredWord() {
  RequireIdentified();
  if (!sequences_) Fail(diagnosis_);
  Diagnosis why;
  const auto word = sequences_->ReadStoredWord(why);
  if (!word) Fail(why);
  stored_ = *word;
  return *word;
}

void Generator::SetWord(TuningWord word) {
  RequireIdentified();
  if (!sequences_) Fail(diagnosis_);
  Diagnosis why;
  if (!sequences_->SendWord(word, why)) Fail(why);
}

void Generator::StoreWord(TuningWord word) {
  RequireIdentified();
  if (!sequences_) Fail(diagnosis_);
  // Four reads cost less than four writes of a register that wears.
  if (!stored_) ReadStoredWord();
  if (stored_ == word) return;
  // Cleared before writing, so a failed write leaves no stale value behind.
  stored_.reset();  // unknown until read back
  Diagnosis why;
  if (!sequences_->WriteStoredWord(word, why)) Fail(why);
  // The read back also refreshes stored_.
  const TuningWord stored = ReadStoredWord();
  if (stored != word) {
    char text[96];
    std::snprintf(text, sizeof text, "the registers read back 0x%08X where 0x%08X was written",
                  static_cast<unsigned>(stored), static_cast<unsigned>(word));
    Fail({LinkCause::BadAnswer, "store", text, 0});
  }
}

std::vector<Listing> ListGenerators(Bus& bus, Timeouts timeouts) {
  std::vector<Listing> listings;
  for (const UsbDevice& usb : bus.List()) {
    Listing listing{usb, {}, {}, {}};
    // Opened by path, so each listed device is the one that gets opened even when serials repeat.
    std::unique_ptr<Generator> generator(new Generator(bus, usb.path, timeouts));
    if (generator->Connect()) {
      listing.usb = generator->Usb();
      listing.identity = generator->Id();
      try {
        // An unidentified device is not read, and a read error is recorded so the other devices
        // still get listed.
        if (listing.identity->Identified()) listing.storedWord = generator->ReadStoredWord();
      } catch (const Error& e) {
        listing.diagnosis = e.Why();
      }
    } else {
      listing.diagnosis = generator->LastDiagnosis();
    }
    listings.push_back(std::move(listing));
  }
  return listings;
}

}  // namespace ondix::device

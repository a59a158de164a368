#include "device/generator.h"

#include <cstdio>

#include "protocol/diagnosis.h"

namespace ondix::device {

DeviceError::DeviceError(Diagnosis why) : std::runtime_error(DescribeDiagnosis(why)), diagnosis(std::move(why)) {}

namespace {

// Lists with `pipes`, loading the library; throws when the library itself is missing.
std::vector<UsbDevice> ListAttached(LibusbPipes& pipes) {
  if (!pipes.Load()) {
    const PipeFailure& failure = pipes.LastFailure();
    throw DeviceError({LinkCause::NoLibrary, failure.call, failure.name, 0});
  }
  return pipes.List(DeviceSelector);
}

std::vector<UsbDevice> ListAttached() {
  LibusbPipes pipes;
  return ListAttached(pipes);
}

}  // namespace

std::vector<UsbDevice> AttachedDevices() { return ListAttached(); }

std::unique_ptr<Generator> Generator::Open(const std::string& choice, Timeouts timeouts) {
  auto pipes = std::make_unique<LibusbPipes>(LibusbLibrary, choice);
  if (choice.empty()) {
    const std::vector<UsbDevice> attached = ListAttached(*pipes);
    if (attached.empty()) throw DeviceError({LinkCause::NoGenerator, {}, {}, 0});
    if (attached.size() > 1) {
      std::string paths;
      for (const UsbDevice& d : attached) paths += (paths.empty() ? "" : ", ") + d.path;
      throw ChoiceError(std::to_string(attached.size()) + " generators are attached (" + paths +
                        "): choose one with --device PATH|SERIAL");
    }
  }
  std::unique_ptr<Generator> generator(new Generator(choice, timeouts));
  // The same libusb context that listed opens: one start of the library, not two.
  if (!generator->Connect(std::move(pipes))) throw DeviceError(generator->diagnosis_);
  return generator;
}

bool Generator::Connect(std::unique_ptr<LibusbPipes> pipes) {
  link_.reset();
  pipes_ = pipes ? std::move(pipes) : std::make_unique<LibusbPipes>(LibusbLibrary, choice_);
  link_ = std::make_unique<UsbLink>(*pipes_);
  link_->OpenUsbLink();
  if (!link_->IsOpen()) {
    diagnosis_ = link_->LastDiagnosis();
    return false;
  }
  usb_ = pipes_->Opened();
  try {
    Identify();
  } catch (const DeviceError&) {
    return false;
  }
  diagnosis_ = {};
  return true;
}

bool Generator::Reopen() {
  if (!usb_.serial.empty()) choice_ = usb_.serial;
  else if (!usb_.path.empty()) choice_ = usb_.path;
  return Connect();
}

void Generator::Fail(Diagnosis why) {
  diagnosis_ = why;
  throw DeviceError(std::move(why));
}

void Generator::Exchange(PacketBuffer& send, std::uint32_t length, PacketBuffer& answer, std::uint32_t timeoutMs) {
  std::uint32_t answerLength = 4;
  const ExchangeStatus status = link_->ExchangePacket(send, length, answer, answerLength, timeoutMs, timeoutMs);
  if (status == ExchangeFailed) {
    Diagnosis why = link_->LastDiagnosis();
    if (why.cause == LinkCause::None) why.cause = LinkCause::NoAnswer;
    Fail(why);
  }
  if (answerLength == 0) Fail({LinkCause::BadAnswer, "read", "empty answer", 0});
}

std::uint8_t Generator::ReadRegister(std::uint8_t reg) {
  PacketBuffer send{}, answer{};
  Exchange(send, BuildReadRegPacket(send, reg), answer, timeouts_.readingMs);
  return answer[0];
}

const Identity& Generator::Identify() {
  const ModelCode model = ReadRegister(RegModel);
  identity_ = {model, ClockOfModel(model)};
  return identity_;
}

TuningWord Generator::ReadStoredWord() {
  std::uint8_t bytes[4];
  for (std::size_t i = 0; i < WordRegisters.size(); ++i) bytes[i] = ReadRegister(WordRegisters[i]);
  return WordFromBytes(bytes[0], bytes[1], bytes[2], bytes[3]);
}

void Generator::RequireWritable() const {
  if (!identity_.Identified() && !allowUnidentified_)
    throw DeviceError({LinkCause::UnknownModel, {}, {}, identity_.model},
                      DescribeDiagnosis({LinkCause::UnknownModel, {}, {}, identity_.model}) +
                          "; it is not written to without --force");
}

void Generator::SetWord(TuningWord word) {
  RequireWritable();
  PacketBuffer send{}, answer{};
  Exchange(send, BuildSetWordPacket(send, WordBytes(word)), answer, timeouts_.settingMs);
}

void Generator::StoreWord(TuningWord word) {
  RequireWritable();
  const auto bytes = WordBytes(word);
  for (std::size_t i = 0; i < WordRegisters.size(); ++i) {
    PacketBuffer send{}, answer{};
    Exchange(send, BuildWriteRegPacket(send, WordRegisters[i], bytes[i]), answer, timeouts_.settingMs);
  }
  const TuningWord stored = ReadStoredWord();
  if (stored != word) {
    char text[96];
    std::snprintf(text, sizeof text, "the registers read back 0x%08X where 0x%08X was written",
                  static_cast<unsigned>(stored), static_cast<unsigned>(word));
    Fail({LinkCause::BadAnswer, "store", text, 0});
  }
}

std::vector<Listing> ListGenerators(Timeouts timeouts) {
  std::vector<Listing> listings;
  for (const UsbDevice& usb : ListAttached()) {
    Listing listing{usb, {}, {}, {}};
    try {
      auto generator = Generator::Open(usb.path, timeouts);
      listing.usb = generator->Usb();
      listing.identity = generator->Id();
      if (listing.identity->Identified()) listing.storedWord = generator->ReadStoredWord();
    } catch (const DeviceError& e) {
      listing.diagnosis = e.diagnosis;
    }
    listings.push_back(std::move(listing));
  }
  return listings;
}

}  // namespace ondix::device

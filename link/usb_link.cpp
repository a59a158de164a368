/*
 * Runs the process's one USB link: OpenUsbLink loads the pipe library and opens an out and an in
 * pipe, once, and ExchangePacket writes one packet and reads its answer, rating it complete, short
 * or failed. A failure turns the pipe layer's last failure into a diagnosis through CauseOf, with
 * a fallback cause for errors it does not map; a success clears the diagnosis. A vanished device
 * closes both pipes, and since opening is tried only once the link then stays closed. With the
 * link log active, each exchange is logged as hex with its timing.
 */
#include "link/usb_link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "link/libusb_pipes.h"
#include "link/link_log.h"
#include "protocol/diagnosis.h"

namespace ondix {

namespace {

const char* StatusName(ExchangeStatus status) {
  switch (status) {
    case ExchangeComplete: return "complete";
    case ExchangeShort: return "short";
    default: return "failed";
  }
}

// Uppercase hex separated by single spaces: {0x01, 0xAB} gives "01 AB"; byte has room for the
// space, two digits and the terminator.
std::string Hex(const std::uint8_t* bytes, std::uint32_t count) {
  std::string text;
  char byte[4];
  for (std::uint32_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

}  // namespace

// None and Other, and any value not listed, give the caller's fallback.
LinkCause CauseOf(PipeError error, LinkCause fallback) {
  switch (error) {
    case PipeError::InvalidHandle: return LinkCause::Unplugged;
    case PipeError::NoLibrary: return LinkCause::NoLibrary;
    case PipeError::AccessDenied: return LinkCause::AccessDenied;
    case PipeError::Busy: return LinkCause::Busy;
    case PipeError::NotFound: return LinkCause::NoGenerator;
    case PipeError::Timeout: return LinkCause::NoAnswer;
    case PipeError::Overflow: return LinkCause::BadAnswer;
    default: return fallback;
  }
}

void UsbLink::Diagnose(LinkCause fallback) {
  const PipeFailure& failure = pipes_.LastFailure();
  diagnosis_ = {CauseOf(failure.error, fallback), failure.call, failure.name, 0};
}

void UsbLink::OpenUsbLink() {
  // There is no reopening in the life of the process.
  if (openTried_) return;
  openTried_ = true;
  // Returning the void call ends the open with the diagnosis set; no pipe is tried.
  if (!pipes_.Load()) return Diagnose(LinkCause::NoLibrary);
  OutPipe = pipes_.Open(DeviceSelector, EndpointName, PipeWrite);
  if (OutPipe == InvalidPipe) Diagnose(LinkCause::NoGenerator);
  // The in pipe is tried even when the out pipe failed, but its failure is diagnosed only if the
  // out pipe opened, so the first failure is the one kept.
  InPipe = pipes_.Open(DeviceSelector, EndpointName, PipeRead);
  if (OutPipe != InvalidPipe && InPipe == InvalidPipe) Diagnose(LinkCause::NoGenerator);
  if (IsOpen()) diagnosis_ = {};
  if (LinkLogger* log = ActiveLinkLogger())
    log->Write(IsOpen() ? "open: both pipes open" : "open: closed, " + DescribeDiagnosis(diagnosis_));
}

ExchangeStatus UsbLink::ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                                       std::uint32_t& answerLength, std::uint32_t writeTimeoutMs,
                                       std::uint32_t readTimeoutMs) {
  // The answer request is capped at the buffer size before anything else; answerLength then
  // receives the byte count read.
  const std::uint32_t requested = std::min(answerLength, PacketBufferSize);
  if (!IsOpen()) return ExchangeFailed;

  LinkLogger* log = ActiveLinkLogger();
  // The clock is read only when logging.
  const auto start = log != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const std::uint32_t length = std::min(packetLength, PacketBufferSize);
  ExchangeStatus status = ExchangeFailed;
  std::uint32_t sent = 0;
  if (!pipes_.Write(OutPipe, send.data(), length, sent, writeTimeoutMs)) {
    Diagnose(LinkCause::NoAnswer);
    RecoverLink();
  } else if (!pipes_.Read(InPipe, answer.data(), requested, answerLength, readTimeoutMs)) {
    Diagnose(LinkCause::NoAnswer);
    RecoverLink();
  } else if (answerLength == requested) {
    status = ExchangeComplete;
  } else if (answerLength < requested) {
    status = ExchangeShort;
  } else {
    // A count above the request is diagnosed as a bad answer and the status stays failed.
    diagnosis_ = {LinkCause::BadAnswer, "read", "more bytes than asked for", 0};
  }
  if (status != ExchangeFailed) diagnosis_ = {};

  if (log != nullptr) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const bool answered = status != ExchangeFailed;
    log->Write("exchange " + Hex(send.data(), length) + " -> " +
               (answered ? Hex(answer.data(), std::min(answerLength, requested)) : std::string("-")) + " " +
               StatusName(status) + " " + std::to_string(answered ? answerLength : 0) + "/" +
               std::to_string(requested) + " bytes in " + std::to_string(micros.count()) + " us");
  }
  return status;
}

void UsbLink::RecoverLink() {
  // Only a vanished device closes the pipes; a timeout or a stall is tried again next time.
  if (pipes_.LastError() != PipeError::InvalidHandle) return;
  // With the libusb layer, closing both pipes releases and closes the device, and OpenUsbLink will
  // not open it again.
  pipes_.Close(OutPipe);
  pipes_.Close(InPipe);
  OutPipe = InvalidPipe;
  InPipe = InvalidPipe;
}

Link& ProcessLink() {
  // Never destroyed: the library stays loaded and nothing is closed at exit.
  static auto* const pipes = new LibusbPipes;
  static auto* const link = new UsbLink(*pipes);
  return *link;
}

void OpenUsbLink() { ProcessLink().OpenUsbLink(); }

ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                              std::uint32_t& answerLength, std::uint32_t writeTimeoutMs, std::uint32_t readTimeoutMs) {
  return ProcessLink().ExchangePacket(send, packetLength, answer, answerLength, writeTimeoutMs, readTimeoutMs);
}

}  // namespace ondix

#include "link/usb_link.h"

#include <algorithm>

#include "link/libusb_pipes.h"

namespace ondix {

void UsbLink::OpenUsbLink() {
  // There is no reopening in the life of the process.
  if (openTried_) return;
  openTried_ = true;
  if (!pipes_.Load()) return;
  OutPipe = pipes_.Open(DeviceSelector, EndpointName, PipeWrite);
  accessDenied_ = OutPipe == InvalidPipe && pipes_.LastError() == PipeError::AccessDenied;
  InPipe = pipes_.Open(DeviceSelector, EndpointName, PipeRead);
}

ExchangeStatus UsbLink::ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength,
                                       PacketBuffer& answer, std::uint32_t& answerLength,
                                       std::uint32_t writeTimeoutMs, std::uint32_t readTimeoutMs) {
  const std::uint32_t requested = std::min(answerLength, PacketBufferSize);
  if (!IsOpen()) return ExchangeFailed;

  std::uint32_t sent = 0;
  if (!pipes_.Write(OutPipe, send.data(), std::min(packetLength, PacketBufferSize), sent,
                    writeTimeoutMs)) {
    RecoverLink();
    return ExchangeFailed;
  }
  if (!pipes_.Read(InPipe, answer.data(), requested, answerLength, readTimeoutMs)) {
    RecoverLink();
    return ExchangeFailed;
  }
  if (answerLength == requested) return ExchangeComplete;
  return answerLength < requested ? ExchangeShort : ExchangeFailed;
}

void UsbLink::RecoverLink() {
  // Only a vanished device closes the pipes; a timeout or a stall is tried again next time.
  if (pipes_.LastError() != PipeError::InvalidHandle) return;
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

ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength,
                              PacketBuffer& answer, std::uint32_t& answerLength,
                              std::uint32_t writeTimeoutMs, std::uint32_t readTimeoutMs) {
  return ProcessLink().ExchangePacket(send, packetLength, answer, answerLength, writeTimeoutMs,
                                      readTimeoutMs);
}

}  // namespace ondix

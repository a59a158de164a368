// The link to the generator over two pipes on its endpoint 1.
#pragma once

#include "link/pipe_layer.h"
#include "protocol/link.h"
#include "protocol/model_table.h"

namespace ondix {

// Open when both pipes are; closed for good once a pipe fails to open or the device is gone.
// Reports by status only: it never throws and never prints.
class UsbLink final : public Link {
 public:
  explicit UsbLink(PipeLayer& pipes) : pipes_(pipes) {}

  void OpenUsbLink() override;
  ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                                std::uint32_t& answerLength, std::uint32_t writeTimeoutMs,
                                std::uint32_t readTimeoutMs) override;
  Diagnosis LastDiagnosis() const override { return diagnosis_; }

  bool IsOpen() const { return OutPipe != InvalidPipe && InPipe != InvalidPipe; }

  Pipe OutPipe = InvalidPipe;
  Pipe InPipe = InvalidPipe;

 private:
  void RecoverLink();
  void Diagnose(LinkCause fallback);

  PipeLayer& pipes_;
  bool openTried_ = false;
  Diagnosis diagnosis_{LinkCause::NoGenerator, {}, {}, 0};
};

// The cause of a missing link that a pipe failure stands for.
LinkCause CauseOf(PipeError error, LinkCause fallback);

// The program's one link, over libusb.
Link& ProcessLink();
void OpenUsbLink();
ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                              std::uint32_t& answerLength, std::uint32_t writeTimeoutMs, std::uint32_t readTimeoutMs);

}  // namespace ondix

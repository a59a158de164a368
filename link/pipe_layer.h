// The USB pipes the link is written against, in the shape of Microchip's general-purpose USB
// library: pipes opened by device selector, endpoint name and direction, and a last-error value.
#pragma once

#include <cstdint>
#include <string>

namespace ondix {

using Pipe = std::uintptr_t;
inline constexpr Pipe InvalidPipe = ~Pipe{0};  // all bits set, like INVALID_HANDLE_VALUE

inline constexpr std::uint32_t PipeWrite = 0;
inline constexpr std::uint32_t PipeRead = 1;

enum class PipeError {
  None,
  InvalidHandle,  // the device is gone: its pipes are of no further use
  NoLibrary,      // the library or one of its entry points is missing
  AccessDenied,   // the device is there but the user may not open it
  Busy,           // the device is there but another program holds it
  NotFound,       // no such device or endpoint
  Timeout,
  Overflow,  // the device sent more than a packet
  Other,
};

// The last failure, as the library reported it.
struct PipeFailure {
  PipeError error = PipeError::None;
  std::string call;  // the library call that failed
  std::string name;  // the library's name of the error
};

class PipeLayer {
 public:
  virtual ~PipeLayer() = default;

  // Loads the library and resolves every entry point the layer uses; false when any is
  // missing, and then no other call may be made.
  virtual bool Load() = 0;

  // selector "vid_XXXX&pid_YYYY", endpoint "\MCHP_EPn", direction PipeWrite or PipeRead.
  virtual Pipe Open(const char* selector, const char* endpoint, std::uint32_t direction) = 0;
  virtual bool Write(Pipe pipe, const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
                     std::uint32_t timeoutMs) = 0;
  virtual bool Read(Pipe pipe, std::uint8_t* data, std::uint32_t length, std::uint32_t& received,
                    std::uint32_t timeoutMs) = 0;
  virtual void Close(Pipe pipe) = 0;

  // The last call that failed.
  virtual const PipeFailure& LastFailure() const = 0;
  PipeError LastError() const { return LastFailure().error; }
};

}  // namespace ondix

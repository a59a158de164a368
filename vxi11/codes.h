// The constants of VXI-11's core and abort channels (TCP/IP Instrument Protocol, VXIbus
// Consortium) and of the portmapper, as they go on the wire, and what this server takes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondix::vxi11 {

inline constexpr std::uint32_t CoreProgram = 0x0607AF, AbortProgram = 0x0607B0, ChannelVersion = 1;
inline constexpr std::uint32_t PortmapperProgram = 100000, PortmapperVersion = 2;
inline constexpr std::uint16_t PortmapperPort = 111;
inline constexpr std::uint32_t PortmapNull = 0, PortmapSet = 1, PortmapUnset = 2, PortmapGetPort = 3, PortmapDump = 4;
inline constexpr std::uint32_t ProtocolTcp = 6, ProtocolUdp = 17;

enum Procedure : std::uint32_t {
  CreateLink = 10,
  DeviceWrite = 11,
  DeviceRead = 12,
  DeviceReadStb = 13,
  DeviceTrigger = 14,
  DeviceClear = 15,
  DeviceRemote = 16,
  DeviceLocal = 17,
  DeviceLock = 18,
  DeviceUnlock = 19,
  DeviceEnableSrq = 20,
  DeviceDoCmd = 22,
  DestroyLink = 23,
  CreateIntrChan = 25,
  DestroyIntrChan = 26,
  DeviceAbort = 1,  // on the abort channel
};

// VXI-11's error codes.
enum Status : std::int32_t {
  NoError = 0,
  SyntaxError = 1,
  DeviceNotAccessible = 3,
  InvalidLink = 4,
  ParameterError = 5,
  OperationNotSupported = 8,
  OutOfResources = 9,
  DeviceLocked = 11,
  NoLockHeld = 12,
  IoTimeout = 15,
  Aborted = 23,
};

// device_write's and device_read's flags, and the reasons a read ends.
inline constexpr std::uint32_t WaitLock = 1, End = 8, TermCharSet = 128;
inline constexpr std::int32_t ReasonRequestCount = 1, ReasonTermChar = 2, ReasonEnd = 4;
inline constexpr std::uint32_t MaxReceive = 4096;  // what a write carries at most, as create_link tells
inline constexpr std::size_t MaxDeviceName = 256;
// What a core-channel call carries at most: a write of MaxReceive bytes and its headers.
inline constexpr std::size_t MaxCoreRecord = 16 * 1024;

}  // namespace ondix::vxi11

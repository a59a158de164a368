// Every limit of the values the program takes, in one place: the command line, SCPI and the page
// check against these, and the SCPI reference's text is made from them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ondix::domain {

// A sweep: its points (both ends included), passes, and the longest time at a point.
inline constexpr std::size_t MinSweepPoints = 2;
inline constexpr std::size_t MaxSweepPoints = 1000000;
inline constexpr std::uint64_t MaxSweepPasses = 1000000000;
inline constexpr std::chrono::nanoseconds MaxDwell = std::chrono::hours(1);
// A frequency list's points (and its dwells).
inline constexpr std::size_t MaxListPoints = 100000;

// A clock's correction, in ppm: the widest a crystal is off by, and the finest step it takes.
inline constexpr int MaxCorrectionPpm = 1000;
inline constexpr int CorrectionPpmDecimals = 6;
// A calibration file: tens of thousands of generators' lines; anything larger is not one.
inline constexpr std::size_t MaxCalibrationFileBytes = 1 << 20;

// A number: more significant digits than this, or a value beyond 10^±MaxMagnitude, is refused:
// no value of the program comes near, and exact arithmetic must stay bounded.
inline constexpr std::size_t MaxDigits = 255;
inline constexpr int MaxMagnitude = 38;

// A SCPI session: the longest program message, and the errors its queue holds.
inline constexpr std::size_t MaxMessageBytes = 4096;
inline constexpr std::size_t ErrorQueueCapacity = 16;
inline constexpr std::size_t MaxQueuedMessages = 16;  // waiting behind one that waits

}  // namespace ondix::domain

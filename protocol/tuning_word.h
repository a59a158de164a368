// Conversion between hertz and the generator's 32-bit tuning word.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/model_table.h"

namespace ondix {

using TuningWord = std::int32_t;

// A word as the programs show it: "0x0000A7C5".
std::string WordText(TuningWord word);

// Hertz per step of the tuning word for the 100, 80 and 66 MHz clocks. These exact floats, not
// the nominal clock / 2^32, are what the generator's firmware was built around.
inline const std::array<float, 3> HzPerStep = {
    std::bit_cast<float>(std::uint32_t{0x3CBEBC1E}),  // 0.02328306 = 6249999 / 2^28
    std::bit_cast<float>(std::uint32_t{0x3C98967F}),  // 0.01862645 = 9999999 / 2^29
    std::bit_cast<float>(std::uint32_t{0x3C7E507D}),  // 0.01552212 = 16666749 / 2^30
};

// A step of HzPerStep exactly: significand / 2^shift hertz.
struct ExactStep {
  std::int64_t significand;
  int shift;
};
ExactStep StepOf(Clock clock);

// hertz / HzPerStep[clock], exactly, truncated toward zero. Above HighestHertz(clock) the
// quotient no longer fits the word and the low 32 bits are returned.
TuningWord WordFromHertz(std::int32_t hertz, Clock clock);

// The largest frequency whose word stays below 2^31 at `clock`.
std::int32_t HighestHertz(Clock clock);

// The frequency shown for a stored word: word * HzPerStep[clock] rounded up, as a number and
// as the plain decimal integer of the window.
double ShownHertz(TuningWord word, Clock clock);
std::string HertzFromWord(TuningWord word, Clock clock);

// The window's clock, one for the whole process: it selects the HzPerStep entry for the
// conversions below, which are those above at ClockIndex.
extern std::int8_t ClockIndex;

// 'P' selects index 1, 'B' index 2; any other code leaves ClockIndex as it is.
void SelectClock(ModelCode code);

inline TuningWord WordFromHertz(std::int32_t hertz) { return WordFromHertz(hertz, ClockIndex); }
inline std::int32_t HighestHertz() { return HighestHertz(ClockIndex); }
inline std::string HertzFromWord(TuningWord word) { return HertzFromWord(word, ClockIndex); }

// The word's own bytes, least significant first.
std::array<std::uint8_t, 4> WordBytes(TuningWord word);
TuningWord WordFromBytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);

}  // namespace ondix

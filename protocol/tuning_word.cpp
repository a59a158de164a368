#include "protocol/tuning_word.h"

#include <cstdio>

#include <charconv>
#include <cmath>

namespace ondix {

std::int8_t ClockIndex = 0;

// A positive normal float is significand / 2^shift exactly; integer arithmetic on these two
// avoids the double rounding that a floating-point division would add.
ExactStep StepOf(Clock clock) {
  const auto bits = std::bit_cast<std::uint32_t>(HzPerStep.at(clock));
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 - 23;
  ExactStep step{static_cast<std::int64_t>((bits & 0x7FFFFF) | 0x800000), -exponent};
  while (step.significand % 2 == 0 && step.shift > 0) step.significand /= 2, --step.shift;  // lowest terms
  return step;
}

void SelectClock(ModelCode code) {
  // 'd' selects nothing: the index it stands for is the one the process starts with.
  if (const auto clock = ClockOfModel(code); clock && *clock != 0) ClockIndex = *clock;
}

TuningWord WordFromHertz(std::int32_t hertz, Clock clock) {
  const ExactStep step = StepOf(clock);
  // |hertz| < 2^31 and shift <= 30, so the product fits in 63 bits.
  const std::int64_t quotient = (static_cast<std::int64_t>(hertz) << step.shift) / step.significand;
  return static_cast<TuningWord>(static_cast<std::uint32_t>(quotient));
}

std::int32_t HighestHertz(Clock clock) {
  const ExactStep step = StepOf(clock);
  // The smallest hertz with hertz * 2^shift >= 2^31 * significand, less one.
  const std::int64_t limit = (std::int64_t{1} << 31) * step.significand;
  const std::int64_t first = (limit + (std::int64_t{1} << step.shift) - 1) >> step.shift;
  return static_cast<std::int32_t>(first - 1);
}

std::array<std::uint8_t, 4> WordBytes(TuningWord word) {
  const auto bits = static_cast<std::uint32_t>(word);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 24)};
}

TuningWord WordFromBytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  const std::uint32_t bits =
      std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 | std::uint32_t{b3} << 24;
  return static_cast<TuningWord>(bits);
}

double ShownHertz(TuningWord word, Clock clock) {
  // A 32-bit integer times a 24-bit significand needs at most 55 bits: one rounding only.
  const double hertz = std::ceil(static_cast<double>(word) * static_cast<double>(HzPerStep.at(clock)));
  return hertz == 0 ? 0 : hertz;  // ceil of a small negative product is -0, shown as 0
}

std::string HertzFromWord(TuningWord word, Clock clock) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, ShownHertz(word, clock), std::chars_format::general, 15).ptr;
  return std::string(text, end);
}

std::string WordText(TuningWord word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(word));
  return text;
}

}  // namespace ondix

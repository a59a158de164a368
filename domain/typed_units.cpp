/*
 * Unit tables for typed quantities. Each spelling is paired with the power of ten that brings its
 * number to the table's base unit, so 2.5k reads as 2500 Hz and a bare 20 as 0.020 s.
 */
#include "domain/typed_units.h"

namespace ondix::domain {

namespace {

// Case alone tells milli from mega here; mhz is listed only so that it can be refused with its
// hint.
constexpr UnitSpelling FrequencySpellings[] = {
    {"", 0, true},     {"Hz", 0, false},  {"k", 3, false},
    {"kHz", 3, false}, {"M", 6, true},    {"MHz", 6, true},
    {"MHZ", 6, true},  {"G", 9, false},   {"GHz", 9, false},
    {"m", -3, true},   {"mHz", -3, true}, {"mhz", 0, false, "mHz for millihertz or MHz for megahertz"},
};

// Milliseconds unless a unit follows, as --dwell has always taken them.
constexpr UnitSpelling DurationSpellings[] = {
    {"", -3, true}, {"ms", -3, false}, {"s", 0, false}, {"us", -6, false}, {"ns", -9, false},
};

constexpr UnitSpelling NumberSpellings[] = {{"", 0, true}};
constexpr UnitSpelling PpmSpellings[] = {{"", 0, true}, {"ppm", 0, false}};

}  // namespace

const UnitTable TypedFrequencyUnits{"frequency", FrequencySpellings};
const UnitTable TypedDurationUnits{"duration", DurationSpellings};
const UnitTable PlainNumberUnits{"count", NumberSpellings};
const UnitTable TypedPpmUnits{"correction in ppm", PpmSpellings};

}  // namespace ondix::domain

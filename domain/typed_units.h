// Quantities as a person types them, on ondix1ctl's command line and in the web page: 1000,
// 1000.5, 1k, 2.5M, 10MHz, "12.5 kHz", 500mHz; 20ms, 1.5s (milliseconds without a unit). m is milli
// and M mega, as SI has them; a lower-case mhz, which could be either, is refused.
#pragma once

#include "domain/quantity.h"

namespace ondix::domain {

extern const UnitTable TypedFrequencyUnits;  // in hertz
extern const UnitTable TypedDurationUnits;   // in seconds; a bare number is milliseconds
extern const UnitTable PlainNumberUnits;     // no unit at all
extern const UnitTable TypedPpmUnits;        // parts per million, "ppm" optional

}  // namespace ondix::domain

// The generator's facts in one table: its USB id and endpoint, and per model code its clock.
// The udev rule, the emulations and the texts all take them from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/packets.h"

namespace ondix {

// An entry of HzPerStep (tuning_word.h), 0 to 2.
using Clock = std::int8_t;

// Read by the build too (for the udev rule): keep each on one line of this form.
inline constexpr std::uint16_t UsbVendorId = 0x04D8;
inline constexpr std::uint16_t UsbProductId = 0x000C;

// The id as the original vendor library's device selector, and the endpoint both pipes use.
inline constexpr const char* DeviceSelector = "vid_04d8&pid_000c";
inline constexpr const char* EndpointName = "\\MCHP_EP1";
inline constexpr std::uint8_t EndpointNumber = 1;

struct ModelProfile {
  ModelCode code;  // the byte answered for RegModel
  int clockMHz;    // the code's value, as the user is shown it
  Clock clock;     // the HzPerStep entry its conversions use
};

inline constexpr ModelProfile Models[] = {
    {'d', 100, 0},
    {'P', 80, 1},
    {'B', 66, 2},
};

inline constexpr ModelCode Model100MHz = Models[0].code;
inline constexpr ModelCode Model80MHz = Models[1].code;
inline constexpr ModelCode Model66MHz = Models[2].code;

constexpr const ModelProfile* ProfileOf(ModelCode code) {
  for (const ModelProfile& profile : Models)
    if (profile.code == code) return &profile;
  return nullptr;
}

constexpr bool IsKnownModel(ModelCode code) { return ProfileOf(code) != nullptr; }

// The clock of a model code: 'd' 0, 'P' 1, 'B' 2; none for any other code.
constexpr std::optional<Clock> ClockOfModel(ModelCode code) {
  if (const ModelProfile* profile = ProfileOf(code)) return profile->clock;
  return std::nullopt;
}

// "04d8:000c", as lsusb and the rule write it.
std::string UsbIdText();

// A model code as its byte: "0x41".
std::string ModelCodeText(ModelCode code);

}  // namespace ondix

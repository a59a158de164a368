// What the command files share: the chosen generator, its conversion, and JSON output.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "device/generator.h"
#include "domain/calibration.h"

namespace ondix::cli {

// The generator --device chooses, opened; with -v its model and clock said on stderr.
std::unique_ptr<device::Generator> OpenChosen(Context& c);
domain::Conversion ConversionOf(const device::Generator& g, const domain::CalibrationTable& table);
// The generator's conversion under the chosen file's correction.
domain::Conversion ConversionOf(Context& c, const device::Generator& g);
nlohmann::json Nullable(const std::string& text);  // null for ""
void Print(Context& c, const nlohmann::json& object);
nlohmann::json DeviceJson(const device::Generator& g);

}  // namespace ondix::cli

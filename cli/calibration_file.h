// Where ondix1ctl keeps the generators' clock corrections: --calibration FILE, or the user's
// $XDG_CONFIG_HOME/ondix1/calibration.conf (%APPDATA%\ondix1\calibration.conf on Windows). The
// service names /etc/ondix1/calibration.conf.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "domain/calibration.h"

namespace ondix::cli {

// The file: `chosen` when given, else the user's; none when there is no configuration
// directory to have it in (no HOME).
std::optional<std::filesystem::path> CalibrationPath(const std::optional<std::string>& chosen);

// The path as UTF-8, for messages.
std::string PathText(const std::filesystem::path& path);

// The table in `path`: empty when there is no such file. Throws Error (Usage) for a file that
// cannot be read, or a line in it that cannot.
domain::CalibrationTable LoadCalibrations(const std::filesystem::path& path);

// The table of `chosen`, or of the user's file; empty when there is none.
domain::CalibrationTable ChosenCalibrations(const std::optional<std::string>& chosen);

// Writes the table whole, in place of the file, creating its directory. Throws Error (Usage)
// naming the file when it cannot.
void SaveCalibrations(const std::filesystem::path& path, const domain::CalibrationTable& table);

}  // namespace ondix::cli

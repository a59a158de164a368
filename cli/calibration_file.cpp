#include "cli/calibration_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "protocol/error.h"

namespace ondix::cli {

namespace fs = std::filesystem;

std::optional<fs::path> CalibrationPath(const std::optional<std::string>& chosen) {
  if (chosen) return fs::path(*chosen);
#ifdef _WIN32
  const wchar_t* appData = _wgetenv(L"APPDATA");
  if (appData == nullptr || *appData == 0) return std::nullopt;
  return fs::path(appData) / "ondix1" / "calibration.conf";
#else
  // As the XDG base directories have it: a relative $XDG_CONFIG_HOME is ignored.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "ondix1" / "calibration.conf";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return fs::path(home) / ".config" / "ondix1" / "calibration.conf";
#endif
}

std::string PathText(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

domain::CalibrationTable LoadCalibrations(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error) && !error) return {};
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("cannot read the calibration file " + PathText(path));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw UsageError("cannot read the calibration file " + PathText(path));
  return domain::CalibrationTable::Parse(text, PathText(path));
}

domain::CalibrationTable ChosenCalibrations(const std::optional<std::string>& chosen) {
  const auto path = CalibrationPath(chosen);
  return path ? LoadCalibrations(*path) : domain::CalibrationTable{};
}

void SaveCalibrations(const fs::path& path, const domain::CalibrationTable& table) {
  const auto failed = [&path](const std::string& why) {
    return UsageError("cannot write the calibration file " + PathText(path) + ": " + why);
  };
  std::error_code error;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), error);
    if (error) throw failed(error.message());
  }
  // A new file renamed over the old: a reader never sees half of one, and a failure leaves the
  // old one as it was.
  fs::path temporary = path;
  temporary += ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << table.Text();
    file.close();
    if (!file) {
      fs::remove(temporary, error);
      throw failed("the file cannot be written");
    }
  }
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw failed(error.message());
  }
}

}  // namespace ondix::cli

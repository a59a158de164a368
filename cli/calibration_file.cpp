#include "cli/calibration_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "domain/limits.h"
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

namespace {

Error Unreadable(const fs::path& path, const std::string& why) {
  return UsageError("cannot read the calibration file " + PathText(path) + ": " + why);
}

Error TooLarge(const fs::path& path) {
  return Unreadable(path, "larger than " + std::to_string(domain::MaxCalibrationFileBytes / 1024) +
                              " KiB, which no calibration file is");
}

#ifndef _WIN32
// What a path that is not a regular file is, for the message that refuses it.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Opened without blocking (a FIFO would wait for a writer), then read only if it is a regular
// file of a calibration file's size.
std::string ReadWhole(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw Unreadable(path, std::generic_category().message(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) throw Unreadable(path, std::generic_category().message(errno));
  if (!S_ISREG(info.st_mode)) throw Unreadable(path, "it is " + KindOf(info.st_mode) + ", not a file");
  if (static_cast<std::uintmax_t>(info.st_size) > domain::MaxCalibrationFileBytes) throw TooLarge(path);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Unreadable(path, std::generic_category().message(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > domain::MaxCalibrationFileBytes) throw TooLarge(path);  // it grew meanwhile
  }
}
#else
std::string ReadWhole(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error) throw Unreadable(path, error.message());
  if (!fs::is_regular_file(status)) throw Unreadable(path, "it is not a file");
  const auto size = fs::file_size(path, error);
  if (error) throw Unreadable(path, error.message());
  if (size > domain::MaxCalibrationFileBytes) throw TooLarge(path);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Unreadable(path, "it cannot be opened");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw Unreadable(path, "it cannot be read");
  if (text.size() > domain::MaxCalibrationFileBytes) throw TooLarge(path);
  return text;
}
#endif

}  // namespace

domain::CalibrationTable LoadCalibrations(const fs::path& path) {
  std::error_code error;
  // A missing file holds no corrections; a dangling link is a missing file too.
  if (!fs::exists(path, error) && !error) return {};
  return domain::CalibrationTable::Parse(ReadWhole(path), PathText(path));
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

#include "sim/model/state_file.h"

#include "protocol/packets.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

namespace ondix::sim {

namespace fs = std::filesystem;

namespace {

std::string Reason(int error = errno) { return std::strerror(error); }

// Follows symbolic links, relative ones from their own folder, to the file they name.
std::string Target(const std::string& path) {
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(target, error)) return target.string();
    const fs::path next = fs::read_symlink(target, error);
    if (error) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  throw StateFileError("cannot follow the symbolic links of state file " + path);
}

// The prefix of the temporary files beside `target`: hidden, and named after it.
std::string TemporaryPrefix(const std::string& target) {
  const fs::path p = target;
  return (p.parent_path() / ("." + p.filename().string() + ".tmp-")).string();
}

bool MayWrite(const struct stat& st, const std::string& target) {
  // root may write anything, but a file with no write bit at all is still meant to stay as it is.
  if (geteuid() == 0) return (st.st_mode & 0222) != 0;
  return access(target.c_str(), W_OK) == 0;
}

unsigned NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

StateFile::StateFile(const std::string& path) : path_(path), target_(Target(path)) {
  const auto fail = [this](const std::string& message) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    throw StateFileError(message);
  };
  struct stat st {};
  for (int attempt = 0;; ++attempt) {
    existed_ = false;
    fd_ = open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0 && errno == ENOENT) {
      // Made now, empty, so that there is a file to lock from the start.
      fd_ = open(target_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode());
      if (fd_ < 0 && errno == EEXIST) continue;  // another one made it meanwhile
      if (fd_ < 0) fail("cannot write state file " + path + ": " + Reason());
    } else if (fd_ < 0) {
      fail("cannot read state file " + path + ": " + Reason());
    } else {
      existed_ = true;
    }
    if (fstat(fd_, &st) != 0) fail("cannot read state file " + path + ": " + Reason());
    if (!S_ISREG(st.st_mode)) fail("state file " + path + " is not a regular file");
    if (st.st_size > MaxStateFileSize)
      fail("state file " + path + " is larger than " + std::to_string(MaxStateFileSize / 1024) +
           " KiB: not a virtual generator state file");
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
      fail(errno == EWOULDBLOCK ? "state file " + path + " is in use by another ondix1-virtual"
                                : "cannot lock state file " + path + ": " + Reason());
    // The lock holds the file the path named when it was opened. A save by the one that held it
    // may since have renamed a new file into place: then this lock is on a file nobody uses,
    // and the path is tried again (where the holder's lock refuses it).
    struct stat now {};
    if (stat(target_.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) break;
    close(fd_);
    fd_ = -1;
    if (attempt == 100) fail("state file " + path + " keeps being replaced: it is in use by another program");
  }
  if (existed_ && !MayWrite(st, target_))
    fail("state file " + path + " is read-only: make it writable or give another with --state");
  mode_ = st.st_mode & 07777;

  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (ssize_t n; got < text.size() && (n = read(fd_, text.data() + got, text.size() - got)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read state file " + path + ": " + Reason());
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(st.st_size)) fail("state file " + path + " grew while it was read");
  text.resize(got);
  try {
    loaded_ = ParseStateFile(text, path);
  } catch (const StateFileError& e) {
    fail(e.what());
  }

  // Nobody else holds this file now, so temporary files of its pattern are left over.
  const std::string prefix = fs::path(TemporaryPrefix(target_)).filename().string();
  const fs::path folder = fs::path(target_).parent_path();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder.empty() ? fs::path(".") : folder, error)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), error);
  }
}

StateFile::~StateFile() {
  if (fd_ >= 0) close(fd_);
}

void StateFile::Save(const RegisterFile& registers) {
  const std::string text = FormatStateFile(registers, RegModel);
  std::string temporary = TemporaryPrefix(target_) + "XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw StateFileError("cannot write state file " + path_ + ": " + Reason());
  // Locked before it is renamed into place, so the file is never unlocked under the path.
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && fchmod(fd, mode_) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0 && rename(temporary.c_str(), target_.c_str()) == 0;
  const int error = errno;
  if (!ok) {
    close(fd);
    unlink(temporary.c_str());
    throw StateFileError("cannot write state file " + path_ + ": " + Reason(error));
  }
  close(fd_);
  fd_ = fd;
}

void GeneratorModel::UseStateFile(const std::string& path) {
  auto file = std::make_shared<StateFile>(path);
  if (file->Existed()) {
    registers_ = file->Loaded();
    registers_[RegModel] = model_;
  }
  save_ = [file](const RegisterFile& registers) { file->Save(registers); };
}

RegisterFile ParseStateFile(const std::string& text, const std::string& name) {
  RegisterFile registers{};
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    unsigned reg = 0, value = 0;
    std::string rest;
    if (!(fields >> std::hex >> reg)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    } else if (fields >> std::hex >> value && reg < 256 && value < 256 && !(fields >> rest)) {
      registers[reg] = static_cast<std::uint8_t>(value);
      continue;
    }
    throw StateFileError(name + ":" + std::to_string(number) +
                         ": not a virtual generator state file (expected \"register value\" in hex)");
  }
  return registers;
}

std::string FormatStateFile(const RegisterFile& registers, std::uint8_t skipped) {
  std::string text = "# Ondix-1 virtual generator: register value (hex)\n";
  char line[8];
  for (unsigned reg = 0; reg < registers.size(); ++reg) {
    if (reg == skipped || registers[reg] == 0) continue;
    std::snprintf(line, sizeof line, "%02X %02X\n", reg, registers[reg]);
    text += line;
  }
  return text;
}

}  // namespace ondix::sim

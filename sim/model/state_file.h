// The virtual generator's state file: one "register value" pair of hex bytes per line, '#'
// starts a comment. Held by one process at a time, and always replaced whole.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/model/generator_model.h"

namespace ondix::sim {

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The format needs a few hundred bytes; anything much larger is not a state file.
inline constexpr long long MaxStateFileSize = 64 * 1024;

class StateFile {
 public:
  // Takes `path` for this process: a symbolic link is followed to its target, which must be a
  // regular file the user may write, or not exist yet. Locks it, so that a second process on
  // the same file is refused, and removes temporary files that a killed run left beside it.
  // Throws StateFileError with the reason.
  explicit StateFile(const std::string& path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  bool Existed() const { return existed_; }
  const RegisterFile& Loaded() const { return loaded_; }
  const std::string& Path() const { return path_; }

  // Writes the registers to a new file beside the target, with the target's mode, and renames
  // it into place; a failure leaves the old file as it was. Throws StateFileError.
  void Save(const RegisterFile& registers);

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // the file itself, after any symbolic links
  int fd_ = -1;         // the locked file
  unsigned mode_ = 0;
  bool existed_ = false;
  RegisterFile loaded_{};
};

RegisterFile ParseStateFile(const std::string& text, const std::string& name);
std::string FormatStateFile(const RegisterFile& registers, std::uint8_t skipped);

}  // namespace ondix::sim

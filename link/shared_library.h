// Run-time loading of a shared library, the one part of the link that differs between systems.
// A library once loaded stays loaded for the life of the process.
#pragma once

#include <string>

namespace ondix {

class SharedLibrary {
 public:
  // Loads `name` (a soname or a DLL name); false with `error` set when it cannot.
  bool Load(const char* name, std::string& error);
  // The address of `symbol`, or null when the library has no such entry point.
  void* Find(const char* symbol) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace ondix

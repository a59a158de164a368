#include <windows.h>

#include "link/shared_library.h"

namespace ondix {

bool SharedLibrary::Load(const char* name, std::string& error) {
  // The name is ASCII; the wide call keeps the search independent of the ANSI code page.
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  // Beside the program first, then System32; never the current folder or the PATH, where anyone
  // may have put a library of that name. There is no other search to fall back on.
  HMODULE module =
      LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  handle_ = module;
  if (module == nullptr) {
    const DWORD code = GetLastError();
    // A Windows without the safe search (before KB2533623) refuses the flags themselves.
    error =
        code == ERROR_INVALID_PARAMETER
            ? std::string(name) + ": this Windows cannot load it from the program's folder alone (update Windows)"
            : std::string(name) + " is neither beside the program nor in System32 (error " + std::to_string(code) + ")";
  }
  return module != nullptr;
}

void* SharedLibrary::Find(const char* symbol) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

}  // namespace ondix

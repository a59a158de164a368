#include <windows.h>

#include "link/shared_library.h"

namespace ondix {

bool SharedLibrary::Load(const char* name, std::string& error) {
  // The name is ASCII; the wide call keeps the search independent of the ANSI code page.
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  // Beside the program first, then the system's folders, never the current folder.
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) module = LoadLibraryW(wide.c_str());
  handle_ = module;
  if (module == nullptr) error = std::string(name) + ": error " + std::to_string(GetLastError());
  return module != nullptr;
}

void* SharedLibrary::Find(const char* symbol) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

}  // namespace ondix

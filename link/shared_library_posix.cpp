/*
 * Loads a library with dlopen, binding every symbol at load and keeping them out of the global
 * namespace; dlerror gives the reason.
 */
#include <dlfcn.h>

#include "link/shared_library.h"

namespace ondix {

bool SharedLibrary::Load(const char* name, std::string& error) {
  handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : name;
  }
  return handle_ != nullptr;
}

void* SharedLibrary::Find(const char* symbol) const { return dlsym(handle_, symbol); }

}  // namespace ondix

/*
 * Wraps the POSIX loader calls, turning a failed load into an error result and letting null
 * handles pass through harmlessly.
 */
#include "backend/library.hpp"

#include <dlfcn.h>

#include <string>

namespace torvex {

Result<void*> load_library(std::string_view name) {
  if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  // An inner NUL would cut the C string short and load a different name.
  if (name.find('\0') != std::string_view::npos) return fail("library name holds a NUL character");
  const std::string path(name);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return fail("load {}: {}", path, why ? why : "unknown loader error");
  }
  return h;
}

void* library_symbol(void* library, const char* name) { return library ? ::dlsym(library, name) : nullptr; }

void free_library(void* library) {
  if (library) ::dlclose(library);
}

}  // namespace torvex

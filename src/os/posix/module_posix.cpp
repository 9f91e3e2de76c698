/*
 * Loads shared libraries with dlopen, looks up their symbols and finds the running executable
 * through /proc. Failed loads and lookups set the last error, while ExecutablePath just returns an
 * empty string. A pointer from GetModuleExport is usable only while its module stays loaded.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "os/module.h"

namespace os {

void UnloadModule(void* module) { ::dlclose(module); }

UniqueModule LoadModule(const std::string& path, std::string* reason) {
  // A bare name would make dlopen search the library path; a path is meant as a path.
  std::string p = path.find('/') == std::string::npos ? "./" + path : path;
  void* m = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m) {
    if (reason) {
      const char* e = ::dlerror();
      *reason = e ? e : "unknown loader error";
    }
    // A file that exists but does not load gives 193, even when what is missing is one of its
    // dependencies.
    SetLastError(access(p.c_str(), F_OK) == 0 ? 193 /* ERROR_BAD_EXE_FORMAT */ : kErrorModNotFound);
    return UniqueModule();
  }
  return UniqueModule(m);
}

void* GetModuleExport(const UniqueModule& module, const char* name) {
  if (!module) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  ::dlerror();
  void* p = ::dlsym(module.get(), name);
  if (!p) SetLastError(kErrorProcNotFound);
  return p;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string ModuleFileName(const std::string& name) { return "lib" + name + ".so"; }

}  // namespace os

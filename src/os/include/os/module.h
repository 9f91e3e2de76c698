#pragma once
// Loading a dynamic library and finding its exports, for the host program. Paths here are
// UTF-8 on both builds (bytes as they are on posix), as os/console.h gives command lines.
#include <cstdint>
#include <string>

#include "os/error.h"

namespace os {

class UniqueModule {
 public:
  UniqueModule() = default;
  explicit UniqueModule(void* m) : m_(m) {}
  UniqueModule(const UniqueModule&) = delete;
  UniqueModule& operator=(const UniqueModule&) = delete;
  UniqueModule(UniqueModule&& o) noexcept : m_(o.release()) {}
  UniqueModule& operator=(UniqueModule&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueModule() { reset(); }

  void* get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }
  void* release() {
    void* m = m_;
    m_ = nullptr;
    return m;
  }
  void reset(void* m = nullptr);

 private:
  void* m_ = nullptr;
};

// Loads a module; an empty result with the last error set (126 when it cannot be loaded) and
// `reason` holding the loader's own words.
UniqueModule LoadModule(const std::string& path, std::string* reason = nullptr);

// An export by its undecorated name, or null with last error 127.
void* GetModuleExport(const UniqueModule& module, const char* name);

// The running program's own file, in UTF-8.
std::string ExecutablePath();

// The file name a module of this build has: "NAME.dll" on win32, "libNAME.so" on posix.
std::string ModuleFileName(const std::string& name);

}  // namespace os

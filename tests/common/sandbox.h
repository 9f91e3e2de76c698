#pragma once
// Places of a test's own: a fresh temporary folder, and on posix a machine root in it (the
// registry, pipes and the rest of ZIVEDI_ROOT), so a test never sees another's.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "temp_dir.h"

namespace zivedi::testing {

// posix: ZIVEDI_ROOT points at a fresh folder for the object's life. win32: nothing to do,
// the registry is the Wine prefix's.
class SandboxRoot {
 public:
  // `leaf`: the root's name inside the temp folder (a long one tests paths that a socket
  // address cannot hold).
  explicit SandboxRoot(std::string leaf = "root") : leaf_(std::move(leaf)) {
#ifndef _WIN32
    const char* old = std::getenv("ZIVEDI_ROOT");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("ZIVEDI_ROOT", root().string().c_str(), 1);
#endif
  }
  ~SandboxRoot() {
#ifndef _WIN32
    if (had_old_) {
      ::setenv("ZIVEDI_ROOT", old_.c_str(), 1);
    } else {
      ::unsetenv("ZIVEDI_ROOT");
    }
#endif
  }
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;

  std::filesystem::path root() const { return dir_.path() / leaf_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string leaf_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace zivedi::testing

#pragma once
// Places of a test's own: a fresh temporary folder, and on posix a machine root in it (the
// registry, pipes and the rest of ZIVEDI_ROOT), so a test never sees another's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace zivedi::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto p = base / ("zivedi-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p;
        return;
      }
    }
    ADD_FAILURE() << "no temporary folder could be made below " << base.string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path below the folder as the os layer takes it.
  std::u16string U16(const std::string& relative = std::string()) const {
    std::filesystem::path p = relative.empty() ? path_ : path_ / relative;
    return p.make_preferred().u16string();
  }

 private:
  std::filesystem::path path_;
};

// posix: ZIVEDI_ROOT points at a fresh folder for the object's life. win32: nothing to do,
// the registry is the Wine prefix's.
class SandboxRoot {
 public:
  SandboxRoot() {
#ifndef _WIN32
    const char* old = std::getenv("ZIVEDI_ROOT");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("ZIVEDI_ROOT", (dir_.path() / "root").string().c_str(), 1);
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

  std::filesystem::path root() const { return dir_.path() / "root"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace zivedi::testing

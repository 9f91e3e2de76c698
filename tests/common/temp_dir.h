#pragma once
// A fresh folder for one test, removed with everything in it at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zivedi::testing {

// Makes names unique across test processes that run at once.
inline long CurrentPid() {
#ifdef _WIN32
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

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

}  // namespace zivedi::testing

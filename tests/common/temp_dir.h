#pragma once
// A fresh folder for one test, removed with everything in it at the end.
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#define ZIVEDI_TEST_GETPID _getpid
#else
#include <unistd.h>
#define ZIVEDI_TEST_GETPID getpid
#endif

namespace zivedi::test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = "zivedi-" + std::to_string(Pid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-" +
                       (info ? std::string(info->name()) : std::string("test"));
    for (char& c : leaf)
      if (c == '/' || c == '\\') c = '_';
    path_ = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder, or a name inside it, as the os layer takes paths.
  std::u16string u16(const std::string& name = {}) const {
    return (name.empty() ? path_ : path_ / name).u16string();
  }

 private:
  static long Pid() { return static_cast<long>(ZIVEDI_TEST_GETPID()); }
  std::filesystem::path path_;
};

}  // namespace zivedi::test

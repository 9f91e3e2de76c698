#pragma once
// Directory enumeration shaped like FindFirstFileW / FindNextFileW, with an owning find
// handle (FindClose).
//
// posix: the pattern's last component is matched without regard to case, "*" any run and
// "?" one character, "*.*" every name (as on Windows, also one without a dot); "." and ".."
// are listed like on Windows; the order is the directory's own. A symbolic link is listed
// with its target's kind and FILE_ATTRIBUTE_REPARSE_POINT (a dangling one as a file).
// Errors: 3 folder missing, 2 nothing matched, 5 unreadable folder.
#include <cstdint>
#include <string>
#include <utility>

#include "os/error.h"

#ifdef _WIN32
#undef FindFirstFile
#undef FindNextFile
#endif

namespace os {

inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

struct FindData {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::u16string file_name;
};

bool FindClose(std::uintptr_t find);

class FindHandle {
 public:
  FindHandle() = default;
  explicit FindHandle(std::uintptr_t h) : h_(h) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  FindHandle(FindHandle&& o) noexcept : h_(o.release()) {}
  FindHandle& operator=(FindHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~FindHandle() { reset(); }
  std::uintptr_t get() const { return h_; }
  bool valid() const { return h_ != 0; }
  explicit operator bool() const { return valid(); }
  std::uintptr_t release() { return std::exchange(h_, 0); }
  void reset(std::uintptr_t h = 0) {
    const std::uintptr_t old = std::exchange(h_, h);
    if (old != 0) {
      const ErrorCode saved = GetLastError();
      FindClose(old);
      SetLastError(saved);
    }
  }

 private:
  std::uintptr_t h_ = 0;
};

// The first entry matching `pattern` ("C:\dir\*.*"); an empty handle with the last error
// when nothing matched or the folder cannot be read.
FindHandle FindFirstFile(const std::u16string& pattern, FindData* data);

// The next entry; false with 18 after the last one.
bool FindNextFile(const FindHandle& find, FindData* data);

}  // namespace os

#pragma once
// Kernel-object handles. A handle is an opaque number; CloseHandle releases it. UniqueHandle
// owns one: move-only, get/release/reset, and reset keeps the thread's last error so that a
// cleanup between a failing call and its "errorid=%u" record does not overwrite the code.
#include <cstdint>
#include <utility>

#include "os/error.h"

namespace os {

using RawHandle = std::uintptr_t;
inline constexpr RawHandle kNullHandle = 0;
// INVALID_HANDLE_VALUE's bit pattern: functions that return a file-like handle use it.
inline constexpr RawHandle kInvalidHandle = ~RawHandle{0};

bool CloseHandle(RawHandle handle);

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(RawHandle h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  RawHandle get() const { return h_; }
  bool valid() const { return h_ != kNullHandle && h_ != kInvalidHandle; }
  explicit operator bool() const { return valid(); }
  RawHandle release() { return std::exchange(h_, kNullHandle); }
  void reset(RawHandle h = kNullHandle) {
    RawHandle old = std::exchange(h_, h);
    if (old != kNullHandle && old != kInvalidHandle) {
      ErrorCode saved = GetLastError();
      CloseHandle(old);
      SetLastError(saved);
    }
  }

 private:
  RawHandle h_ = kNullHandle;
};

}  // namespace os

#pragma once
// Owning handles. UniqueAny<Traits> owns one value of a handle kind: move-only,
// get/release/reset. HandleTraits keep the thread's last error across the close, so a cleanup
// between a failing call and its "errorid=%u" record does not overwrite the code. A kind is
// one line:
//   using UniqueThing = UniqueAny<HandleTraits<RawThing, &CloseThing, kNull[, kAlsoInvalid]>>;
// (a kind whose close never sets the last error, such as a posix descriptor, may bring traits
// of its own without that). Kernel-object handles are opaque numbers that CloseHandle releases.
#include <cstdint>
#include <utility>

#include "os/error.h"

namespace os {

// `Empty` is what a default handle holds; `Invalid` a second value that owns nothing either
// (INVALID_HANDLE_VALUE beside NULL for kernel objects).
template <class T, auto CloseFn, T Empty, T Invalid = Empty>
struct HandleTraits {
  using Type = T;
  static constexpr T kEmpty = Empty;
  static constexpr bool Owns(T value) { return value != Empty && value != Invalid; }
  static void Close(T value) {
    const ErrorCode saved = GetLastError();
    CloseFn(value);
    SetLastError(saved);
  }
};

template <class Traits>
class UniqueAny {
 public:
  using Type = typename Traits::Type;

  UniqueAny() = default;
  explicit UniqueAny(Type value) : value_(value) {}
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;
  UniqueAny(UniqueAny&& o) noexcept : value_(o.release()) {}
  UniqueAny& operator=(UniqueAny&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueAny() { reset(); }

  Type get() const { return value_; }
  bool valid() const { return Traits::Owns(value_); }
  explicit operator bool() const { return valid(); }
  Type release() { return std::exchange(value_, Traits::kEmpty); }
  void reset(Type value = Traits::kEmpty) {
    Type old = std::exchange(value_, value);
    if (Traits::Owns(old)) Traits::Close(old);
  }

 private:
  Type value_ = Traits::kEmpty;
};

using RawHandle = std::uintptr_t;
inline constexpr RawHandle kNullHandle = 0;
// INVALID_HANDLE_VALUE's bit pattern: functions that return a file-like handle use it.
inline constexpr RawHandle kInvalidHandle = ~RawHandle{0};

bool CloseHandle(RawHandle handle);

using UniqueHandle = UniqueAny<HandleTraits<RawHandle, &CloseHandle, kNullHandle, kInvalidHandle>>;

}  // namespace os

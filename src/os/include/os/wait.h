#pragma once
// Waits on kernel objects (events, threads, processes), shaped like WaitForSingleObject and
// WaitForMultipleObjects.
#include <cstdint>

#include "os/handle.h"

namespace os {

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaximumWaitObjects = 64;

// kWaitObject0 when the object is (or becomes) signalled, kWaitTimeout after timeout_ms
// (kInfinite in os/thread.h waits without limit), kWaitFailed with the last error for a
// handle that is not waitable. An auto-reset event is reset by the wait it satisfies.
std::uint32_t WaitForSingleObject(RawHandle object, std::uint32_t timeout_ms);

// wait_all false: kWaitObject0 + i for the lowest index i that is signalled; true: kWaitObject0
// once all are signalled, taking them together. kWaitTimeout or kWaitFailed as above; more
// than kMaximumWaitObjects or none is 87.
std::uint32_t WaitForMultipleObjects(std::uint32_t count, const RawHandle* objects,
                                     bool wait_all, std::uint32_t timeout_ms);

}  // namespace os

#pragma once
// Events, shaped like CreateEventW (unnamed) / SetEvent / ResetEvent / WaitForSingleObject.
#include <cstdint>

#include "os/handle.h"

#ifdef _WIN32
#undef CreateEvent
#endif

namespace os {

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// A manual-reset event stays signalled until reset; an auto-reset one lets one waiter through
// and resets itself. Returns the handle, or kNullHandle with the last error.
RawHandle CreateEvent(bool manual_reset, bool initially_signalled);
bool SetEvent(RawHandle event);
bool ResetEvent(RawHandle event);

// kWaitObject0 when the event is (or becomes) signalled, kWaitTimeout after timeout_ms
// (kInfinite in os/thread.h waits without limit), kWaitFailed with the last error for a handle
// that is no event.
std::uint32_t WaitForSingleObject(RawHandle event, std::uint32_t timeout_ms);

}  // namespace os

#pragma once
// Threads. A thread id is what other threads post messages to.
#include <cstdint>
#include <functional>

#include "os/handle.h"

namespace os {

using ThreadId = std::uint32_t;

using ThreadProc = std::uint32_t (*)(void* arg);

// Starts a thread running proc(arg) at once, with the default stack size. Returns its handle
// (closing it does not stop the thread) or an empty handle with the last error set.
UniqueHandle CreateThread(ThreadProc proc, void* arg, ThreadId* id = nullptr);

// The same for any callable; the thread's exit code is what it returns.
UniqueHandle CreateThread(std::function<std::uint32_t()> fn, ThreadId* id = nullptr);

ThreadId GetCurrentThreadId();

// Waits for a thread (by handle) to end; false on time-out (last error 1460) or a bad handle.
// kInfinite waits without limit.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
bool WaitForThread(RawHandle thread, std::uint32_t timeout_ms);

// Suspends the calling thread for at least `ms` milliseconds.
void Sleep(std::uint32_t ms);

}  // namespace os

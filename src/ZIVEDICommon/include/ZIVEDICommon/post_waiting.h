#pragma once
// Posting a received notification on to the next thread without ever dropping it.
#include <cstdint>

#include "os/error.h"
#include "os/thread.h"

namespace zivedi {

// Calls `post` until it succeeds, waiting while the receiving queue is full (1816): a burst
// the main thread has not caught up with yet is held back, and with it the pipe it is read
// from, so the monitor's writes wait instead of notifications being lost. `on_full` runs once,
// at the first full queue. Any other failure ends it at once, with its last error.
template <typename Post, typename OnFull>
bool PostWaitingForRoom(Post post, OnFull on_full) {
  bool waited = false;
  for (;;) {
    if (post()) return true;
    if (os::GetLastError() != os::kErrorNotEnoughQuota) return false;
    if (!waited) on_full();
    waited = true;
    os::Sleep(1);
  }
}

}  // namespace zivedi

/*
 * Builds waitable events from a mutex, a condition variable and a flag per object. Setting an
 * event raises the flag under the lock and then wakes waiters; a wait sleeps until the flag is up,
 * and an auto-reset event lowers it again on the way out.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kernel_object.h"
#include "os/event.h"
#include "os/thread.h"

namespace os {
namespace {

struct EventObject : posix::KernelObject {
  EventObject(bool manual, bool signalled) : manual(manual), signalled(signalled) {}
  std::mutex mutex;
  std::condition_variable cv;
  const bool manual;
  bool signalled;
};

}  // namespace

RawHandle CreateEvent(bool manual_reset, bool initially_signalled) {
  return posix::InsertHandle(std::make_shared<EventObject>(manual_reset, initially_signalled));
}

bool SetEvent(RawHandle event) {
  auto e = posix::LookupHandleAs<EventObject>(event);
  if (!e) return false;
  {
    std::lock_guard<std::mutex> lock(e->mutex);
    e->signalled = true;
  }
  if (e->manual)
    e->cv.notify_all();
  else
    e->cv.notify_one();
  return true;
}

bool ResetEvent(RawHandle event) {
  auto e = posix::LookupHandleAs<EventObject>(event);
  if (!e) return false;
  std::lock_guard<std::mutex> lock(e->mutex);
  e->signalled = false;
  return true;
}

std::uint32_t WaitForSingleObject(RawHandle event, std::uint32_t timeout_ms) {
  auto e = posix::LookupHandleAs<EventObject>(event);
  if (!e) return kWaitFailed;
  std::unique_lock<std::mutex> lock(e->mutex);
  // Tested before sleeping and after each wakeup, so an earlier set is not missed, a spurious
  // wakeup does not count and a timeout of 0 just polls.
  auto ready = [&] { return e->signalled; };
  if (timeout_ms == kInfinite) {
    e->cv.wait(lock, ready);
  } else if (!e->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return kWaitTimeout;
  }
  // Still under the lock, so one set lets a single waiter through an auto-reset event.
  if (!e->manual) e->signalled = false;
  return kWaitObject0;
}

}  // namespace os

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel_object.h"
#include "os/thread.h"
#include "os/wait.h"

namespace os {
namespace posix {

WaitableObject::Watch::~Watch() {
  if (owned && fd >= 0) ::close(fd);
}

}  // namespace posix

namespace {

using Clock = std::chrono::steady_clock;
using posix::WaitableObject;

// Milliseconds left of the wait for poll: -1 without limit, 0 once it ran out.
int Remaining(std::uint32_t timeout_ms, Clock::time_point start) {
  if (timeout_ms == kInfinite) return -1;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
}

// Taking all objects of a wait-all is atomic against other waits of this process only.
std::mutex& TakeAllMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool TakeAll(std::vector<std::shared_ptr<WaitableObject>>& objects) {
  std::lock_guard<std::mutex> lock(TakeAllMutex());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i]->TryAcquire()) {
      while (i-- > 0) objects[i]->Restore();
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint32_t WaitForMultipleObjects(std::uint32_t count, const RawHandle* handles,
                                     bool wait_all, std::uint32_t timeout_ms) {
  if (count == 0 || count > kMaximumWaitObjects || !handles) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::shared_ptr<WaitableObject>> objects;
  std::vector<WaitableObject::Watch> watches;
  objects.reserve(count);
  watches.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    objects.push_back(posix::LookupHandleAs<WaitableObject>(handles[i]));
    if (!objects.back()) return kWaitFailed;
  }
  // Every watch is in place before the first look at the states, so no signal falls between.
  for (auto& object : objects) {
    watches.push_back(object->BeginWait());
    if (watches.back().fd < 0) return kWaitFailed;
  }
  std::vector<pollfd> fds;
  std::vector<std::size_t> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    if (wait_all) {
      bool all = true;
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i]->IsSignalled()) {
          all = false;
          fds.push_back({watches[i].fd, POLLIN, 0});
          polled.push_back(i);
        }
      }
      if (all && TakeAll(objects)) return kWaitObject0;
      if (all) continue;  // another wait took one between the look and the take
    } else {
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->TryAcquire()) return kWaitObject0 + static_cast<std::uint32_t>(i);
        fds.push_back({watches[i].fd, POLLIN, 0});
        polled.push_back(i);
      }
    }
    const int left = Remaining(timeout_ms, start);
    if (left == 0 && timeout_ms != kInfinite) {
      return kWaitTimeout;  // the last look was just above
    }
    const int rc = ::poll(fds.data(), fds.size(), left);
    if (rc < 0 && errno != EINTR) {
      SetLastError(ErrorFromErrno(errno));
      return kWaitFailed;
    }
    for (std::size_t k = 0; k < fds.size() && rc > 0; ++k) {
      if (fds[k].revents & (POLLERR | POLLNVAL)) {
        SetLastError(kErrorInvalidHandle);
        return kWaitFailed;
      }
      if (fds[k].revents) objects[polled[k]]->Drain(watches[polled[k]]);
    }
  }
}

std::uint32_t WaitForSingleObject(RawHandle object, std::uint32_t timeout_ms) {
  return WaitForMultipleObjects(1, &object, false, timeout_ms);
}

}  // namespace os

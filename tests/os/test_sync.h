#pragma once
// Bounded waits for the os tests: a one-shot signal and a thread that ends in time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/message.h"
#include "os/thread.h"

namespace os_test {

inline constexpr std::uint32_t kWaitMs = 10000;

// One-shot event on the standard library only, so that waiting on it creates no message
// queue (a thread waits on it before it is meant to have one).
class Signal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::uint32_t ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Empties the calling thread's queue and quit flag, so that tests sharing the main thread's
// queue start clean.
inline void DrainQueue() {
  os::Message m;
  while (os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmRemove)) {
  }
}

// A test on the main thread's queue, which starts and ends empty.
class CleanQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { DrainQueue(); }
  void TearDown() override { DrainQueue(); }
};

}  // namespace os_test

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zivedi::testing {

// Lets a group of threads start together. The standard barrier and latch were seen to miss a
// wake-up under Wine on a loaded two-core machine, leaving the test hung; this one waits on a
// condition variable and gives up after a bound, so a missed start fails instead of hanging.
class StartGate {
 public:
  explicit StartGate(int count) : left_(count) {}

  // False when the others did not arrive within the bound.
  bool ArriveAndWait(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) {
      open_.notify_all();
      return true;
    }
    return open_.wait_for(lock, bound, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int left_;
};

}  // namespace zivedi::testing

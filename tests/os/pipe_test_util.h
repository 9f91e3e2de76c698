#pragma once
// Named pipe tests: names no other test process uses, a machine root of the test's own on the
// posix build (longer than a socket address can hold), and bounded waits on other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "os/file.h"
#include "os/named_pipe.h"
#include "sandbox.h"
#include "test_sync.h"

namespace os_test {

inline std::u16string UniquePipeName(const std::string& what) {
  static std::atomic<unsigned> counter{0};
  const std::string name = "\\\\.\\pipe\\zivedi-test-" +
                           std::to_string(zivedi::testing::CurrentPid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + "-" + what;
  return std::u16string(name.begin(), name.end());
}

class PipeTest : public ::testing::Test {
 protected:
  static os::UniqueHandle Serve(const std::u16string& name, std::uint32_t open_mode = 0,
                                os::PipeSecurity security = os::PipeSecurity::kDefault) {
    return os::UniqueHandle(os::CreateNamedPipe(
        name, os::kPipeAccessDuplex | open_mode, os::kPipeTypeByte | os::kPipeReadmodeByte,
        os::kPipeUnlimitedInstances, 512, 512, 0, security));
  }
  static os::UniqueHandle Open(const std::u16string& name) {
    return os::UniqueHandle(os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0,
                                           os::kOpenExisting, 0));
  }

  // posix: a machine root longer than a socket address can hold.
  zivedi::testing::SandboxRoot sandbox_{std::string(120, 'r')};
  const zivedi::testing::TempDir& dir_ = sandbox_.dir();
  const std::string root_ = sandbox_.root().string();
};

// Runs `fn` on a thread of its own. Join waits a bounded time and names what it waited for; a
// thread that never ends is left behind (the test has failed by then).
class Async {
 public:
  explicit Async(std::function<void()> fn) : done_(std::make_shared<Signal>()) {
    auto done = done_;
    thread_ = std::thread([fn = std::move(fn), done] {
      fn();
      done->Set();
    });
  }
  ~Async() {
    if (thread_.joinable()) thread_.detach();
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;

  bool Join(const char* what) {
    if (!done_->Wait()) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  std::shared_ptr<Signal> done_;
  std::thread thread_;
};

inline bool WriteText(os::RawHandle h, const std::string& text) {
  std::uint32_t n = 0;
  return os::WriteFile(h, text.data(), static_cast<std::uint32_t>(text.size()), &n) &&
         n == text.size();
}

// Reads exactly `size` bytes, or what came before a failure.
inline std::string ReadExactly(os::RawHandle h, std::size_t size) {
  std::string out;
  char buf[512];
  while (out.size() < size) {
    std::uint32_t n = 0;
    const std::uint32_t want = static_cast<std::uint32_t>(std::min(sizeof buf, size - out.size()));
    if (!os::ReadFile(h, buf, want, &n) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace os_test

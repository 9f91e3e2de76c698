#pragma once
// Both ends around the pipe manager in tests: a stand-in for the monitor service on the
// service's pipe, clients of the callback pipe, and a data-callback thread that collects what
// the manager hands over. Every wait is bounded and says what it waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZIVEDIIPC/ipc_protocol.h"
#include "os/error.h"
#include "os/file.h"
#include "os/message.h"
#include "os/named_pipe.h"
#include "os/thread.h"
#include "support/text.h"
#include "temp_dir.h"

namespace pipe_test {

inline constexpr auto kWait = std::chrono::seconds(20);

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A pipe name no other test (nor a parallel test process sharing the Wine server) takes.
inline std::u16string UniquePipeName(const std::string& what) {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "zivedi-test-" + std::to_string(zivedi::testing::CurrentPid()) +
                     "-" + std::to_string(counter++) + "-" + (info ? info->name() : "x") + "-" +
                     what;
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return u"\\\\.\\pipe\\" + zivedi::Utf8StringToWstring(name);
}

inline std::u16string ChannelOf(const std::u16string& pipe_name) {
  return pipe_name.substr(std::u16string(u"\\\\.\\pipe\\").size());
}

// Polls `done` until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool ReadExactly(os::RawHandle h, void* out, std::uint32_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::uint32_t done = 0;
  while (done < n) {
    std::uint32_t got = 0;
    if (!os::ReadFile(h, p + done, n - done, &got) || got == 0) return false;
    done += got;
  }
  return true;
}

inline bool WriteAll(os::RawHandle h, const Bytes& bytes) {
  std::uint32_t n = 0;
  return os::WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &n) &&
         n == bytes.size();
}

inline Bytes Header(std::int32_t len, std::int32_t type = 2,
                    std::uint64_t magic = zivedi::HEADER_MAGIC_NUMBER) {
  Bytes b(16);
  std::memcpy(&b[0], &magic, 8);
  std::memcpy(&b[8], &len, 4);
  std::memcpy(&b[12], &type, 4);
  return b;
}

inline Bytes Packet(const Bytes& body, std::int32_t type = 2) {
  Bytes b = Header(static_cast<std::int32_t>(body.size()), type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct Received {
  Bytes header;
  std::int32_t type;
  Bytes body;
  int connection;  // 1 for the first connection the service accepted
};

// The monitor service's side of its pipe. Each Listen() creates one instance and serves it
// on its own thread: every packet read is kept. The state outlives the object, since the
// manager under test (whose threads never end) may still connect after a test.
class FakeService {
 public:
  explicit FakeService(std::u16string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // After reading this many packets on its first connection the service closes it.
  void CloseFirstConnectionAfter(std::size_t packets) { state_->close_first_after = packets; }

  bool Listen() {
    os::UniqueHandle h = os::CreateNamedPipe(state_->name, os::kPipeAccessDuplex,
                                             os::kPipeTypeByte, 255, 512, 512, 0);
    if (!h) {
      ADD_FAILURE() << "service instance not created, error " << os::GetLastError();
      return false;
    }
    std::thread([state = state_, h = std::move(h)]() mutable {
      Serve(state, std::move(h));
    }).detach();
    return true;
  }

  bool WaitForPackets(std::size_t n) {
    std::unique_lock<std::mutex> hold(state_->mutex);
    return state_->cv.wait_for(hold, kWait, [&] { return state_->packets.size() >= n; });
  }
  bool WaitForConnections(int n) {
    std::unique_lock<std::mutex> hold(state_->mutex);
    return state_->cv.wait_for(hold, kWait, [&] { return state_->connections >= n; });
  }
  bool WaitForClosed(int n) {
    std::unique_lock<std::mutex> hold(state_->mutex);
    return state_->cv.wait_for(hold, kWait, [&] { return state_->closed >= n; });
  }
  std::vector<Received> packets() {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->packets;
  }

 private:
  struct State {
    std::u16string name;
    std::size_t close_first_after = 0;  // 0: never
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Received> packets;
    int connections = 0, closed = 0;
  };

  static void Serve(std::shared_ptr<State> s, os::UniqueHandle pipe) {
    const os::RawHandle h = pipe.get();
    if (!os::ConnectNamedPipe(h) && os::GetLastError() != os::kErrorPipeConnected) return;
    int me;
    {
      std::lock_guard<std::mutex> hold(s->mutex);
      me = ++s->connections;
    }
    s->cv.notify_all();
    std::size_t mine = 0;
    for (;;) {
      if (me == 1 && s->close_first_after && mine == s->close_first_after) break;
      std::uint8_t header[16];
      if (!ReadExactly(h, header, 16)) break;
      std::int32_t len, type;
      std::memcpy(&len, header + 8, 4);
      std::memcpy(&type, header + 12, 4);
      Bytes body(len > 0 ? len : 0);
      if (len > 0 && !ReadExactly(h, body.data(), len)) break;
      ++mine;
      {
        std::lock_guard<std::mutex> hold(s->mutex);
        s->packets.push_back({Bytes(header, header + 16), type, std::move(body), me});
      }
      s->cv.notify_all();
    }
    pipe.reset();
    {
      std::lock_guard<std::mutex> hold(s->mutex);
      ++s->closed;
    }
    s->cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

// The data-callback thread: takes every body the manager posts and keeps it.
class Collector {
 public:
  Collector() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait_for(hold, kWait, [&] { return id_ != 0; });
  }
  ~Collector() {
    os::PostThreadMessage(id_, kStop, 0, 0);
    thread_.join();
  }
  os::ThreadId id() const { return id_; }

  // Waits for `n` bodies; each is what was posted up to (not including) its zero byte.
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, kWait, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bodies_;
  }

 private:
  static constexpr std::uint32_t kStop = os::kWmUser + 199;
  void Run() {
    os::Message m;
    os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      id_ = os::GetCurrentThreadId();
    }
    cv_.notify_all();
    while (os::GetMessage(&m, os::kNullWindow, os::kWmUser + 100, os::kWmUser + 200) > 0) {
      if (m.message == kStop) return;
      if (m.message != os::kWmUser + 102) continue;
      std::unique_ptr<char[]> body(reinterpret_cast<char*>(m.lParam));
      {
        std::lock_guard<std::mutex> hold(mutex_);
        bodies_.emplace_back(body.get());
      }
      cv_.notify_all();
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  os::ThreadId id_ = 0;
  std::vector<std::string> bodies_;
};

// A client of the module's callback pipe, as the service is one.
inline os::UniqueHandle OpenClient(const std::u16string& name) {
  os::UniqueHandle h;
  for (int i = 0; i < 2000 && !h; ++i) {
    h = os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting, 0);
    if (h) break;
    // The server creates its first instance on its own thread; busy means between instances.
    if (os::GetLastError() == os::kErrorPipeBusy) os::WaitNamedPipe(name, 1000);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(h.valid()) << "could not open " << zivedi::WstringToUtf8String(name) << ", error "
                         << os::GetLastError();
  return h;
}

}  // namespace pipe_test

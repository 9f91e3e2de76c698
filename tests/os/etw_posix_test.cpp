// The posix stand-in for classic ETW: providers in this process, sessions in this process or
// in a child, all under a root of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/error.h"
#include "os/etw.h"
#include "child_process.h"
#include "descriptors.h"
#include "os_posix/etw_channel.h"
#include "os/trace_session.h"
#include "pipe_test_util.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The upper limit of a single wait, so that a lost callback or record fails the test instead of
// hanging it.
constexpr std::uint32_t kWaitMs = 10000;
// 1 MiB, large enough for the longest record of 65535 bytes and for the bursts written before
// anyone reads.
constexpr std::uint32_t kBuffer = 1 << 20;
// Its text form is the directory name in ProviderDir and the key in the hand-written enable file;
// all three have to change together.
constexpr os::Guid kGuid = {0x1687E9A7, 0x6C57, 0x4020,
                            {0xB4, 0x18, 0x0D, 0x91, 0x3C, 0xAE, 0xE6, 0x89}};
// Belongs to a second provider, to show that enables are kept apart. Its text form is expected in
// the garbage test.
constexpr os::Guid kOtherGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr os::Guid kClass = {0x6E5E5CBC, 0x8ACF, 0x4FA6,
                             {0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B}};
constexpr std::uint32_t kTracedGuid = 0x00020000;

// A record of `size` bytes: Size, the flags TraceEvent wants, the rest a pattern from `seed`.
Bytes MakeRecord(std::size_t size, std::uint32_t seed, std::uint32_t flags = kTracedGuid) {
  // The bytes depend on size, seed and flags alone, so a reader can call this again with the same
  // arguments and compare the whole record, with no need to keep the original.
  Bytes r(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : r) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, as the low bits of this kind of generator repeat after a few steps.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  // The size goes into the first two bytes, low byte first: 2048 is 0x0800 and gives 00 08. 65535
  // is the most that fits.
  r[0] = static_cast<std::uint8_t>(size);
  r[1] = static_cast<std::uint8_t>(size >> 8);
  // The flags take bytes 44 to 47. A shorter record has no room for them, which the test with 47
  // bytes relies on to stay within the vector.
  if (size >= 48) {
    for (int i = 0; i < 4; ++i) r[44 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  }
  return r;
}

// Takes a copy because TraceEvent wants a pointer to non-const data; a caller's expected record
// stays untouched.
std::uint32_t Write(os::TraceHandle h, Bytes record) { return os::TraceEvent(h, record.data()); }

// What one callback saw, noted while it ran. The level and its error are filled in for enables
// only and stay 0 for other requests.
struct Call {
  std::uint32_t request;
  os::TraceHandle handle;
  std::uint8_t level;
  os::ErrorCode level_error;
  // Tells a callback made inside the registering call from one that came on another thread.
  std::thread::id thread;
};

// A registration that records its callbacks.
class Provider {
 public:
  explicit Provider(const os::Guid& guid = kGuid) {
    // The callback may run before this call returns, and so uses the object while its constructor
    // is still at work. That works because the members below have their initial values before the
    // constructor's body starts.
    rc_ = os::RegisterTraceGuids(&Provider::Control, this, guid, kClass, &registration_);
    registered_ = rc_ == os::kErrorSuccess;
  }
  ~Provider() {
    // Comes first, so that the registration is given up while the queue and the mutex that a
    // callback uses still exist.
    Unregister();
    EXPECT_FALSE(overlapped_) << "two callbacks of one registration ran at once";
  }
  std::uint32_t rc() const { return rc_; }
  os::TraceHandle registration() const { return registration_; }

  // May be called more than once: the flag is cleared before the call, so the destructor does
  // nothing after a test has already unregistered, even from within a callback.
  std::uint32_t Unregister() {
    if (!registered_) return os::kErrorSuccess;
    registered_ = false;
    return os::UnregisterTraceGuids(registration_);
  }

  // The next callback not yet taken, waiting for it up to `ms`.
  std::optional<Call> Next(std::uint32_t ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before waiting, so a callback that came earlier is found at once.
    // With ms of 0 this takes what is already queued and does not wait.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !calls_.empty(); })) {
      return std::nullopt;
    }
    Call c = calls_.front();
    calls_.pop_front();
    return c;
  }
  // Waits for an enable and gives its handle.
  os::TraceHandle NextEnable() {
    std::optional<Call> c = Next();
    EXPECT_TRUE(c) << "no callback within " << kWaitMs << " ms";
    // Uses an EXPECT and returns the invalid handle, since the ASSERT macros need a function that
    // returns void.
    if (!c) return os::kInvalidTraceHandle;
    EXPECT_EQ(c->request, os::kWmiEnableEvents);
    return c->handle;
  }
  // Looks at the queue without waiting. A count of 0 proves something only after an event that
  // must have come later.
  std::size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

  // Runs inside the next callback, on its thread.
  std::function<void(std::uint32_t request)> during_callback;

 private:
  static std::uint32_t Control(std::uint32_t request, void* context, std::uint32_t*, void* buffer) {
    auto* self = static_cast<Provider*>(context);
    if (self->in_callback_.exchange(true)) self->overlapped_ = true;
    Call c{request, os::GetTraceLoggerHandle(buffer), 0, 0, std::this_thread::get_id()};
    if (request == os::kWmiEnableEvents) {
      c.level = os::GetTraceEnableLevel(c.handle);
      c.level_error = os::GetLastError();
    }
    if (self->during_callback) self->during_callback(request);
    self->in_callback_ = false;
    // Nothing of this object is touched once the lock is released: a test may end, and the
    // object go, as soon as it has taken this call (after an unregistration inside the
    // callback nothing waits for this thread).
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(c);
    self->cv_.notify_all();
    return 0;
  }

  std::uint32_t rc_ = 0;
  bool registered_ = false;
  os::TraceHandle registration_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Call> calls_;
  std::atomic<bool> in_callback_{false};
  std::atomic<bool> overlapped_{false};
};

// On a timeout the record comes back empty, so a comparison that follows fails too instead of
// looking at old data.
Bytes Receive(os::TraceSession& session) {
  Bytes r;
  os::ErrorCode rc = session.Next(kWaitMs, &r);
  EXPECT_EQ(rc, os::kErrorSuccess) << "no record within " << kWaitMs << " ms";
  return r;
}

// Lists the sockets of a provider directory, one for each live registration. A directory that does
// not exist gives an empty list and no exception, thanks to the error code.
std::vector<fs::path> SocketsIn(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".sock") found.push_back(e.path());
  }
  return found;
}

// A socket file that nobody is bound to any more, as a process leaves it when it ends
// without cleaning up.
void MakeStaleSocket(const fs::path& path) {
  // A test may call this before a provider or session has made the directory.
  fs::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte less than the array, which was zeroed above, so the path ends in a NUL even if it is
  // cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
  // Closing a Unix socket does not remove the file that bind created; the test depends on that.
  ASSERT_TRUE(fs::exists(path));
}

// Gives each test a root directory of its own, so files and sockets of one test cannot reach
// another.
class Etw : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  fs::path ProviderDir() const {
    return root_ / "etw/providers/1687E9A7-6C57-4020-B418-0D913CAEE689";
  }

  // Must stay in front of root_, which is initialised from it; members are set up in the order of
  // declaration.
  zivedi::testing::SandboxRoot sandbox_;
  const fs::path root_ = sandbox_.root();
};

TEST_F(Etw, EnableGivesTheCallbackAHandleAndTheLevel) {
  Provider p;
  ASSERT_EQ(p.rc(), os::kErrorSuccess);
  os::TraceSession s;
  ASSERT_EQ(s.Start("levels", kBuffer), os::kErrorSuccess);
  EXPECT_EQ(p.Pending(), 0u) << "a callback before any enable";

  os::TraceHandle first = os::kInvalidTraceHandle;
  // Both ends of the byte range and one value between. Level 0 counts as an enable, too.
  for (std::uint8_t level : {0, 4, 255}) {
    SCOPED_TRACE(static_cast<int>(level));
    ASSERT_EQ(s.Enable(kGuid, level), os::kErrorSuccess);
    std::optional<Call> c = p.Next();
    ASSERT_TRUE(c) << "no enable callback within " << kWaitMs << " ms";
    EXPECT_EQ(c->request, os::kWmiEnableEvents);
    EXPECT_NE(c->handle, os::kInvalidTraceHandle);
    EXPECT_EQ(c->level, level);
    // Separates a true level 0 from a failed query, which also returns 0.
    EXPECT_EQ(c->level_error, os::kErrorSuccess);
    // The provider was registered long before the enable, so its callback comes from outside the
    // test's thread.
    EXPECT_NE(c->thread, std::this_thread::get_id());
    // Enabling again changes the level, not the session's handle.
    if (first == os::kInvalidTraceHandle) first = c->handle;
    // Compared with the handle of the first round, so a new handle for a repeated enable would
    // fail here.
    EXPECT_EQ(c->handle, first);
  }
  EXPECT_EQ(os::GetTraceEnableLevel(first), 255);
  EXPECT_EQ(Write(first, MakeRecord(100, 1)), os::kErrorSuccess);
  EXPECT_EQ(Receive(s), MakeRecord(100, 1));
}

// Covers the start-up order where the session is there first. The provider has to find the enable
// itself, during its registration, and take the level meant for its own GUID.
TEST_F(Etw, AnEnabledSessionEnablesAProviderInsideRegister) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("early", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 3), os::kErrorSuccess);
  // Gives the same session a second entry with level 5; seeing 5 below would mean the wrong entry
  // was read.
  ASSERT_EQ(s.Enable(kOtherGuid, 5), os::kErrorSuccess);
  // What a session that died left behind, claiming a later enable, does not get in the way.
  {
    std::ofstream dead(root_ / "etw/sessions/dead.enable");
    // The entry names the provider's GUID with a far later stamp and level 2. No session runs
    // behind this file, so the level seen has to be 3, from the live session.
    dead << "buffer 65536\n{1687E9A7-6C57-4020-B418-0D913CAEE689} 2 9999999999999999999\n";
  }

  Provider p;
  ASSERT_EQ(p.rc(), os::kErrorSuccess);
  // Read without waiting: the callback has to be in the queue by the time the constructor returns.
  ASSERT_EQ(p.Pending(), 1u) << "RegisterTraceGuids returned before the enable callback";
  std::optional<Call> c = p.Next(0);
  EXPECT_EQ(c->request, os::kWmiEnableEvents);
  EXPECT_EQ(c->level, 3);
  // Shows that the callback ran inside the registering call and not beside it.
  EXPECT_EQ(c->thread, std::this_thread::get_id());
  // The very first record of the process is not lost.
  EXPECT_EQ(Write(c->handle, MakeRecord(200, 2)), os::kErrorSuccess);
  EXPECT_EQ(Receive(s), MakeRecord(200, 2));
}

TEST_F(Etw, RecordsArriveByteForByte) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("bytes", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  Provider p;
  const os::TraceHandle h = p.NextEnable();
  // From the bare 48-byte header to 65535, the largest value of the 16-bit size field.
  for (std::size_t size : {48u, 2048u, 61440u, 65535u}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(Write(h, MakeRecord(size, static_cast<std::uint32_t>(size))), os::kErrorSuccess);
    EXPECT_EQ(Receive(s), MakeRecord(size, static_cast<std::uint32_t>(size)));
  }
}

// Four threads share one handle. Records must arrive unmixed, and those of one thread in the order
// it wrote them; the order between threads is left open.
TEST_F(Etw, ThreadsWriteWholeRecordsInTheirOrder) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("threads", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  Provider p;
  const os::TraceHandle h = p.NextEnable();
  // All 100 records are written before the first is read. At 160 bytes each they take 16000 bytes,
  // well within kBuffer, so none should be refused for lack of room.
  constexpr int kThreads = 4, kEach = 25;
  // Record (t, i) carries t and i at offset 48, so that the reader can check order per thread.
  auto record = [](int t, int i) {
    // The seed differs for each record, for example 2007 for thread 2 and record 7, so a mix of
    // two records cannot match the rebuilt one.
    Bytes r = MakeRecord(160, static_cast<std::uint32_t>(t * 1000 + i));
    r[48] = static_cast<std::uint8_t>(t);
    r[49] = static_cast<std::uint8_t>(i);
    return r;
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, as the loop variable moves on while the thread runs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Counted here and asserted after the join, which keeps assertions that return out of the
        // worker threads.
        if (Write(h, record(t, i)) != os::kErrorSuccess) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(failures, 0);
  int next[kThreads] = {};
  for (int n = 0; n < kThreads * kEach; ++n) {
    Bytes r = Receive(s);
    // Comes before the bytes at 48 and 49 are read, and the check of t comes before it is used as
    // an index.
    ASSERT_EQ(r.size(), 160u);
    const int t = r[48], i = r[49];
    ASSERT_LT(t, kThreads);
    // Holds the number due next for this thread: after records 0 and 1 of a thread, 2 is expected.
    EXPECT_EQ(i, next[t]++) << "thread " << t << "'s records out of order";
    EXPECT_EQ(r, record(t, i));
  }
}

// Handles end while other threads write with them: no write may reach anything but the session.
TEST_F(Etw, WritersRaceEnablesAndDisables) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("race", kBuffer), os::kErrorSuccess);
  Provider p;
  const Bytes record = MakeRecord(300, 15);
  // Replaced by the main thread in each round while the writers read it, hence atomic. A writer
  // may well use a handle that has just ended.
  std::atomic<os::TraceHandle> current{os::kInvalidTraceHandle};
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> writers;
  struct StopWriters {
    std::atomic<bool>& done;
    std::vector<std::thread>& writers;
    // Destroying a thread that was not joined would end the whole process, so the threads are
    // joined on each way out.
    ~StopWriters() {
      done = true;
      for (auto& w : writers) w.join();
    }
  } stop_writers{done, writers};  // also when an assertion ends the test early
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      // Each writer has its own copy, so the threads share no record memory.
      Bytes mine = record;
      while (!done) {
        const std::uint32_t rc = os::TraceEvent(current, mine.data());
        // Three results are normal here: written, handle already ended, and session full. Others
        // are counted as odd.
        if (rc != os::kErrorSuccess && rc != os::kErrorInvalidHandle &&
            rc != os::kErrorNotEnoughMemory) {
          ++odd;
        }
      }
    });
  }
  Bytes got;
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
    current = p.NextEnable();
    ASSERT_EQ(s.Disable(kGuid), os::kErrorSuccess);
    // Takes the disable from the queue; left there, it would be what NextEnable finds in the next
    // round.
    std::optional<Call> c = p.Next();
    ASSERT_TRUE(c) << "no disable callback within " << kWaitMs << " ms";
    while (s.Next(0, &got) == os::kErrorSuccess) ASSERT_EQ(got, record);
  }
  done = true;
  for (auto& w : writers) w.join();
  // The threads are joined by now. Emptying the vector leaves the guard nothing to join, as a
  // second join would throw.
  writers.clear();
  while (s.Next(0, &got) == os::kErrorSuccess) ASSERT_EQ(got, record);
  EXPECT_EQ(odd, 0);
}

// Walks through the refusals with a small buffer of 8192 bytes. The longest record that fits is
// 8192 - 48 = 8144 bytes, and one byte more is refused with a different code from that of a
// malformed record.
TEST_F(Etw, TraceEventRefusesWhatWindowsRefuses) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("refuse", 8192), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  Provider p;
  const os::TraceHandle h = p.NextEnable();
  EXPECT_EQ(os::TraceEvent(h, nullptr), os::kErrorInvalidParameter);
  struct Case {
    const char* what;
    os::TraceHandle handle;
    Bytes record;
    std::uint32_t expected;
  } cases[] = {
      {"Size below the header", h, MakeRecord(47, 1), os::kErrorInvalidParameter},
      {"no WNODE_FLAG_TRACED_GUID", h, MakeRecord(64, 1, 0), 186},
      {"WNODE_FLAG_USE_MOF_PTR", h, MakeRecord(64, 1, kTracedGuid | 0x00100000), 186},
      {"not a session handle", p.registration(), MakeRecord(64, 1), os::kErrorInvalidHandle},
      {"the invalid handle", os::kInvalidTraceHandle, MakeRecord(64, 1), os::kErrorInvalidHandle},
      {"longer than the buffer less the header", h, MakeRecord(8192 - 47, 1), os::kErrorMoreData},
      {"as long as the buffer allows", h, MakeRecord(8192 - 48, 1), os::kErrorSuccess},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.handle, c.record), c.expected) << c.what;
  }
  // Just the last row was accepted, so its record has to be the first one read; a refused record
  // that got through would show up here with another size.
  EXPECT_EQ(Receive(s).size(), 8192u - 48);
}

// Nobody reads while the loop writes, so the small session has to fill up. A full session must
// refuse the record at once and take records again after a read.
TEST_F(Etw, AStuckSessionLosesRecordsWithoutBlockingTheWriter) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("stuck", os::TraceSession::kMinBufferBytes), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  Provider p;
  const os::TraceHandle h = p.NextEnable();
  const Bytes record = MakeRecord(2000, 3);
  int written = 0;
  std::uint32_t rc = os::kErrorSuccess;
  const auto start = std::chrono::steady_clock::now();
  // Stops at the first refusal. The limit of 1000 records, 2000000 bytes, ends the loop if nothing
  // is ever refused.
  for (int i = 0; i < 1000 && rc == os::kErrorSuccess; ++i) {
    rc = os::TraceEvent(h, const_cast<std::uint8_t*>(record.data()));
    if (rc == os::kErrorSuccess) ++written;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, os::kErrorNotEnoughMemory) << "1000 records of 2000 bytes fit a 4 KB session";
  EXPECT_GE(written, 1);
  // Measured over the whole loop, which leaves ample room for a slow machine and still catches a
  // writer that blocks.
  EXPECT_LT(took, std::chrono::seconds(2)) << "TraceEvent waited for the reader";
  // Reading frees buffers again.
  EXPECT_EQ(Receive(s), record);
  EXPECT_EQ(os::TraceEvent(h, const_cast<std::uint8_t*>(record.data())), os::kErrorSuccess);
}

// After a disable the old handle is dead for good, and the next enable brings a new one, unlike an
// enable repeated without a disable.
TEST_F(Etw, DisableReachesTheCallbackAndEndsTheHandle) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("off", kBuffer), os::kErrorSuccess);
  Provider p;
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  const os::TraceHandle h = p.NextEnable();
  ASSERT_EQ(s.Disable(kGuid), os::kErrorSuccess);
  std::optional<Call> c = p.Next();
  ASSERT_TRUE(c) << "no disable callback within " << kWaitMs << " ms";
  EXPECT_EQ(c->request, os::kWmiDisableEvents);
  // The disable names the handle that it ends, so a provider can tell which one to drop.
  EXPECT_EQ(c->handle, h);
  // Callbacks come one after the other: once the next enable is in, the disable is complete.
  ASSERT_EQ(s.Enable(kGuid, 2), os::kErrorSuccess);
  const os::TraceHandle again = p.NextEnable();
  EXPECT_NE(again, h);
  EXPECT_EQ(Write(h, MakeRecord(64, 4)), os::kErrorInvalidHandle);
  // Cleared first, so that the error read below must come from the query and not from an earlier
  // call.
  os::SetLastError(0);
  EXPECT_EQ(os::GetTraceEnableLevel(h), 0);
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidHandle);
  EXPECT_EQ(Write(again, MakeRecord(64, 5)), os::kErrorSuccess);
  // The record with seed 4 went to the dead handle; reading seed 5 first shows that it did not
  // arrive.
  EXPECT_EQ(Receive(s), MakeRecord(64, 5));
}

// A provider follows one session at a time. An enable by another session takes it over, ends the
// first session's handle and turns that session's later disable into a no-op.
TEST_F(Etw, TheSessionThatEnabledLastHasTheProvider) {
  Provider p;
  os::TraceSession a, b;
  ASSERT_EQ(a.Start("a", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(b.Start("b", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(a.Enable(kGuid, 4), os::kErrorSuccess);
  const os::TraceHandle ha = p.NextEnable();
  ASSERT_EQ(b.Enable(kGuid, 2), os::kErrorSuccess);
  std::optional<Call> c = p.Next();
  ASSERT_TRUE(c) << "no enable callback for the second session within " << kWaitMs << " ms";
  const os::TraceHandle hb = c->handle;
  EXPECT_NE(hb, ha);
  EXPECT_EQ(c->level, 2);
  // The first session lost the provider: its disable is no news, its handle is done.
  ASSERT_EQ(a.Disable(kGuid), os::kErrorSuccess);
  // Serves as a marker: callbacks come in order, so when the next one is this enable, the disable
  // before it produced none.
  ASSERT_EQ(b.Enable(kGuid, 3), os::kErrorSuccess);
  c = p.Next();
  ASSERT_TRUE(c) << "no callback within " << kWaitMs << " ms";
  EXPECT_EQ(c->request, os::kWmiEnableEvents) << "the first session's disable got through";
  // The session b already had the provider, so a change of level keeps the handle.
  EXPECT_EQ(c->handle, hb);
  EXPECT_EQ(Write(ha, MakeRecord(64, 20)), os::kErrorInvalidHandle);
  EXPECT_EQ(Write(hb, MakeRecord(64, 21)), os::kErrorSuccess);
  EXPECT_EQ(Receive(b), MakeRecord(64, 21));

  // A provider that registers now follows the latest enable, whatever the sessions' names.
  ASSERT_EQ(a.Enable(kGuid, 5), os::kErrorSuccess);
  Provider late;
  ASSERT_EQ(late.Pending(), 1u);
  c = late.Next(0);
  // Level 5 comes from a, which enabled last; b, with the later name, had set 3.
  EXPECT_EQ(c->level, 5);
  EXPECT_EQ(Write(c->handle, MakeRecord(64, 22)), os::kErrorSuccess);
  EXPECT_EQ(Receive(a), MakeRecord(64, 22));
}

TEST_F(Etw, StopDisablesAndRemovesTheSessionsFiles) {
  Provider p;
  {
    // Has no explicit stop: leaving the block destroys the session, and that has to do the whole
    // clean-up. The provider stands outside and lives on to see it.
    os::TraceSession s;
    ASSERT_EQ(s.Start("stop", kBuffer), os::kErrorSuccess);
    ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
    // Takes the enable from the queue, so that the next callback is the one from the session's
    // end.
    p.NextEnable();
    EXPECT_TRUE(fs::exists(root_ / "etw/sessions/stop.enable"));
  }
  std::optional<Call> c = p.Next();
  ASSERT_TRUE(c) << "no disable callback within " << kWaitMs << " ms of the session's end";
  EXPECT_EQ(c->request, os::kWmiDisableEvents);
  // Both the enable file and the session's socket have to be gone.
  EXPECT_TRUE(fs::is_empty(root_ / "etw/sessions"));
  // Nothing left for a provider that registers now.
  Provider late;
  EXPECT_EQ(late.Pending(), 0u);
}

TEST_F(Etw, ASessionThatVanishesEndsItsHandlesAndItsNameIsFree) {
  // The session lives in a child that ends without stopping it. Forked first, while this
  // process has no other thread.
  int ready[2], die[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(die), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(die[1]);
    // Lives in the child and is not destroyed there, as the child leaves through _exit. Its files
    // stay behind, just as after a crash.
    os::TraceSession s;
    char byte = 0;
    if (s.Start("vanish", kBuffer) == os::kErrorSuccess &&
        s.Enable(kGuid, 4) == os::kErrorSuccess) {
      byte = 1;
    }
    [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
    // Blocks until the parent closes the other end, which also happens if the parent dies, so the
    // child does not outlive the test. It needs its own copy of that end closed first.
    n = ::read(die[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(die[0]);
  // Ends the child and reaps it: then its sockets are surely closed.
  auto end_child = [&] {
    ::close(die[1]);
    bool ended = false;
    pollfd pf{ready[0], POLLIN, 0};
    char byte;
    // Waits for the end of file on ready, which shows that the child has exited. A byte still in
    // the pipe is read and the wait goes on.
    while (::poll(&pf, 1, kWaitMs) == 1) {
      if (::read(ready[0], &byte, 1) <= 0) {  // its end of `ready` closes as it exits
        ended = true;
        break;
      }
    }
    // A child that does not end by itself is killed, so that the waitpid below cannot block for
    // ever.
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return ended;
  };
  pollfd pf{ready[0], POLLIN, 0};
  char ok = 0;
  // Tells apart no answer in time, a closed pipe and a reported 0, all of which mean that the
  // session is not running. The child is reaped before the test gives up.
  if (::poll(&pf, 1, kWaitMs) != 1 || ::read(ready[0], &ok, 1) != 1 || ok != 1) {
    end_child();
    FAIL() << "the child's session did not start within " << kWaitMs << " ms";
  }
  Provider p;
  // The provider has been enabled from the file that the child's session wrote, before its
  // constructor returned.
  ASSERT_EQ(p.Pending(), 1u);
  const os::TraceHandle h = p.Next(0)->handle;
  EXPECT_EQ(Write(h, MakeRecord(64, 6)), os::kErrorSuccess);
  ASSERT_TRUE(end_child()) << "the child did not end within " << kWaitMs << " ms";
  // With nobody behind the socket any more, the write itself has to find out that the session is
  // gone.
  EXPECT_EQ(Write(h, MakeRecord(64, 7)), os::kErrorInvalidHandle);
  EXPECT_EQ(p.Pending(), 0u) << "a callback although nobody disabled";

  // A new session takes the name over; the provider connects to it afresh.
  os::TraceSession s;
  // Has to succeed although the ended child left its files under this name.
  ASSERT_EQ(s.Start("vanish", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  const os::TraceHandle fresh = p.NextEnable();
  EXPECT_NE(fresh, h);
  EXPECT_EQ(Write(fresh, MakeRecord(64, 8)), os::kErrorSuccess);
  EXPECT_EQ(Receive(s), MakeRecord(64, 8));
}

// A control message as a session sends it to a provider.
struct ControlMessage {
  // The fields fill 4 + 2 + 2 + 16 + 4 + 4 + 64 + 8 = 104 bytes with no gaps. The struct is sent
  // as raw memory, so order and widths must match what the provider reads.
  std::uint32_t magic;
  std::uint16_t version, request;
  os::Guid guid;
  std::uint32_t level, buffer;
  char session[64];
  // The stamp of the enable, the same number that the session writes into its enable file.
  std::uint64_t since;
};
// Catches padding or a changed field, which would otherwise spoil the messages unnoticed.
static_assert(sizeof(ControlMessage) == 104);

Bytes BytesOf(const ControlMessage& m) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&m);
  return Bytes(b, b + sizeof m);
}

// Whether the datagram went out (no test macros: attackers' processes use it too).
bool RawSend(const fs::path& socket, const void* data, std::size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  const bool sent = ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                    static_cast<ssize_t>(size);
  ::close(fd);
  return sent;
}
bool RawSend(const fs::path& socket, const ControlMessage& m) {
  return RawSend(socket, &m, sizeof m);
}

void SendTo(const fs::path& socket, const Bytes& message) {
  EXPECT_TRUE(RawSend(socket, message.data(), message.size())) << socket;
}

TEST_F(Etw, AnEnableThatArrivesTwiceIsMadeOnce) {
  // A provider that registers while a session enables sees its enable both in the session's
  // file and in its message; they carry the same stamp.
  Provider p;
  std::vector<fs::path> sockets = SocketsIn(ProviderDir());
  // The provider has the directory to itself, so this one socket is where the hand-made messages
  // go.
  ASSERT_EQ(sockets.size(), 1u);
  os::TraceSession s;
  ASSERT_EQ(s.Start("twice", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  p.NextEnable();
  std::ifstream file(root_ / "etw/sessions/twice.enable");
  std::string buffer_line, guid, level;
  std::uint64_t since = 0;
  // Skips the line with the buffer size; after it come the GUID, the level and the stamp of the
  // one enable.
  std::getline(file, buffer_line);
  file >> guid >> level >> since;
  ASSERT_NE(since, 0u) << "no stamp in the session's enable file";
  // Repeats the enable just made, with the same session, level and stamp. The provider should drop
  // it because of the stamp.
  ControlMessage again{0x4354455A, 2, 4, kGuid, 4, kBuffer, "twice", since};
  SendTo(sockets[0], BytesOf(again));
  // A later enable of the same session is news: it comes, and nothing came before it.
  again.since = since + 1;
  // A different level tells the two messages apart: if the repeat had been acted on, the next
  // callback would carry level 4.
  again.level = 2;
  SendTo(sockets[0], BytesOf(again));
  std::optional<Call> c = p.Next();
  ASSERT_TRUE(c) << "no callback within " << kWaitMs << " ms";
  EXPECT_EQ(c->request, os::kWmiEnableEvents);
  EXPECT_EQ(c->level, 2) << "the repeated enable was made again";
}

// Reports every ignored control message while it lives (not once a second).
struct ReportEveryIgnored {
  ReportEveryIgnored() { os::posix::etw::SetIgnoredReportInterval(std::chrono::milliseconds(0)); }
  ~ReportEveryIgnored() {
    os::posix::etw::SetIgnoredReportInterval(std::chrono::milliseconds(1000));
  }
};

TEST_F(Etw, GarbageControlMessagesAreIgnoredAndSaidSo) {
  ReportEveryIgnored every;
  Provider p;
  ASSERT_EQ(p.rc(), os::kErrorSuccess);
  std::vector<fs::path> sockets = SocketsIn(ProviderDir());
  ASSERT_EQ(sockets.size(), 1u);

  // A valid enable as a session sends it, then spoilt copies of it.
  ControlMessage valid{0x4354455A, 2, 4, kGuid, 4, kBuffer, "garbage", 1};
  using Message = ControlMessage;
  std::vector<Bytes> garbage;
  garbage.push_back(Bytes(10, 0xAB));
  Bytes longer = BytesOf(valid);
  longer.push_back(0);
  garbage.push_back(longer);
  auto spoilt = [&](auto change) {
    Message m = valid;
    change(m);
    garbage.push_back(BytesOf(m));
  };
  spoilt([](Message& m) { m.magic ^= 1; });
  spoilt([](Message& m) { m.version = 3; });
  spoilt([](Message& m) { m.request = 7; });
  spoilt([](Message& m) { m.guid = kOtherGuid; });
  spoilt([](Message& m) { std::strcpy(m.session, "../../x"); });
  spoilt([](Message& m) { std::memset(m.session, 0, sizeof m.session); });
  spoilt([](Message& m) { m.session[10] = 'x'; });  // something after the name's end
  spoilt([](Message& m) { m.level = 256; });
  spoilt([](Message& m) { m.buffer = 0; });

  testing::internal::CaptureStdout();
  for (const Bytes& g : garbage) SendTo(sockets[0], g);
  // A real session after them: its enable is the first callback, so the garbage before it
  // has all been looked at by then.
  os::TraceSession s;
  ASSERT_EQ(s.Start("garbage", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  std::optional<Call> c = p.Next();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c) << "no enable callback within " << kWaitMs << " ms";
  EXPECT_EQ(c->request, os::kWmiEnableEvents);
  EXPECT_EQ(Write(c->handle, MakeRecord(64, 9)), os::kErrorSuccess);
  EXPECT_EQ(Receive(s), MakeRecord(64, 9));

  std::size_t lines = 0;
  const std::string said = "ignored a control message";
  for (auto pos = out.find(said); pos != std::string::npos; pos = out.find(said, pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, garbage.size()) << out;
  for (const char* why : {"10 bytes", "105 bytes", "magic", "version 3", "request 7",
                          "{01234567-89AB-CDEF-0102-030405060708}", "session name", "level 256",
                          "buffer size 0"}) {
    EXPECT_NE(out.find(why), std::string::npos) << "no line saying " << why << " in\n" << out;
  }
}

// Two registrations of one GUID in the same process each get their own callback and their own
// handle, and both handles lead to the session. The provider with the other GUID stays quiet.
TEST_F(Etw, EveryRegistrationOfAGuidIsEnabled) {
  Provider a, b, other(kOtherGuid);
  os::TraceSession s;
  ASSERT_EQ(s.Start("both", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  const os::TraceHandle ha = a.NextEnable(), hb = b.NextEnable();
  EXPECT_NE(ha, hb);
  EXPECT_EQ(Write(ha, MakeRecord(64, 10)), os::kErrorSuccess);
  EXPECT_EQ(Receive(s), MakeRecord(64, 10));
  EXPECT_EQ(Write(hb, MakeRecord(64, 11)), os::kErrorSuccess);
  EXPECT_EQ(Receive(s), MakeRecord(64, 11));
  EXPECT_EQ(other.Pending(), 0u);
}

TEST_F(Etw, UnregisterEndsCallbacksHandlesAndFiles) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("unreg", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  // Both register under the same GUID. The witness stays, to show when later control messages have
  // gone round.
  Provider gone, witness;
  const os::TraceHandle h = gone.Next(0)->handle;
  witness.Next(0);
  ASSERT_EQ(SocketsIn(ProviderDir()).size(), 2u);
  const os::TraceHandle registration = gone.registration();
  ASSERT_EQ(gone.Unregister(), os::kErrorSuccess);
  EXPECT_EQ(SocketsIn(ProviderDir()).size(), 1u);
  EXPECT_EQ(Write(h, MakeRecord(64, 12)), os::kErrorInvalidHandle);
  // Calls the function directly with the saved handle, because a second Unregister of the provider
  // would return without calling it.
  EXPECT_EQ(os::UnregisterTraceGuids(registration), os::kErrorInvalidHandle);
  // The witness sees the disable and the enable; the unregistered one sees neither.
  ASSERT_EQ(s.Disable(kGuid), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 3), os::kErrorSuccess);
  EXPECT_EQ(witness.Next()->request, os::kWmiDisableEvents);
  EXPECT_EQ(witness.Next()->request, os::kWmiEnableEvents);
  // Meaningful because the witness has already received both later requests.
  EXPECT_EQ(gone.Pending(), 0u);
}

// Unregistering from within a callback must not wait for that same callback to finish, or it would
// block for ever.
TEST_F(Etw, UnregisterInsideTheCallbackReturns) {
  Provider p;
  p.during_callback = [&](std::uint32_t request) {
    // Acts on the disable only; during the enable the registration is still needed.
    if (request == os::kWmiDisableEvents) {
      EXPECT_EQ(p.Unregister(), os::kErrorSuccess);
    }
  };
  os::TraceSession s;
  ASSERT_EQ(s.Start("inside", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  const os::TraceHandle h = p.NextEnable();
  ASSERT_EQ(s.Disable(kGuid), os::kErrorSuccess);
  // The call is queued after the hook has returned, so the unregistration is complete once this
  // gives a result.
  ASSERT_TRUE(p.Next()) << "no disable callback within " << kWaitMs << " ms";
  EXPECT_TRUE(SocketsIn(ProviderDir()).empty());
  EXPECT_EQ(Write(h, MakeRecord(64, 13)), os::kErrorInvalidHandle);
}

TEST_F(Etw, ASessionRemovesStaleProviderSockets) {
  // A name beside the live sockets, with the extension that marks a provider's socket here.
  const fs::path stale = ProviderDir() / "999999.0.sock";
  MakeStaleSocket(stale);
  Provider live;
  os::TraceSession s;
  ASSERT_EQ(s.Start("clean", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  EXPECT_FALSE(fs::exists(stale));
  // Just the live provider's socket is left, so the clean-up did not take too much.
  EXPECT_EQ(SocketsIn(ProviderDir()).size(), 1u);
  live.NextEnable();
}

// Checks each limit from both sides: 64 characters are accepted and 65 refused, and buffer sizes
// one below the minimum or one above the maximum are refused. Dots, underscores and hyphens are
// fine in a name, a slash is not.
TEST_F(Etw, SessionStartChecksNameBufferAndWhetherTheNameIsTaken) {
  struct Case {
    std::string name;
    std::uint32_t buffer;
    os::ErrorCode expected;
  } cases[] = {
      {"", kBuffer, os::kErrorInvalidParameter},
      {"a/b", kBuffer, os::kErrorInvalidParameter},
      {std::string(65, 'n'), kBuffer, os::kErrorInvalidParameter},
      {"small", os::TraceSession::kMinBufferBytes - 1, os::kErrorInvalidParameter},
      {"large", os::TraceSession::kMaxBufferBytes + 1, os::kErrorInvalidParameter},
      {std::string(64, 'n'), kBuffer, os::kErrorSuccess},
      {"A.z_0-9", os::TraceSession::kMinBufferBytes, os::kErrorSuccess},
  };
  for (const Case& c : cases) {
    // A session of its own for each row, ended before the next one starts, so that a row cannot
    // fail because a name is taken.
    os::TraceSession s;
    EXPECT_EQ(s.Start(c.name, c.buffer), c.expected) << "\"" << c.name << "\", " << c.buffer;
  }
  os::TraceSession running, second;
  ASSERT_EQ(running.Start("taken", kBuffer), os::kErrorSuccess);
  // The session is already running, and so refuses a second start even under a free name.
  EXPECT_EQ(running.Start("other", kBuffer), os::kErrorInvalidParameter);
  EXPECT_EQ(second.Start("taken", kBuffer), os::kErrorAlreadyExists);
  MakeStaleSocket(root_ / "etw/sessions/ended.sock");
  // The socket file exists but nobody is bound to it, so the name counts as free.
  EXPECT_EQ(second.Start("ended", kBuffer), os::kErrorSuccess);
}

TEST_F(Etw, GetTraceLoggerHandleRefusesAForeignBuffer) {
  // Four numbers of real memory, so that the function may look at the content before refusing it.
  std::uint64_t not_ours[4] = {1, 2, 3, 4};
  for (void* buffer : {static_cast<void*>(nullptr), static_cast<void*>(not_ours)}) {
    os::SetLastError(0);
    EXPECT_EQ(os::GetTraceLoggerHandle(buffer), os::kInvalidTraceHandle);
    EXPECT_EQ(os::GetLastError(), os::kErrorInvalidHandle);
  }
}

// Build trees can be deep: socket paths longer than sun_path still work.
TEST_F(Etw, WorksUnderARootLongerThanASocketAddress) {
  ::setenv("ZIVEDI_ROOT", (root_ / std::string(120, 'd')).c_str(), 1);
  Provider before;  // enabled by a control message
  ASSERT_EQ(before.rc(), os::kErrorSuccess);
  // Starts between the two registrations, so that both ways to an enable are tried with the long
  // path.
  os::TraceSession s;
  ASSERT_EQ(s.Start("deep", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(s.Enable(kGuid, 4), os::kErrorSuccess);
  Provider after;  // enabled from the session's file
  ASSERT_EQ(after.Pending(), 1u);
  // Takes the handle that came by message and the one that came from the file; both have to reach
  // the session.
  for (os::TraceHandle h : {before.NextEnable(), after.Next(0)->handle}) {
    EXPECT_EQ(Write(h, MakeRecord(64, 14)), os::kErrorSuccess);
    EXPECT_EQ(Receive(s), MakeRecord(64, 14));
  }
}

// --- another account against root's providers and sessions (tests run as root; the attacker
// as 65534) ---------------------------------------------------------------------------------

using os_test::ChildProcess;

std::size_t CountIgnoredLines(const std::string& out) {
  std::size_t lines = 0;
  const std::string said = "ignored a control message";
  for (auto pos = out.find(said); pos != std::string::npos; pos = out.find(said, pos + 1)) ++lines;
  return lines;
}

// Registers a provider on a thread of its own, so that a registration that hangs fails the
// test instead of hanging it: `fifo` is then opened for writing, which sets a stuck reader free.
std::unique_ptr<Provider> RegisterBeside(const fs::path& fifo, const os::Guid& guid = kGuid) {
  auto slot = std::make_shared<std::unique_ptr<Provider>>();
  os_test::Async registering([slot, guid] { *slot = std::make_unique<Provider>(guid); });
  if (registering.Join("RegisterTraceGuids beside a FIFO")) return std::move(*slot);
  ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  if (registering.Join("RegisterTraceGuids after the FIFO was opened")) return std::move(*slot);
  return nullptr;
}

class EtwAttack : public Etw {
 protected:
  void SetUp() override {
    Etw::SetUp();
    ASSERT_EQ(::chmod(sandbox_.dir().path().c_str(), 0755), 0);  // the attacker gets in
  }
};

TEST_F(EtwAttack, AnotherAccountCannotControlAProvider) {
  SKIP_UNLESS_ROOT();
  os::TraceSession real;
  ASSERT_EQ(real.Start("real", kBuffer), os::kErrorSuccess);
  for (bool open_to_all : {false, true}) {
    SCOPED_TRACE(open_to_all ? "its socket opened to every account" : "its socket as made");
    ASSERT_EQ(real.Enable(kGuid, 3), os::kErrorSuccess);
    Provider p;
    ASSERT_EQ(p.Pending(), 1u);
    const os::TraceHandle h = p.Next(0)->handle;
    const std::vector<fs::path> sockets = SocketsIn(ProviderDir());
    ASSERT_EQ(sockets.size(), 1u);
    // Were the socket open to all, the provider would still check who sent each datagram.
    if (open_to_all) {
      ASSERT_EQ(::chmod(sockets[0].c_str(), 0666), 0);
    }

    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // Junk, a forged disable of the real session and an enable of the attacker's own.
    ChildProcess attacker(os_test::kAttackerUid, [&] {
      os::TraceSession evil;
      if (evil.Start("evil", kBuffer) != os::kErrorSuccess) return 100;
      const ControlMessage junk{0x4354455A, 9, 4, kGuid, 4, kBuffer, "evil", 1};
      const ControlMessage disable{0x4354455A, 2, 5, kGuid, 0, kBuffer, "real", 0};
      const ControlMessage enable{0x4354455A, 2, 4, kGuid, 5, kBuffer, "evil", UINT64_MAX};
      for (int i = 0; i < 1000; ++i) RawSend(sockets[0], junk);
      RawSend(sockets[0], disable);
      RawSend(sockets[0], enable);
      ChildProcess::Ready();
      ChildProcess::Hold();  // its session stays for the provider to connect to
      return 0;
    });
    attacker.Go();
    const bool ready = attacker.WaitReady();
    // The real session's next enable is the provider's next callback: nothing sent before it
    // did anything.
    ASSERT_EQ(real.Enable(kGuid, 2), os::kErrorSuccess);
    std::optional<Call> c = p.Next();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(attacker.Finish(), 0);
    ASSERT_TRUE(ready) << "the attacker did not get going";
    ASSERT_TRUE(c) << "no callback within " << kWaitMs << " ms";
    EXPECT_EQ(c->request, os::kWmiEnableEvents) << "the forged disable got through";
    EXPECT_EQ(c->level, 2) << "the provider took another enable first";
    EXPECT_EQ(c->handle, h) << "the provider went over to another session";
    EXPECT_EQ(Write(c->handle, MakeRecord(64, 30)), os::kErrorSuccess);
    EXPECT_EQ(Receive(real), MakeRecord(64, 30));
    // Reported, but at most once a second.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(took).count();
    EXPECT_LE(CountIgnoredLines(out), static_cast<std::size_t>(1 + seconds)) << out;
    if (open_to_all) {
      EXPECT_NE(out.find("it came from uid 65534"), std::string::npos) << out;
    }
  }
}

TEST_F(EtwAttack, SessionFilesOfAnotherAccountNeitherHangNorEnable) {
  SKIP_UNLESS_ROOT();
  os::TraceSession real;
  ASSERT_EQ(real.Start("real", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(real.Enable(kGuid, 3), os::kErrorSuccess);
  const fs::path fifo = root_ / "etw/sessions/hang.enable";
  // A later enable than the real session's (the newest wins) and a file that blocks a reader.
  ChildProcess attacker(os_test::kAttackerUid, [&] {
    os::TraceSession evil;
    if (evil.Start("evil", kBuffer) != os::kErrorSuccess) return 100;
    if (evil.Enable(kGuid, 5) != os::kErrorSuccess) return 101;
    if (::mkfifo(fifo.c_str(), 0666) != 0) return 102;
    ChildProcess::Ready();
    ChildProcess::Hold();
    Bytes r;
    return evil.Next(0, &r) == os::kErrorSuccess ? 1 : 0;
  });
  attacker.Go();
  ASSERT_TRUE(attacker.WaitReady()) << "the attacker did not get going";
  std::unique_ptr<Provider> late = RegisterBeside(fifo);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->rc(), os::kErrorSuccess);
  ASSERT_EQ(late->Pending(), 1u);
  const Call c = *late->Next(0);
  EXPECT_EQ(c.level, 3) << "the provider followed another account's session";
  EXPECT_EQ(Write(c.handle, MakeRecord(64, 31)), os::kErrorSuccess);
  EXPECT_EQ(Receive(real), MakeRecord(64, 31));
  EXPECT_EQ(attacker.Finish(), 0) << "1: a record reached the other account's session";
}

TEST_F(EtwAttack, ASessionWritesThroughNothingPutInItsWay) {
  SKIP_UNLESS_ROOT();
  const fs::path victim = sandbox_.dir().path() / "victim";
  {
    std::ofstream f(victim);
    f << "keep\n";
  }
  os::TraceSession link, fifo;
  ASSERT_EQ(link.Start("link", kBuffer), os::kErrorSuccess);
  ASSERT_EQ(fifo.Start("fifo", kBuffer), os::kErrorSuccess);
  const fs::path sessions = root_ / "etw/sessions";
  // What the sessions' files aside were named: a symlink to root's file, and a FIFO.
  ChildProcess attacker(os_test::kAttackerUid, [&] {
    if (::symlink(victim.c_str(), (sessions / "link.enable.tmp").c_str()) != 0) return 1;
    return ::mkfifo((sessions / "fifo.enable.tmp").c_str(), 0666) == 0 ? 0 : 2;
  });
  attacker.Go();
  ASSERT_EQ(attacker.Finish(), 0);
  for (os::TraceSession* s : {&link, &fifo}) {
    SCOPED_TRACE(s->name());
    os::ErrorCode rc = 1;
    os_test::Async enabling([&] { rc = s->Enable(kGuid, 4); });
    if (!enabling.Join("Enable beside what the attacker put there")) {
      // Sets the stuck writer free; open while it writes, so that the write does not fail.
      const int reader = ::open((sessions / "fifo.enable.tmp").c_str(), O_RDONLY | O_NONBLOCK);
      enabling.Join("Enable after the FIFO was opened");
      ::close(reader);
    }
    EXPECT_EQ(rc, os::kErrorSuccess);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(sessions / (s->name() + ".enable"))))
        << "the session's enable file is what the attacker put there";
    Provider p;  // enabled from the session's file
    EXPECT_EQ(p.Pending(), 1u);
    ASSERT_EQ(s->Disable(kGuid), os::kErrorSuccess);
  }
  std::ifstream f(victim);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep\n");
}

TEST_F(EtwAttack, FoldersAnotherAccountPutInPlaceAreRefused) {
  SKIP_UNLESS_ROOT();
  { Provider other(kOtherGuid); }  // the providers folder is there, as after any registration
  const fs::path sessions = root_ / "etw/sessions";
  ChildProcess attacker(os_test::kAttackerUid, [&] {
    for (const fs::path& dir : {ProviderDir(), sessions}) {
      if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) return 1;
    }
    return ::mkfifo((sessions / "hang.enable").c_str(), 0666) == 0 ? 0 : 2;
  });
  attacker.Go();
  ASSERT_EQ(attacker.Finish(), 0);
  const fs::path fifo = sessions / "hang.enable";
  std::unique_ptr<Provider> squatted = RegisterBeside(fifo);
  ASSERT_TRUE(squatted);
  EXPECT_EQ(squatted->rc(), os::kErrorAccessDenied);
  os::TraceSession s;
  EXPECT_EQ(s.Start("squat", kBuffer), os::kErrorAccessDenied);
  // A provider whose own folder is sound registers, and reads nothing in the other's folder.
  std::unique_ptr<Provider> sound = RegisterBeside(fifo, kOtherGuid);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->rc(), os::kErrorSuccess);
  EXPECT_EQ(sound->Pending(), 0u);
}

TEST_F(Etw, AnUnreadStandardOutputHoldsUpNoControlMessage) {
  ReportEveryIgnored every;
  Provider p;
  const std::vector<fs::path> sockets = SocketsIn(ProviderDir());
  ASSERT_EQ(sockets.size(), 1u);
  // Standard output a full pipe that nobody reads, as a host's may be.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  char fill[4096] = {};
  while (::write(out[1], fill, sizeof fill) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(out[1], 1), 1);
  // Each one is reported; fewer than a datagram socket queues, so that none waits for room.
  // Nothing may print meanwhile: that would wait too.
  const ControlMessage junk{0x4354455A, 9, 4, kGuid, 4, kBuffer, "unread", 1};
  int sent = 0;
  for (int i = 0; i < 5; ++i) sent += RawSend(sockets[0], junk);
  os::TraceSession s;
  const os::ErrorCode started = s.Start("unread", kBuffer);
  const os::ErrorCode enabled = s.Enable(kGuid, 4);
  std::optional<Call> c = p.Next();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(out[0]);  // a control thread stuck in a write gets EPIPE now
  ::close(out[1]);
  ASSERT_EQ(sent, 5);
  ASSERT_EQ(started, os::kErrorSuccess);
  ASSERT_EQ(enabled, os::kErrorSuccess);
  ASSERT_TRUE(c) << "the enable did not get through within " << kWaitMs << " ms";
  EXPECT_EQ(c->request, os::kWmiEnableEvents);
}

// Out of descriptors, a session waits for records without spinning on the provider it cannot
// take yet, and takes it once it can.
TEST_F(Etw, ASessionOutOfDescriptorsNeitherSpinsNorLosesAProvider) {
  os::TraceSession s;
  ASSERT_EQ(s.Start("emfile", kBuffer), os::kErrorSuccess);
  const fs::path socket = root_ / "etw/sessions/emfile.sock";
  const Bytes late = MakeRecord(64, 33);
  ChildProcess provider(0, [&] {
    const int fd = os_test::RawConnect(socket, SOCK_SEQPACKET);
    if (fd < 0) return 1;
    if (::send(fd, late.data(), late.size(), 0) != static_cast<ssize_t>(late.size())) return 2;
    ChildProcess::Ready();
    ChildProcess::Hold();
    return 0;
  });
  os::ErrorCode waited = os::kErrorSuccess;
  timespec cpu0{}, cpu1{};
  std::chrono::steady_clock::duration wall{};
  {
    os_test::DescriptorLimit limit(os_test::CountEntries("/proc/self/fd") + 16);
    ASSERT_TRUE(limit.ok());
    std::vector<int> all;  // every descriptor this process may still open
    for (int fd; (fd = ::dup(0)) >= 0;) all.push_back(fd);
    provider.Go();
    const bool connected = provider.WaitReady();
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const auto start = std::chrono::steady_clock::now();
    Bytes none;
    waited = s.Next(500, &none);
    wall = std::chrono::steady_clock::now() - start;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    for (int fd : all) ::close(fd);
    ASSERT_TRUE(connected) << "the provider did not get into the backlog";
  }
  EXPECT_EQ(waited, os::kErrorTimeout);
  const double cpu_s = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                       static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  const double wall_s = std::chrono::duration<double>(wall).count();
  EXPECT_LT(cpu_s, wall_s / 2) << "the session spun while out of descriptors: " << cpu_s
                               << " s of CPU in " << wall_s << " s";
  EXPECT_EQ(Receive(s), late);
  EXPECT_EQ(provider.Finish(), 0);
}

}  // namespace

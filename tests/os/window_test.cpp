/*
 * Exercises os::Window and the message queue, both from the thread that owns a window and from
 * other threads. A RecordingWindow logs what reaches its handler; the tests post messages, pump
 * them by hand or through RunMessageLoop, and compare the log, the return values and the last
 * error. Windows and queues belong to threads, so tests that need a foreign owner start a thread
 * and order the steps with Signals: window created, checks made, thread allowed to end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "os/error.h"
#include "os/message.h"
#include "os/thread.h"
#include "os/window.h"
#include "test_sync.h"

namespace {

using os_test::kWaitMs;
using os_test::Signal;

constexpr std::uint32_t kU = os::kWmUser;
constexpr std::uint32_t kDataMessage = kU + 1800;  // what the hidden window receives
constexpr std::uint32_t kQuitMessage = kU + 1;     // its procedure posts the quit

// Records what its procedure sees; handles kDataMessage (result lParam + 1) and kQuitMessage.
class RecordingWindow : public os::Window {
 public:
  struct Seen {
    std::uint32_t message;
    std::intptr_t lParam;
    os::ThreadId thread;
    os::WindowHandle handle;
  };

  // Returns a copy made under the lock, so a test can walk it while the owner thread may still be
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  Signal data_arrived;

 protected:
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                          bool& handled) override {
    // Unlisted messages leave before the log is touched. The log therefore holds just these four
    // kinds, which lets tests rely on its first and last entries.
    if (message != os::kWmCreate && message != os::kWmDestroy && message != kDataMessage &&
        message != kQuitMessage) {
      handled = false;  // everything the platform sends besides
      return 0;
    }
    {
      // The record goes in before data_arrived is set, so a test woken by the signal finds it. The
      // lock is released first, so that test does not have to wait for the mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({message, lParam, os::GetCurrentThreadId(), handle()});
    }
    handled = true;
    if (message == kDataMessage) {
      data_arrived.Set();
      return lParam + 1;
    }
    // wParam becomes the exit code of the loop: kQuitMessage posted with 9 makes RunMessageLoop
    // return 9.
    if (message == kQuitMessage) os::PostQuitMessage(static_cast<int>(wParam));
    return 0;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Keeps the order of arrival, so back() of the result is the latest handled message. The log must
// not be empty for that, which holds once the create message was recorded.
std::vector<std::uint32_t> Numbers(const std::vector<RecordingWindow::Seen>& seen) {
  std::vector<std::uint32_t> out;
  for (const auto& s : seen) out.push_back(s.message);
  return out;
}

using WindowTest = os_test::CleanQueueTest;

TEST_F(WindowTest, CreatesAHiddenChildOfTheDesktopOwnedByTheCaller) {
  RecordingWindow w;
  ASSERT_TRUE(w.Create(os::kNullWindow, u"hidden")) << "error " << os::GetLastError();
  ASSERT_NE(w.handle(), os::kNullWindow);
  EXPECT_TRUE(os::IsWindow(w.handle()));
  EXPECT_TRUE(os::IsWindow(os::GetDesktopWindow()));
  EXPECT_EQ(os::GetWindowThreadId(w.handle()), os::GetCurrentThreadId());
  // No message was pumped up to here: the create message is delivered inside Create() itself.
  auto seen = w.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].message, os::kWmCreate);
  EXPECT_EQ(seen[0].handle, w.handle()) << "handle() not set when WM_CREATE arrives";

  // Cleared so that the code read below comes from the second Create() and not from an earlier
  // call.
  os::SetLastError(0);
  EXPECT_FALSE(w.Create()) << "a second window for one object";
  EXPECT_EQ(os::GetLastError(), os::kErrorAlreadyExists);
}

TEST_F(WindowTest, DispatchRunsTheProcedureAndReturnsItsResult) {
  RecordingWindow w;
  ASSERT_TRUE(w.Create()) << "error " << os::GetLastError();
  ASSERT_TRUE(os::PostMessage(w.handle(), kDataMessage, 0, 41));
  ASSERT_TRUE(os::PostMessage(w.handle(), kU + 7, 0, 0));  // left to the default procedure
  os::Message m;
  // GetMessage gives 0 for a quit and -1 for an error, so just a positive result means an ordinary
  // message is in m.
  ASSERT_GT(os::GetMessage(&m, os::kNullWindow, 0, 0), 0);
  EXPECT_EQ(m.window, w.handle());
  EXPECT_EQ(m.message, kDataMessage);
  // 41 was posted as lParam and the handler returns lParam + 1, so 42 shows that its result
  // travels back through DispatchMessage.
  EXPECT_EQ(os::DispatchMessage(m), 42);
  ASSERT_GT(os::GetMessage(&m, os::kNullWindow, 0, 0), 0);
  EXPECT_EQ(m.message, kU + 7);
  EXPECT_EQ(os::DispatchMessage(m), 0);
  EXPECT_EQ(Numbers(w.seen()).back(), kDataMessage) << "unhandled message reached the handler";
}

TEST_F(WindowTest, WindowFilterSelectsAndLeavesTheRestInOrder) {
  RecordingWindow a, b;
  ASSERT_TRUE(a.Create()) << "error " << os::GetLastError();
  ASSERT_TRUE(b.Create()) << "error " << os::GetLastError();
  // Anything still queued after the two creations would turn up in the unfiltered reads below and
  // spoil the comparison.
  os_test::DrainQueue();
  struct Case {
    const char* name;
    os::WindowHandle filter;
    std::vector<std::uintptr_t> taken;  // wParams, in order; the rest must stay in order
  };
  const Case cases[] = {
      {"any window and thread messages", os::kNullWindow, {1, 2, 3, 4, 5}},
      {"window a", a.handle(), {1, 4}},
      {"window b", b.handle(), {3}},
      {"thread messages only", os::kThreadMessagesOnly, {2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const os::ThreadId self = os::GetCurrentThreadId();
    // wParam is the position in posting order. Messages for a (1, 4), for b (3) and for the thread
    // (2, 5) are interleaved, so a filter has to skip over entries to reach its own.
    ASSERT_TRUE(os::PostMessage(a.handle(), kU + 10, 1, 0));
    ASSERT_TRUE(os::PostThreadMessage(self, kU + 10, 2, 0));
    ASSERT_TRUE(os::PostMessage(b.handle(), kU + 10, 3, 0));
    ASSERT_TRUE(os::PostMessage(a.handle(), kU + 10, 4, 0));
    ASSERT_TRUE(os::PostThreadMessage(self, kU + 10, 5, 0));
    std::vector<std::uintptr_t> taken, all;
    os::Message m;
    while (os::PeekMessage(&m, c.filter, 0, 0, os::kPmRemove)) taken.push_back(m.wParam);
    EXPECT_EQ(taken, c.taken);
    while (os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmRemove)) taken.push_back(m.wParam);
    // The second loop appended to the same vector, so the entries after the expected ones are the
    // rest. With window a as filter, taken ends up as 1, 4, 2, 3, 5 and rest is 2, 3, 5.
    std::vector<std::uintptr_t> rest(taken.begin() + static_cast<std::ptrdiff_t>(c.taken.size()),
                                     taken.end());
    // Collects the numbers the filter should have left, ascending, which is the order they were
    // posted in.
    for (std::uintptr_t w = 1; w <= 5; ++w) {
      if (std::find(c.taken.begin(), c.taken.end(), w) == c.taken.end()) all.push_back(w);
    }
    EXPECT_EQ(rest, all);
  }
}

TEST_F(WindowTest, FilterNamingNoWindowFailsAndAnotherThreadsWindowTakesNothing) {
  os::Message m;
  os::SetLastError(0);
  EXPECT_FALSE(os::PeekMessage(&m, 0x7ff0, 0, 0, os::kPmRemove));
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidWindowHandle);
  os::SetLastError(0);
  EXPECT_EQ(os::GetMessage(&m, 0x7ff0, 0, 0), -1) << "GetMessage waited on a bad filter";
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidWindowHandle);

  Signal created, may_end;
  os::WindowHandle foreign = os::kNullWindow;
  os::UniqueHandle thread = os::CreateThread([&]() -> std::uint32_t {
    RecordingWindow w;
    // foreign is a plain variable: it is written before created is set and read after the wait for
    // it, and that order is what keeps the two threads apart.
    if (w.Create()) foreign = w.handle();
    created.Set();
    // The window lasts no longer than its thread, so the thread stays parked here until the peeks
    // are done. Returning then destroys w on the thread that made it.
    may_end.Wait();
    return 0;
  });
  ASSERT_TRUE(created.Wait());
  ASSERT_NE(foreign, os::kNullWindow) << "window not created";
  // Gives the caller's queue one message that a filter naming another thread's window might
  // wrongly take. The unfiltered peek afterwards proves that it was left in place.
  ASSERT_TRUE(os::PostThreadMessage(os::GetCurrentThreadId(), kU + 10, 1, 0));
  EXPECT_FALSE(os::PeekMessage(&m, foreign, 0, 0, os::kPmRemove));
  ASSERT_TRUE(os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmRemove));
  EXPECT_EQ(m.wParam, 1u);
  may_end.Set();
  ASSERT_TRUE(os::WaitForThread(thread.get(), kWaitMs));
}

// The module's main thread: it owns the hidden window and runs the loop; another thread posts
// the data message; nothing posts a quit until the test is done.
TEST(WindowLoop, MessageFromAnotherThreadRunsOnTheOwnerInsideTheLoop) {
  RecordingWindow w;
  Signal created;
  std::atomic<bool> create_ok{false};
  // A value the test does not ask the loop to return, so reading it back means RunMessageLoop has
  // not returned yet.
  std::atomic<int> loop_result{-100};
  os::ThreadId owner = 0;
  os::UniqueHandle thread = os::CreateThread(
      [&]() -> std::uint32_t {
        create_ok = w.Create();
        created.Set();
        if (!create_ok) return 1;
        loop_result = os::RunMessageLoop();
        // Has to run here, because a window can be destroyed only by the thread that owns it,
        // while w itself belongs to the test thread.
        w.Destroy();
        return 0;
      },
      &owner);
  ASSERT_TRUE(thread.valid());
  ASSERT_TRUE(created.Wait()) << "owner did not create its window";
  ASSERT_TRUE(create_ok.load()) << "Create failed";

  ASSERT_TRUE(os::PostMessage(w.handle(), kDataMessage, 0, 1234)) << "error " << os::GetLastError();
  ASSERT_TRUE(w.data_arrived.Wait()) << "data message not dispatched within " << kWaitMs << " ms";
  EXPECT_EQ(loop_result.load(), -100) << "the loop ended before it was told to";

  // PostQuitMessage acts on the queue of the calling thread. Sending the request through the
  // window makes it run on the owner, so the quit reaches the owner's loop.
  ASSERT_TRUE(os::PostMessage(w.handle(), kQuitMessage, 9, 0));
  ASSERT_TRUE(os::WaitForThread(thread.get(), kWaitMs)) << "loop did not end on WM_QUIT";
  EXPECT_EQ(loop_result.load(), 9);

  bool data_seen = false;
  // The thread has ended, so the log also holds the create and destroy messages, and these must
  // have run on the owner as well.
  for (const auto& s : w.seen()) {
    EXPECT_EQ(s.thread, owner) << "message " << s.message << " ran off the owner thread";
    if (s.message == kDataMessage) {
      data_seen = true;
      EXPECT_EQ(s.lParam, 1234);
    }
  }
  EXPECT_TRUE(data_seen);
  EXPECT_NE(owner, os::GetCurrentThreadId());
}

TEST_F(WindowTest, DestroyedWindowRefusesPostsAndDropsWhatWasQueued) {
  RecordingWindow w;
  ASSERT_TRUE(w.Create()) << "error " << os::GetLastError();
  // Destroy() resets w.handle(), so the old value is kept for the checks on the dead window.
  os::WindowHandle h = w.handle();
  ASSERT_TRUE(os::PostMessage(h, kDataMessage, 0, 0));
  ASSERT_TRUE(w.Destroy()) << "error " << os::GetLastError();
  EXPECT_EQ(w.handle(), os::kNullWindow);
  EXPECT_FALSE(os::IsWindow(h));
  EXPECT_EQ(Numbers(w.seen()).back(), os::kWmDestroy);

  os::SetLastError(0);
  EXPECT_FALSE(os::PostMessage(h, kDataMessage, 0, 0));
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidWindowHandle);
  os::Message m;
  // Looks at the target of each message rather than expecting an empty queue, since messages for
  // other targets may be there.
  while (os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmRemove)) {
    EXPECT_NE(m.window, h) << "message " << m.message << " of a destroyed window still queued";
  }
  os::SetLastError(0);
  EXPECT_FALSE(w.Destroy());
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidWindowHandle);
}

// A window made on a thread that lives until the test lets it end; the object stays with the
// test, as a process-wide object would.
struct ForeignWindow {
  // Held by pointer so that a test can delete the object early, after the thread and its window
  // are gone.
  std::unique_ptr<RecordingWindow> window = std::make_unique<RecordingWindow>();
  Signal created, may_end;
  std::atomic<bool> create_ok{false};
  os::UniqueHandle thread;

  // A failed ASSERT returns from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test too.
  void Start() {
    thread = os::CreateThread([this]() -> std::uint32_t {
      create_ok = window->Create();
      created.Set();
      may_end.Wait();
      return 0;  // ends without destroying its window
    });
    ASSERT_TRUE(created.Wait()) << "window thread did not start";
    ASSERT_TRUE(create_ok.load()) << "Create failed";
  }
  // The thread uses members of this object, so it must finish before they are destroyed. Set()
  // comes first, otherwise the wait would run into its timeout. A test may already have set
  // may_end and waited, so both steps have to bear repeating.
  ~ForeignWindow() {
    may_end.Set();
    EXPECT_TRUE(os::WaitForThread(thread.get(), kWaitMs)) << "window thread did not end";
  }
};

TEST(WindowLife, OnlyTheOwnerDestroys) {
  ForeignWindow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  os::SetLastError(0);
  EXPECT_FALSE(f.window->Destroy()) << "destroyed from a thread that does not own it";
  EXPECT_EQ(os::GetLastError(), os::kErrorAccessDenied);
  EXPECT_TRUE(os::IsWindow(f.window->handle()));
}

TEST(WindowLife, WindowDiesWithItsThread) {
  ForeignWindow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  os::WindowHandle h = f.window->handle();
  // Lets the thread end with its window still in place, so removing the window falls to the
  // platform while the C++ object lives on.
  f.may_end.Set();
  ASSERT_TRUE(os::WaitForThread(f.thread.get(), kWaitMs));
  EXPECT_FALSE(os::IsWindow(h));
  os::SetLastError(0);
  EXPECT_FALSE(os::PostMessage(h, kDataMessage, 0, 0));
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidWindowHandle);
  f.window.reset();  // after its window: harmless
}

TEST(WindowLife, UnknownHandlesAreRefused) {
  // The last value is the direct neighbour of the special filter value, so it shows that being
  // close to that value earns no special treatment.
  const os::WindowHandle bogus[] = {0x7ff0, 0x12345678, os::kThreadMessagesOnly - 1};
  for (os::WindowHandle h : bogus) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(os::IsWindow(h));
    os::SetLastError(0);
    EXPECT_FALSE(os::PostMessage(h, kDataMessage, 0, 0));
    EXPECT_EQ(os::GetLastError(), os::kErrorInvalidWindowHandle);
    os::SetLastError(0);
    EXPECT_EQ(os::GetWindowThreadId(h), 0u);
    EXPECT_EQ(os::GetLastError(), os::kErrorInvalidWindowHandle);
  }
}

}  // namespace

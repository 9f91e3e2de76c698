/*
 * Checks thread message queues through posting, peeking, blocking receipt and quitting, first on
 * the calling thread and then across threads. A queue comes into being when its thread first
 * peeks, so workers peek with kPmNoRemove and raise a Signal before the test relies on posting to
 * them. Results travel back through captured locals, which the tests read after waiting for the
 * worker to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "os/error.h"
#include "os/message.h"
#include "os/thread.h"
#include "test_sync.h"

namespace {

using os_test::kWaitMs;
using os_test::Signal;

constexpr std::uint32_t kU = os::kWmUser;

// Messages posted to the calling thread, one distinct wParam each.
struct Posted {
  std::uint32_t message;
  std::uintptr_t wParam;
};

// A refused post ends this helper early, but the calling test runs on with a shorter queue.
void PostAllToSelf(const std::vector<Posted>& list) {
  for (const Posted& p : list) {
    ASSERT_TRUE(os::PostThreadMessage(os::GetCurrentThreadId(), p.message, p.wParam, 0))
        << "error " << os::GetLastError();
  }
}

// Never blocks: it removes matches until none is left and returns their wParams in order of
// arrival. Bounds of 0 and 0 mean no filter.
std::vector<std::uintptr_t> TakeAll(std::uint32_t min, std::uint32_t max) {
  std::vector<std::uintptr_t> taken;
  os::Message m;
  while (os::PeekMessage(&m, os::kNullWindow, min, max, os::kPmRemove)) {
    EXPECT_EQ(m.window, os::kNullWindow);
    taken.push_back(m.wParam);
  }
  return taken;
}

using ThreadQueue = os_test::CleanQueueTest;

TEST_F(ThreadQueue, RangeFilterTakesMatchesInOrderAndLeavesTheRestInOrder) {
  // Interleaved in and out of the receiving loops' range [WM_USER+100, WM_USER+200].
  const std::vector<Posted> sequence = {
      {kU + 1, 1}, {kU + 150, 2}, {kU + 2, 3}, {kU + 100, 4}, {kU + 201, 5},
      {kU + 200, 6}, {kU + 99, 7}, {kU + 150, 8}, {os::kWmNull, 9},
  };
  struct Case {
    const char* name;
    std::uint32_t min, max;
    std::vector<std::uintptr_t> taken, left;
  };
  const Case cases[] = {
      {"any", 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"receiving range", kU + 100, kU + 200, {2, 4, 6, 8}, {1, 3, 5, 7, 9}},
      {"one number", kU + 150, kU + 150, {2, 8}, {1, 3, 4, 5, 6, 7, 9}},
      {"nothing matches", kU + 300, kU + 400, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostAllToSelf(sequence);
    // Both bounds belong to the range: kU + 100 and kU + 200 (wParams 4 and 6) are taken, while kU
    // + 99 and kU + 201 (7 and 5) stay.
    EXPECT_EQ(TakeAll(c.min, c.max), c.taken);
    // Also empties the queue, so the next case starts with its own messages alone.
    EXPECT_EQ(TakeAll(0, 0), c.left);
  }
}

TEST_F(ThreadQueue, GetMessageTakesTheFirstMatchAndPeekCanLeaveIt) {
  PostAllToSelf({{kU + 1, 1}, {kU + 101, 2}, {kU + 102, 3}});
  os::Message m;
  // Leaves the message in place, so the GetMessage below must return the same one.
  ASSERT_TRUE(os::PeekMessage(&m, os::kNullWindow, kU + 100, kU + 200, os::kPmNoRemove));
  EXPECT_EQ(m.wParam, 2u);
  ASSERT_GT(os::GetMessage(&m, os::kNullWindow, kU + 100, kU + 200), 0);
  EXPECT_EQ(m.message, kU + 101);
  EXPECT_EQ(m.wParam, 2u);
  ASSERT_GT(os::GetMessage(&m, os::kNullWindow, kU + 100, kU + 200), 0);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(os::PeekMessage(&m, os::kNullWindow, kU + 100, kU + 200, os::kPmRemove));
  // The out-of-range message posted first was skipped by every filtered call and is still there.
  EXPECT_EQ(TakeAll(0, 0), (std::vector<std::uintptr_t>{1}));
}

TEST_F(ThreadQueue, CarriesParametersUnchanged) {
  // The last value is the lowest 32-bit signed number. It is written as a subtraction because
  // 0x80000000 is an unsigned literal with a 32-bit int, and negating it would not give a negative
  // number.
  const std::intptr_t lparams[] = {0, -1, 0x7fffffff, -0x7fffffff - 1};
  for (std::intptr_t l : lparams) {
    ASSERT_TRUE(os::PostThreadMessage(os::GetCurrentThreadId(), kU + 102, ~std::uintptr_t{0}, l));
    os::Message m;
    ASSERT_TRUE(os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmRemove));
    EXPECT_EQ(m.message, kU + 102);
    EXPECT_EQ(m.wParam, ~std::uintptr_t{0});
    EXPECT_EQ(m.lParam, l);
  }
}

TEST_F(ThreadQueue, QuitComesAfterPostedMessagesWhateverTheRange) {
  PostAllToSelf({{kU + 101, 1}});
  // Raises a flag rather than adding a queue entry, which is why the message posted after it is
  // still delivered first.
  os::PostQuitMessage(7);
  PostAllToSelf({{kU + 102, 2}});
  os::Message m;
  ASSERT_GT(os::GetMessage(&m, os::kNullWindow, kU + 100, kU + 200), 0);
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_GT(os::GetMessage(&m, os::kNullWindow, kU + 100, kU + 200), 0);
  EXPECT_EQ(m.wParam, 2u);
  // The range excludes WM_QUIT, yet the quit flag comes through.
  ASSERT_EQ(os::GetMessage(&m, os::kNullWindow, kU + 100, kU + 200), 0);
  EXPECT_EQ(m.message, os::kWmQuit);
  EXPECT_EQ(m.wParam, 7u);
  // Handing out the quit message clears the flag.
  EXPECT_FALSE(os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmRemove)) << "quit came twice";
}

TEST(ThreadQueueLife, PostNeedsTheTargetToHavePeekedAndThenCrossesThreads) {
  Signal may_peek, peeked;
  std::atomic<std::uintptr_t> received{0};
  os::ThreadId id = 0;
  os::UniqueHandle thread = os::CreateThread(
      [&]() -> std::uint32_t {
        // Holds the thread back from its first message call, so the post that must fail surely
        // comes before the queue exists.
        if (!may_peek.Wait()) return 1;
        os::Message m;
        os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);  // creates the queue
        // Set after the peek; any earlier and the second post could still find no queue.
        peeked.Set();
        if (os::GetMessage(&m, os::kNullWindow, 0, 0) <= 0) return 2;
        received = m.wParam;
        return 0;
      },
      &id);
  ASSERT_TRUE(thread.valid());

  // Clears the code so that an old error cannot pass for the one expected.
  os::SetLastError(0);
  EXPECT_FALSE(os::PostThreadMessage(id, kU + 1, 1, 0)) << "the thread has no queue yet";
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidThreadId);

  may_peek.Set();
  ASSERT_TRUE(peeked.Wait()) << "thread did not peek within " << kWaitMs << " ms";
  ASSERT_TRUE(os::PostThreadMessage(id, kU + 1, 42, 0)) << "error " << os::GetLastError();
  ASSERT_TRUE(os::WaitForThread(thread.get(), kWaitMs)) << "posted message never arrived";
  EXPECT_EQ(received.load(), 42u);
}

TEST(ThreadQueueLife, QueueDiesWithItsThread) {
  os::ThreadId id = 0;
  os::UniqueHandle thread = os::CreateThread(
      [] {
        os::Message m;
        os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
        return 0u;
      },
      &id);
  // The handle stays open past this wait, so it is the end of the thread, not the closing of its
  // handle, that removes the queue.
  ASSERT_TRUE(os::WaitForThread(thread.get(), kWaitMs)) << "thread did not end";
  os::SetLastError(0);
  EXPECT_FALSE(os::PostThreadMessage(id, kU + 1, 2, 0)) << "the queue outlived its thread";
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidThreadId);
}

TEST(ThreadQueueLife, PostToAThreadThatNeverExistedFails) {
  os::SetLastError(0);
  EXPECT_FALSE(os::PostThreadMessage(0xFFFFFFF0u, kU + 1, 0, 0));
#ifdef _WIN32
  // Windows documents 1444; Wine answers 87 for an id that no thread has.
  EXPECT_TRUE(os::GetLastError() == os::kErrorInvalidThreadId ||
              os::GetLastError() == os::kErrorInvalidParameter)
      << "error " << os::GetLastError();
#else
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidThreadId);
#endif
}

// Several posting threads: each one's messages arrive in its own order, none is lost, while
// the receiver blocks in GetMessage with the receiving loops' range.
TEST(ThreadQueueLife, BlockingReceiverGetsEveryPosterInOrder) {
  constexpr int kPosters = 4;
  // Makes 8000 messages in range, plus 20 of noise from each poster, 8080 in all.
  constexpr std::uintptr_t kEach = 2000;
  Signal ready;
  os::ThreadId receiver_id = 0;
  // Holds the wParam expected next from each poster. The receiver alone writes it, and the test
  // reads it once that thread has ended.
  std::vector<std::uintptr_t> next(kPosters, 0);
  std::atomic<int> faults{0};
  os::UniqueHandle receiver = os::CreateThread(
      [&]() -> std::uint32_t {
        os::Message m;
        os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
        ready.Set();
        // Counts messages instead of waiting for a quit, so a single lost one leaves the receiver
        // blocked and the wait for it times out.
        for (std::uintptr_t n = 0; n < kPosters * kEach; ++n) {
          if (os::GetMessage(&m, os::kNullWindow, kU + 100, kU + 200) <= 0) return 1;
          // The message number names the poster: kU + 102 is poster 2. Noise let through as kU + 1
          // would wrap to a huge index and fail the bounds check.
          std::size_t poster = m.message - (kU + 100);
          if (poster >= next.size() || m.wParam != next[poster]) ++faults;
          // Continues from what actually came, so one gap counts once: if 5 is due and 6 arrives,
          // that is one fault and 7 is due next.
          if (poster < next.size()) next[poster] = m.wParam + 1;
        }
        return 0;
      },
      &receiver_id);
  ASSERT_TRUE(receiver.valid());
  ASSERT_TRUE(ready.Wait()) << "receiver did not create its queue";

  std::atomic<int> failed_posts{0};
  std::vector<os::UniqueHandle> posters;
  for (int p = 0; p < kPosters; ++p) {
    // p is copied because the loop changes it while the threads run.
    posters.push_back(os::CreateThread([&, p]() -> std::uint32_t {
      for (std::uintptr_t i = 0; i < kEach; ++i) {
        // Out-of-range noise must neither wake a wrong result nor be lost in between.
        if (i % 100 == 0) os::PostThreadMessage(receiver_id, kU + 1, i, 0);
        // Fewer than the queue's limit in all, so that a lagging receiver never fills it.
        if (!os::PostThreadMessage(receiver_id, kU + 100 + p, i, 0)) ++failed_posts;
      }
      return 0;
    }));
    ASSERT_TRUE(posters.back().valid());
  }
  for (auto& p : posters) {
    ASSERT_TRUE(os::WaitForThread(p.get(), kWaitMs)) << "poster stuck";
  }
  // Checked before waiting for the receiver, which would otherwise wait in vain for a refused
  // message.
  ASSERT_EQ(failed_posts.load(), 0);
  ASSERT_TRUE(os::WaitForThread(receiver.get(), kWaitMs))
      << "receiver did not get all " << kPosters * kEach << " messages";
  EXPECT_EQ(faults.load(), 0) << "messages out of order";
  // A count of 2000 means the last message seen from that poster carried 1999.
  for (std::uintptr_t n : next) EXPECT_EQ(n, kEach);
}

TEST(MessageLoop, EndsWithTheCodeOfAPostedQuit) {
  Signal ready;
  os::ThreadId id = 0;
  // Starts at a value that differs from the quit code, so a loop that never returned is noticed.
  std::atomic<int> loop_result{-100};
  os::UniqueHandle thread = os::CreateThread(
      [&]() -> std::uint32_t {
        os::Message m;
        os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
        ready.Set();
        loop_result = os::RunMessageLoop();
        return 0;
      },
      &id);
  ASSERT_TRUE(ready.Wait());
  // Ordinary messages ahead of the quit, which the loop must get through without ending.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(os::PostThreadMessage(id, kU + 1, i, 0));
  // Posted as a plain message because PostQuitMessage acts on the calling thread; wParam carries
  // the exit code.
  ASSERT_TRUE(os::PostThreadMessage(id, os::kWmQuit, 42, 0));
  ASSERT_TRUE(os::WaitForThread(thread.get(), kWaitMs)) << "loop did not end on WM_QUIT";
  EXPECT_EQ(loop_result.load(), 42);
}

TEST(ThreadQueueQuota, FullQueueRefusesWith1816) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine keeps no limit of posted messages";
#endif
  Signal ready, done_posting;
  os::ThreadId id = 0;
  std::atomic<std::size_t> drained{0};
  os::UniqueHandle thread = os::CreateThread(
      [&]() -> std::uint32_t {
        os::Message m;
        os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
        ready.Set();
        // Nothing may be removed while the test fills the queue, or the count of accepted posts
        // would not show the limit.
        if (!done_posting.Wait()) return 1;
        std::size_t n = 0;
        while (os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmRemove)) ++n;
        drained = n;
        return 0;
      },
      &id);
  ASSERT_TRUE(ready.Wait());
  std::size_t accepted = 0;
  // Stops at the first refusal or at the limit, so the loop ends even if posts are never refused.
  while (accepted < os::kPostedMessageLimit && os::PostThreadMessage(id, kU + 1, accepted, 0)) {
    ++accepted;
  }
  os::SetLastError(0);
  bool over = os::PostThreadMessage(id, kU + 1, accepted, 0);
  // Saved before Set and the wait, which may change the last error.
  os::ErrorCode error = os::GetLastError();
  done_posting.Set();
  ASSERT_TRUE(os::WaitForThread(thread.get(), kWaitMs));
  EXPECT_EQ(accepted, os::kPostedMessageLimit);
  EXPECT_FALSE(over);
  EXPECT_EQ(error, os::kErrorNotEnoughQuota);
  // The refused message must not have been queued: the thread drains exactly as many as were
  // accepted.
  EXPECT_EQ(drained.load(), accepted);
}

}  // namespace

/*
 * Starts threads through the os layer, checks that the id reported to the creator matches the one
 * seen inside the thread, and checks that closing a handle leaves the last error alone.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "os/error.h"
#include "os/thread.h"

namespace {

TEST(Thread, RunsDetachedAndReportsItsId) {
  std::atomic<os::ThreadId> seen{0};
  os::ThreadId id = 0;
  os::UniqueHandle h = os::CreateThread(
      [&] {
        seen = os::GetCurrentThreadId();
        return 7u;
      },
      &id);
  ASSERT_TRUE(h.valid());
  ASSERT_TRUE(os::WaitForThread(h.get(), 10000)) << "thread did not end within 10 s";
  EXPECT_NE(id, 0u);
  EXPECT_EQ(seen.load(), id);
  EXPECT_NE(id, os::GetCurrentThreadId());
}

TEST(Handle, ResetKeepsTheLastError) {
  os::UniqueHandle h = os::CreateThread([] { return 0u; });
  ASSERT_TRUE(h.valid());
  ASSERT_TRUE(os::WaitForThread(h.get(), 10000));
  // Set after the wait, so reset() is the one call between this value and the check.
  os::SetLastError(os::kErrorPipeBusy);
  h.reset();
  EXPECT_EQ(os::GetLastError(), os::kErrorPipeBusy);
  EXPECT_FALSE(os::CloseHandle(0x7ffffff0u));
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidHandle);
}

}  // namespace

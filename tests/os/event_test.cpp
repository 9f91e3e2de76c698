/*
 * Drives events held by os::UniqueHandle and judges them by what a wait returns: a zero timeout
 * polls the state, a long one limits how long a cross-thread wake-up may take. Manual and
 * automatic reset are contrasted first, then a signal goes to another thread and back, and last
 * come null handles.
 */
#include <gtest/gtest.h>

#include "os/event.h"
#include "os/thread.h"

namespace {

TEST(Event, ManualStaysSignalledAutoLetsOneThrough) {
  os::UniqueHandle manual(os::CreateEvent(true, false));
  os::UniqueHandle autoreset(os::CreateEvent(false, true));
  ASSERT_TRUE(manual.valid() && autoreset.valid());

  EXPECT_EQ(os::WaitForSingleObject(manual.get(), 0), os::kWaitTimeout);
  ASSERT_TRUE(os::SetEvent(manual.get()));
  EXPECT_EQ(os::WaitForSingleObject(manual.get(), 0), os::kWaitObject0);
  EXPECT_EQ(os::WaitForSingleObject(manual.get(), 0), os::kWaitObject0);
  ASSERT_TRUE(os::ResetEvent(manual.get()));
  EXPECT_EQ(os::WaitForSingleObject(manual.get(), 10), os::kWaitTimeout);

  // Created signalled, so the first wait succeeds and uses the signal up; the second finds the
  // event reset.
  EXPECT_EQ(os::WaitForSingleObject(autoreset.get(), 0), os::kWaitObject0);
  EXPECT_EQ(os::WaitForSingleObject(autoreset.get(), 0), os::kWaitTimeout);
}

TEST(Event, WakesAWaiterOnAnotherThread) {
  os::UniqueHandle go(os::CreateEvent(true, false));
  os::UniqueHandle done(os::CreateEvent(true, false));
  // The thread gets raw copies; ownership stays with go and done.
  os::RawHandle g = go.get(), d = done.get();
  os::UniqueHandle t = os::CreateThread([g, d]() -> std::uint32_t {
    std::uint32_t rc = os::WaitForSingleObject(g, 10000);
    os::SetEvent(d);
    return rc;
  });
  ASSERT_TRUE(t.valid());
  ASSERT_TRUE(os::SetEvent(go.get()));
  ASSERT_EQ(os::WaitForSingleObject(done.get(), 10000), os::kWaitObject0)
      << "the waiting thread never saw the event";
  ASSERT_TRUE(os::WaitForThread(t.get(), 10000));
}

TEST(Event, NotAnEventFails) {
  EXPECT_EQ(os::WaitForSingleObject(os::kNullHandle, 0), os::kWaitFailed);
  EXPECT_FALSE(os::SetEvent(os::kNullHandle));
}

}  // namespace

#include <gtest/gtest.h>

#include "os/event.h"
#include "os/security.h"
#include "os/wait.h"
#include "sandbox.h"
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

namespace {

using os::UniqueHandle;

TEST(Wait, AnyGivesTheLowestSignalledAndTakesOnlyIt) {
  UniqueHandle a(os::CreateEvent(false, false)), b(os::CreateEvent(false, true)),
      c(os::CreateEvent(false, true));
  const os::RawHandle all[] = {a.get(), b.get(), c.get()};
  EXPECT_EQ(os::WaitForMultipleObjects(3, all, false, 0), os::kWaitObject0 + 1);
  // b was taken, c was not.
  EXPECT_EQ(os::WaitForMultipleObjects(3, all, false, 0), os::kWaitObject0 + 2);
  EXPECT_EQ(os::WaitForMultipleObjects(3, all, false, 10), os::kWaitTimeout);
  EXPECT_EQ(os::WaitForMultipleObjects(0, all, false, 0), os::kWaitFailed);
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidParameter);
  const os::RawHandle with_bad[] = {a.get(), os::kNullHandle};
  EXPECT_EQ(os::WaitForMultipleObjects(2, with_bad, false, 0), os::kWaitFailed);
}

TEST(Wait, AllTakesNothingUntilEveryOneIsSignalled) {
  UniqueHandle a(os::CreateEvent(false, true)), m(os::CreateEvent(true, false));
  const os::RawHandle both[] = {a.get(), m.get()};
  EXPECT_EQ(os::WaitForMultipleObjects(2, both, true, 10), os::kWaitTimeout);
  EXPECT_EQ(os::WaitForSingleObject(a.get(), 0), os::kWaitObject0) << "a was taken by a failed wait-all";
  ASSERT_TRUE(os::SetEvent(a.get()));
  ASSERT_TRUE(os::SetEvent(m.get()));
  EXPECT_EQ(os::WaitForMultipleObjects(2, both, true, 0), os::kWaitObject0);
  EXPECT_EQ(os::WaitForSingleObject(a.get(), 0), os::kWaitTimeout) << "auto-reset not taken";
  EXPECT_EQ(os::WaitForSingleObject(m.get(), 0), os::kWaitObject0) << "manual-reset was reset";
}

// A waiter on two handles wakes for the one set from another thread; a thread handle is one
// of the objects it can wait for.
TEST(Wait, WakesForEitherOfTwoAndForAThreadsEnd) {
  UniqueHandle stop(os::CreateEvent(false, false)), work(os::CreateEvent(false, false));
  const os::RawHandle both[] = {stop.get(), work.get()};
  std::uint32_t seen[2] = {0, 0};
  UniqueHandle t = os::CreateThread([&]() -> std::uint32_t {
    seen[0] = os::WaitForMultipleObjects(2, both, false, 10000);
    seen[1] = os::WaitForMultipleObjects(2, both, false, 10000);
    return 0;
  });
  ASSERT_TRUE(t.valid());
  ASSERT_TRUE(os::SetEvent(work.get()));
  EXPECT_EQ(os::WaitForSingleObject(t.get(), 20), os::kWaitTimeout);
  ASSERT_TRUE(os::SetEvent(stop.get()));
  ASSERT_EQ(os::WaitForSingleObject(t.get(), 10000), os::kWaitObject0) << "the thread's end";
  EXPECT_EQ(seen[0], os::kWaitObject0 + 1);
  EXPECT_EQ(seen[1], os::kWaitObject0 + 0);
}

// Names unique to this run, so that parallel test processes never share an event.
std::u16string UniqueName(const char* base) {
  std::string s = std::string(base) + "-" + std::to_string(zivedi::testing::CurrentPid());
  return std::u16string(s.begin(), s.end());
}

// What the module builds: everyone may wait and set, the system and administrators all.
constexpr char16_t kEveryoneWaitsAndSets[] = u"D:(A;;0x100002;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

class NamedEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(os::ConvertStringSecurityDescriptor(kEveryoneWaitsAndSets, &sd_));
  }
  zivedi::testing::SandboxRoot root_;
  os::SecurityDescriptor sd_;
};

TEST_F(NamedEvent, ExistingOneKeepsItsStateAndWakesEveryHandle) {
  const std::u16string name = u"Global\\" + UniqueName("ZivediKeep");
  UniqueHandle first(os::CreateEvent(&sd_, true, false, name));
  ASSERT_TRUE(first.valid()) << os::GetLastError();
  EXPECT_EQ(os::GetLastError(), os::kErrorSuccess);
  ASSERT_TRUE(os::SetEvent(first.get()));
  // Asked for not signalled, found signalled: the state stays.
  UniqueHandle second(os::CreateEvent(&sd_, true, false, name));
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorAlreadyExists);
  EXPECT_EQ(os::WaitForSingleObject(second.get(), 0), os::kWaitObject0);
  EXPECT_EQ(os::WaitForSingleObject(second.get(), 0), os::kWaitObject0) << "manual reset";
  ASSERT_TRUE(os::ResetEvent(second.get()));
  EXPECT_EQ(os::WaitForSingleObject(first.get(), 0), os::kWaitTimeout);

  UniqueHandle opened(os::OpenEvent(os::kSynchronize | os::kEventModifyState, name));
  ASSERT_TRUE(opened.valid()) << os::GetLastError();
  os::RawHandle f = first.get(), s = second.get();
  std::uint32_t rc[2] = {1, 1};
  UniqueHandle w1 = os::CreateThread([&]() -> std::uint32_t { return rc[0] = os::WaitForSingleObject(f, 10000); });
  UniqueHandle w2 = os::CreateThread([&]() -> std::uint32_t { return rc[1] = os::WaitForSingleObject(s, 10000); });
  ASSERT_TRUE(os::SetEvent(opened.get()));
  ASSERT_TRUE(os::WaitForThread(w1.get(), 10000) && os::WaitForThread(w2.get(), 10000));
  EXPECT_EQ(rc[0], os::kWaitObject0);
  EXPECT_EQ(rc[1], os::kWaitObject0);
}

TEST_F(NamedEvent, EndsWithItsLastHandle) {
  const std::u16string name = u"Global\\" + UniqueName("ZivediLife");
  {
    UniqueHandle e(os::CreateEvent(&sd_, true, true, name));
    ASSERT_TRUE(e.valid());
  }
  EXPECT_FALSE(UniqueHandle(os::OpenEvent(os::kSynchronize, name)).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
  UniqueHandle again(os::CreateEvent(&sd_, true, false, name));
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorSuccess);
  EXPECT_EQ(os::WaitForSingleObject(again.get(), 0), os::kWaitTimeout) << "a new event, not the old";
}

TEST_F(NamedEvent, GlobalLocalAndCaseAreSeparateNames) {
  const std::u16string base = UniqueName("ZivediSpace");
  UniqueHandle global(os::CreateEvent(&sd_, true, true, u"Global\\" + base));
  UniqueHandle local(os::CreateEvent(&sd_, true, false, u"Local\\" + base));
  ASSERT_TRUE(global.valid() && local.valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorSuccess) << "Local\\ found the Global\\ event";
  UniqueHandle bare(os::CreateEvent(&sd_, true, false, base));
  EXPECT_EQ(os::GetLastError(), os::kErrorAlreadyExists) << "no prefix is the session's space";
  UniqueHandle upper(os::CreateEvent(&sd_, true, false, u"Global\\X" + base));
  EXPECT_EQ(os::GetLastError(), os::kErrorSuccess);
  EXPECT_EQ(os::WaitForSingleObject(local.get(), 0), os::kWaitTimeout);
  EXPECT_EQ(os::WaitForSingleObject(global.get(), 0), os::kWaitObject0);
  EXPECT_FALSE(UniqueHandle(os::OpenEvent(os::kSynchronize, u"Global\\missing" + base)).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
}

TEST(SecurityDescriptor, RefusesMalformedText) {
  os::SecurityDescriptor sd;
  for (const char16_t* bad : {u"D:(A;;GA;;;WD", u"D:(A;;QQ;;;WD)", u"D:(A;;GA;;WD)", u"X:"}) {
    EXPECT_FALSE(os::ConvertStringSecurityDescriptor(bad, &sd)) << std::string(bad, bad + 3);
    EXPECT_NE(os::GetLastError(), os::kErrorSuccess);
  }
  EXPECT_TRUE(os::ConvertStringSecurityDescriptor(u"O:SYG:SYD:P(A;;GA;;;SY)", &sd));
}

}  // namespace

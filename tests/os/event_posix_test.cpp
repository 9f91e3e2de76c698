// Named events between processes and against another account, which only the posix stand-in
// needs to show: on win32 they are the system's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "os/event.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using os::UniqueHandle;
using os_test::RunInChild;

constexpr char16_t kName[] = u"Global\\ZivediCrossProcess";
constexpr char16_t kEveryoneWaitsAndSets[] = u"D:(A;;0x100002;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

class NamedEventAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.dir().path().c_str(), 0755);
    ASSERT_TRUE(os::ConvertStringSecurityDescriptor(kEveryoneWaitsAndSets, &sd_));
    event_ = os::CreateEvent(&sd_, true, false, kName);
    ASSERT_TRUE(event_.valid()) << os::GetLastError();
    dir_ = root_.root() / "events" / "Global" / "ZivediCrossProcess";
    ASSERT_TRUE(fs::is_directory(dir_));
  }
  zivedi::testing::SandboxRoot root_;
  os::SecurityDescriptor sd_;
  UniqueHandle event_;
  fs::path dir_;
};

// Two processes wait; one set wakes both, and each then sees the event still signalled.
TEST_F(NamedEventAcross, OneSetWakesWaitersInEveryProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto waiter = [&] {
    UniqueHandle e(os::OpenEvent(os::kSynchronize, kName));
    if (!e.valid()) return 10;
    (void)!::write(ready[1], "r", 1);
    return os::WaitForSingleObject(e.get(), 10000) == os::kWaitObject0 ? 0 : 11;
  };
  pid_t pids[2];
  for (pid_t& pid : pids) {
    pid = ::fork();
    if (pid == 0) ::_exit(waiter());
  }
  char c;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1) << "a waiter did not open";
  ASSERT_TRUE(os::SetEvent(event_.get()));
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "waiter status " << status;
  }
  ::close(ready[0]);
  ::close(ready[1]);
}

// Another process's handle keeps the event and its state after ours are gone.
TEST_F(NamedEventAcross, LivesWhileAnotherProcessHoldsIt) {
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    UniqueHandle e(os::OpenEvent(os::kSynchronize | os::kEventModifyState, kName));
    os::SetEvent(e.get());
    (void)!::write(done[1], e.valid() ? "y" : "n", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  event_.reset();
  UniqueHandle again(os::CreateEvent(&sd_, true, false, kName));
  EXPECT_EQ(os::GetLastError(), os::kErrorAlreadyExists);
  EXPECT_EQ(os::WaitForSingleObject(again.get(), 0), os::kWaitObject0);
  again.reset();
  (void)!::write(go[1], "g", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(UniqueHandle(os::OpenEvent(os::kSynchronize, kName)).valid())
      << "the event outlived every handle";
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

// Another account may do what the descriptor gives it, wait and set, and nothing more: every
// other change it tries through the machine root fails, and the event still works after it
// wrote rubbish into the state file.
TEST_F(NamedEventAcross, AnotherAccountCanOnlyWaitAndSet) {
  const fs::path state = dir_ / "state";
  const fs::path name = dir_ / "name";
  const int rc = RunInChild(
      [&]() -> int {
        UniqueHandle e(os::OpenEvent(os::kSynchronize | os::kEventModifyState, kName));
        if (!e.valid() || !os::SetEvent(e.get())) return 10;
        if (::unlink(state.c_str()) == 0 || ::rename(state.c_str(), (dir_ / "x").c_str()) == 0)
          return 11;
        if (::chmod(state.c_str(), 0600) == 0 || ::open(name.c_str(), O_WRONLY) >= 0) return 12;
        if (::mkdir((dir_ / "y").c_str(), 0777) == 0 ||
            ::mkdir((dir_.parent_path() / "Other").c_str(), 0777) == 0)
          return 13;
        if (UniqueHandle(os::CreateEvent(nullptr, true, false, u"Global\\ZivediSquat")).valid())
          return 14;
        // A write lock on the name file would make an owner think nobody holds the event.
        const int life = ::open(name.c_str(), O_RDONLY);
        struct flock l {};
        l.l_type = F_WRLCK;
        if (life < 0 || ::fcntl(life, F_OFD_SETLK, &l) == 0) return 15;
        const int s = ::open(state.c_str(), O_RDWR);
        if (s < 0 || ::write(s, "\0garbage", 8) != 8 || ::ftruncate(s, 0) != 0) return 16;
        return 0;
      },
      os_test::kNobody);
  ASSERT_EQ(rc, 0) << "the step of the other account that went wrong";
  EXPECT_EQ(os::WaitForSingleObject(event_.get(), 0), os::kWaitTimeout) << "truncated reads as reset";
  ASSERT_TRUE(os::SetEvent(event_.get()));
  EXPECT_EQ(os::WaitForSingleObject(event_.get(), 0), os::kWaitObject0);
  ASSERT_TRUE(os::ResetEvent(event_.get()));
  EXPECT_EQ(os::WaitForSingleObject(event_.get(), 0), os::kWaitTimeout);
}

// The state file is writable by another account that may set the event, so it can link it
// into a folder of its own and grow it. Neither stops a set from waking a waiter, also after
// every handle closed and the event was made again (a restart), and what it wrote goes.
TEST_F(NamedEventAcross, AnotherAccountsLinkAndGrowthChangeNothing) {
  SKIP_UNLESS_ROOT();
  const fs::path state = dir_ / "state";
  const fs::path theirs = root_.root() / "attacker";
  ASSERT_TRUE(fs::create_directory(theirs));
  ASSERT_EQ(::chown(theirs.c_str(), os_test::kNobody, os_test::kNobody), 0);
  constexpr off_t kGrown = 4 << 20;
  auto grow = [&] {
    const int fd = ::open(state.c_str(), O_WRONLY | O_APPEND);
    const std::string chunk(1 << 16, '\1');
    for (off_t done = 0; fd >= 0 && done < kGrown; done += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 11;
    }
    return fd >= 0 ? 0 : 10;
  };
  auto size_of = [&] {
    struct stat st {};
    ::stat(state.c_str(), &st);
    return st.st_size;
  };
  auto set_as_nobody = [&] {
    return RunInChild(
        [] {
          UniqueHandle e(os::OpenEvent(os::kEventModifyState, kName));
          return e.valid() && os::SetEvent(e.get()) ? 0 : 1;
        },
        os_test::kNobody);
  };
  ASSERT_EQ(RunInChild(
                [&] {
                  if (::link(state.c_str(), (theirs / "state").c_str()) != 0) return 9;
                  return grow();
                },
                os_test::kNobody),
            0)
      << "the attack itself failed (9: link, 10/11: growing the file)";
  ASSERT_EQ(size_of(), kGrown + 1);
  EXPECT_EQ(os::WaitForSingleObject(event_.get(), 0), os::kWaitTimeout)
      << "only the first byte counts";
  ASSERT_EQ(set_as_nobody(), 0) << "a set after the attack failed";
  EXPECT_EQ(os::WaitForSingleObject(event_.get(), 0), os::kWaitObject0);
  EXPECT_EQ(size_of(), 1) << "the set left what the other account wrote";

  // Every handle gone, the file grown again: the event is made anew, and a set wakes its waiter.
  ASSERT_EQ(RunInChild(grow, os_test::kNobody), 0);
  event_.reset();
  UniqueHandle again(os::CreateEvent(&sd_, true, false, kName));
  ASSERT_TRUE(again.valid()) << "made again after the attack: error " << os::GetLastError();
  EXPECT_EQ(os::GetLastError(), os::kErrorSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u) << "the other account's link should still be there";
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(os::WaitForSingleObject(again.get(), 0), os::kWaitTimeout);
  std::atomic<std::uint32_t> woke{~0u};
  std::thread waiter([&] { woke = os::WaitForSingleObject(again.get(), 10000); });
  EXPECT_EQ(set_as_nobody(), 0) << "a set after the restart failed";
  waiter.join();
  EXPECT_EQ(woke.load(), os::kWaitObject0) << "the waiter was not woken within 10 s";
}

TEST_F(NamedEventAcross, ADescriptorWithoutRightsShutsOtherAccountsOut) {
  os::SecurityDescriptor system_only;
  ASSERT_TRUE(os::ConvertStringSecurityDescriptor(u"D:(A;;GA;;;SY)", &system_only));
  UniqueHandle own(os::CreateEvent(&system_only, true, false, u"Global\\ZivediPrivate"));
  ASSERT_TRUE(own.valid());
  const int rc = RunInChild(
      [] {
        UniqueHandle e(os::OpenEvent(os::kSynchronize, u"Global\\ZivediPrivate"));
        return !e.valid() && os::GetLastError() == os::kErrorAccessDenied ? 0 : 1;
      },
      os_test::kNobody);
  EXPECT_EQ(rc, 0);
  // Waiting only: the handle cannot set.
  const int wait_only = RunInChild(
      [] {
        UniqueHandle e(os::OpenEvent(os::kSynchronize, kName));
        return e.valid() && !os::SetEvent(e.get()) &&
                       os::GetLastError() == os::kErrorAccessDenied
                   ? 0
                   : 1;
      },
      os_test::kNobody);
  EXPECT_EQ(wait_only, 0);
}

TEST(NamedEventPosix, RefusesAutoResetAndBadNames) {
  zivedi::testing::SandboxRoot root;
  EXPECT_FALSE(UniqueHandle(os::CreateEvent(nullptr, false, false, u"Global\\A")).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidParameter);
  EXPECT_FALSE(UniqueHandle(os::CreateEvent(nullptr, true, false, u"Global\\a\\b")).valid());
  EXPECT_FALSE(UniqueHandle(os::CreateEvent(nullptr, true, false, u"Global\\")).valid());
  EXPECT_FALSE(
      UniqueHandle(os::CreateEvent(nullptr, true, false, std::u16string(261, u'a'))).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorFilenameExcedRange);
  // Long and odd names get folders of their own.
  const std::u16string odd = u"Global\\../" + std::u16string(250, u'\x4E2D');
  UniqueHandle e(os::CreateEvent(nullptr, true, true, odd));
  ASSERT_TRUE(e.valid()) << os::GetLastError();
  UniqueHandle same(os::OpenEvent(os::kSynchronize, odd));
  ASSERT_TRUE(same.valid());
  EXPECT_EQ(os::WaitForSingleObject(same.get(), 0), os::kWaitObject0);
  EXPECT_FALSE(UniqueHandle(os::OpenEvent(os::kSynchronize, u"Global\\../")).valid());
}

}  // namespace

// The posix stand-ins' own contract: the console session record, a second account (uid 65534)
// as the console user, per-thread impersonation and a launch as that account.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "os/process.h"
#include "os/session.h"
#include "os/thread.h"
#include "os/token.h"
#include "os/wait.h"
#include "os/path.h"
#include "sandbox.h"
#include "os_posix/user_sid.h"

namespace {

namespace fs = std::filesystem;
using os::UniqueHandle;

// The record names the console session only while its very leader leads it as its account.
TEST(ConsoleSession, IsTheRecordedLeaderWhileItLeads) {
  zivedi::testing::SandboxRoot root;
  EXPECT_EQ(os::WTSGetActiveConsoleSessionId(), os::kNoConsoleSession) << "no file";
  os_test::ConsoleSession console(root.root(), 0);
  ASSERT_TRUE(console.switched());
  const std::string id = std::to_string(console.leader());
  std::string start, uid;
  std::istringstream(zivedi::testing::ConsoleRecordOf(console.leader())) >> start >> start >> uid;
  const struct {
    std::string text;
    bool console;
  } cases[] = {
      {id + " " + start + " " + uid + "\n", true},
      {id + "  " + start + "\t" + uid, true},
      {id, false},  // a bare number: any later session under it would pass
      {id + " " + std::to_string(std::stoull(start) + 1) + " " + uid, false},
      {id + " " + start + " 1234", false},
      {id + " " + start, false},
      {id + " " + start + " " + uid + " 7", false},
      {"", false},
      {"x1 2 3", false},
      {"-" + id + " " + start + " " + uid, false},
      {"0 " + start + " " + uid, false},
      {"99999999999 " + start + " " + uid, false},
  };
  for (const auto& c : cases) {
    std::ofstream(root.root() / "session" / "console", std::ios::trunc) << c.text;
    EXPECT_EQ(os::WTSGetActiveConsoleSessionId(),
              c.console ? static_cast<std::uint32_t>(console.leader()) : os::kNoConsoleSession)
        << c.text;
  }
  {
    // The record of a process that leads no session (a child is in its parent's).
    os_test::ChildProcess member(0, [] {
      os_test::ChildProcess::Ready();
      os_test::ChildProcess::Hold();
      return 0;
    });
    member.Go();
    ASSERT_TRUE(member.WaitReady());
    ASSERT_TRUE(zivedi::testing::MakeConsoleSession(root.root(), member.pid()));
    EXPECT_EQ(os::WTSGetActiveConsoleSessionId(), os::kNoConsoleSession) << "not a session leader";
    EXPECT_EQ(member.Finish(), 0);
  }

  // A leader that has ended is gone, even before it is reaped.
  ASSERT_TRUE(zivedi::testing::MakeConsoleSession(root.root(), console.leader()));
  ASSERT_EQ(os::WTSGetActiveConsoleSessionId(), static_cast<std::uint32_t>(console.leader()));
  ASSERT_TRUE(console.End(false)) << "the leader did not end within 10 s";
  EXPECT_EQ(os::WTSGetActiveConsoleSessionId(), os::kNoConsoleSession) << "a zombie leader";
  UniqueHandle token;
  EXPECT_FALSE(os::WTSQueryUserToken(static_cast<std::uint32_t>(console.leader()), &token));
  EXPECT_EQ(os::GetLastError(), os::kErrorNoToken);
  EXPECT_FALSE(os::WTSQueryUserToken(0x7FFFFFF0u, &token));
  EXPECT_EQ(os::GetLastError(), os::kErrorNoToken);
}

// The console user's session ends while the record still names it, and another account (or
// the console user itself, later) takes its number for a session of its own: that session is
// not the console session, none of its processes is in it, and it has no console user.
TEST(ConsoleSession, ANumberTakenAgainIsAnotherSession) {
  SKIP_UNLESS_ROOT();
  for (const uid_t attacker : {uid_t{1234}, os_test::kNobody}) {
    SCOPED_TRACE("taken by uid " + std::to_string(attacker));
    zivedi::testing::SandboxRoot root;
    os_test::ConsoleSession console(root.root());
    ASSERT_TRUE(console.switched());
    const pid_t number = console.leader();
    std::uint32_t session = 0;
    ASSERT_EQ(os::WTSGetActiveConsoleSessionId(), static_cast<std::uint32_t>(number));
    ASSERT_TRUE(os::ProcessIdToSessionId(static_cast<std::uint32_t>(number), &session));
    ASSERT_EQ(session, static_cast<std::uint32_t>(number));
    ASSERT_TRUE(zivedi::testing::PassStartTick(number));
    ASSERT_TRUE(console.End(true)) << "the leader did not end within 10 s";
    os_test::TakenSessionNumber taken(number, attacker);
    ASSERT_TRUE(taken.taken()) << "no session under the number " << number;
    ASSERT_EQ(::getsid(number), number);

    EXPECT_EQ(os::WTSGetActiveConsoleSessionId(), os::kNoConsoleSession);
    EXPECT_FALSE(os::ProcessIdToSessionId(static_cast<std::uint32_t>(number), &session));
    EXPECT_EQ(os::GetLastError(), os::kErrorInvalidParameter);
    UniqueHandle token;
    EXPECT_FALSE(os::WTSQueryUserToken(static_cast<std::uint32_t>(number), &token));
    EXPECT_EQ(os::GetLastError(), os::kErrorNoToken);
  }
}

std::u16string UserName() {
  char16_t name[260] = {};
  std::uint32_t size = 260;
  return os::GetUserName(name, &size) ? name : u"(failed)";
}

// A console session of its own whose leader runs as nobody, as the shell of another user.
class SecondAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = std::make_unique<os_test::ConsoleSession>(root_.root());
    leader_ = console_->leader();
    ASSERT_GT(leader_, 0);
  }
  void TearDown() override { console_.reset(); }
  zivedi::testing::SandboxRoot root_;
  std::unique_ptr<os_test::ConsoleSession> console_;
  pid_t leader_ = -1;
};

TEST_F(SecondAccount, ImpersonationIsTheCallingThreadsOnly) {
  UniqueHandle token;
  ASSERT_TRUE(os::WTSQueryUserToken(os::WTSGetActiveConsoleSessionId(), &token)) << os::GetLastError();
  ASSERT_TRUE(os::ImpersonateLoggedOnUser(token.get())) << os::GetLastError();
  EXPECT_EQ(UserName(), u"nobody");
  EXPECT_EQ(os::posix::ProcessUserSid(), "S-1-5-21-0-0-0-66534") << "HKEY_CURRENT_USER follows";
  uid_t other = 1;
  UniqueHandle t = os::CreateThread([&]() -> std::uint32_t {
    other = ::geteuid();
    return 0;
  });
  ASSERT_TRUE(os::WaitForThread(t.get(), 10000));
  EXPECT_EQ(other, 0u) << "another thread was impersonating too";
  ASSERT_TRUE(os::RevertToSelf());
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
  EXPECT_EQ(UserName(), u"root");
}

TEST_F(SecondAccount, LaunchRunsAsTheAccountInANewSession) {
  zivedi::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path out = dir.path() / "probe.txt";
  UniqueHandle process = os::OpenProcess(os::kProcessAllAccess, false, static_cast<std::uint32_t>(leader_));
  ASSERT_TRUE(process.valid()) << os::GetLastError();
  UniqueHandle token, primary;
  ASSERT_TRUE(os::OpenProcessToken(process.get(), os::kTokenAllAccess, &token));
  ASSERT_TRUE(os::DuplicateTokenEx(token.get(), os::kTokenAllAccess, os::kSecurityImpersonation,
                                   os::TokenType::kPrimary, &primary));
  std::u16string env;
  ASSERT_TRUE(os::CreateEnvironmentBlock(&env, primary.get(), false));
  env.pop_back();
  env += u"ZIVEDI_PROBE_OUT=" + out.u16string() + std::u16string(2, u'\0');
  std::u16string probe = fs::path(os::HostExecutablePath()).parent_path().u16string() + u"/os_launch_probe";
  os::ProcessInformation pi;
  ASSERT_TRUE(os::CreateProcessAsUser(primary.get(), probe, u"\"" + probe + u"\" x",
                                      os::kCreateNewConsole | os::kCreateUnicodeEnvironment, &env,
                                      os::StartupInfo(), &pi))
      << os::GetLastError();
  ASSERT_EQ(os::WaitForSingleObject(pi.process.get(), 10000), os::kWaitObject0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const std::string expect = "arg=x\nuid=65534 gid=65534 sid=" + std::to_string(pi.process_id) +
                             " pid=" + std::to_string(pi.process_id) +
                             "\nhome=/nonexistent user=nobody\n"
                             "fds=0=/dev/null 1=/dev/null 2=/dev/null\nprobe=(none)\n";
  EXPECT_EQ(text.str(), expect);

  // A directory is refused as Windows refuses it.
  EXPECT_FALSE(os::CreateProcessAsUser(primary.get(), dir.U16(), u"x", 0, nullptr, os::StartupInfo(), &pi));
  EXPECT_EQ(os::GetLastError(), os::kErrorAccessDenied);
}

// The program's standard handles are /dev/null and it holds nothing else of the host's: not
// the file the host's output and error go to, which the console account could otherwise take
// (pidfd_getfd) and write into, nor a descriptor the host left inheritable.
TEST_F(SecondAccount, LaunchedProgramHoldsOnlyDevNull) {
  UniqueHandle token;
  ASSERT_TRUE(os::WTSQueryUserToken(os::WTSGetActiveConsoleSessionId(), &token)) << os::GetLastError();
  zivedi::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path log = dir.path() / "host.log", out = dir.path() / "probe.txt";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  int loose[2];
  ASSERT_EQ(::pipe(loose), 0);  // inheritable
  const std::u16string probe =
      (fs::path(os::HostExecutablePath()).parent_path() / "os_launch_probe").u16string();
  std::u16string env = u"ZIVEDI_PROBE_OUT=" + out.u16string() + std::u16string(2, u'\0');
  std::fflush(nullptr);
  const int saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3), saved_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(log_fd, 1);
  ::dup2(log_fd, 2);
  os::ProcessInformation pi;
  const bool launched = os::CreateProcessAsUser(token.get(), probe, u"probe hold",
                                                os::kCreateNewConsole | os::kCreateUnicodeEnvironment,
                                                &env, os::StartupInfo(), &pi);
  const os::ErrorCode error = os::GetLastError();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, log_fd, loose[0], loose[1]}) ::close(fd);
  ASSERT_TRUE(launched) << error;
  const pid_t pid = static_cast<pid_t>(pi.process_id);
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill{pid};
  // It holds what it was started with once it has written what it saw.
  std::string said;
  for (int i = 0; i < 2000 && said.find("probe=") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(out);
    said.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(said.find("\nfds=0=/dev/null 1=/dev/null 2=/dev/null\n"), std::string::npos) << said;

  // As the console account: what /proc shows of its descriptors, and a write into its
  // standard output taken over.
  int seen[2];
  ASSERT_EQ(::pipe2(seen, O_CLOEXEC), 0);
  const int looked = os_test::RunInChild(
      [&] {
        std::string text;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
          std::error_code ec;
          text += e.path().filename().string() + "=" + fs::read_symlink(e.path(), ec).string() + " ";
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        const int taken = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 1, 0));
        if (taken >= 0) (void)!::write(taken, "attack\n", 7);
        (void)!::write(seen[1], text.data(), text.size());
        return 0;
      },
      os_test::kNobody);
  ::close(seen[1]);
  char buffer[4096];
  const ssize_t n = ::read(seen[0], buffer, sizeof buffer);
  ::close(seen[0]);
  EXPECT_EQ(looked, 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
            "0=/dev/null 1=/dev/null 2=/dev/null ");
  EXPECT_EQ(fs::file_size(log), 0u) << "the console account wrote into the host's output";
}

// A program file that an account other than root and the token's could replace is refused
// (5), wherever on its path the way in lies; root's and the token user's files run.
TEST_F(SecondAccount, LaunchRefusesAProgramOthersCouldReplace) {
  UniqueHandle token;
  ASSERT_TRUE(os::WTSQueryUserToken(os::WTSGetActiveConsoleSessionId(), &token)) << os::GetLastError();
  const fs::path probe = fs::path(os::HostExecutablePath()).parent_path() / "os_launch_probe";
  zivedi::testing::TempDir base, out;
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(out.path().c_str(), 0777), 0);
  constexpr uid_t kOther = 1234;
  struct Case {
    const char* name;
    bool runs;
    // Makes the folders below `c` and gives the program's path.
    std::function<fs::path(const fs::path& c)> install;
  };
  auto program = [&](const fs::path& folder, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(folder);
    fs::copy_file(probe, folder / "prog", fs::copy_options::overwrite_existing);
    ::chown((folder / "prog").c_str(), uid, gid);
    ::chmod((folder / "prog").c_str(), mode);
    return folder / "prog";
  };
  auto folder = [](const fs::path& f, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(f);
    ::chown(f.c_str(), uid, gid);
    ::chmod(f.c_str(), mode);
    return f;
  };
  const Case cases[] = {
      {"installed", true, [&](const fs::path& c) { return program(folder(c / "a", 0755), 0755); }},
      {"program writable by all", false,
       [&](const fs::path& c) { return program(folder(c / "a", 0755), 0757); }},
      {"program writable by another group", false,
       [&](const fs::path& c) { return program(folder(c / "a", 0755), 0775, 0, kOther); }},
      {"program writable by root's group", true,
       [&](const fs::path& c) { return program(folder(c / "a", 0755), 0775); }},
      {"program another account's", false,
       [&](const fs::path& c) { return program(folder(c / "a", 0755), 0755, kOther, kOther); }},
      {"program the console user's", true,
       [&](const fs::path& c) { return program(folder(c / "a", 0755), 0755, os_test::kNobody); }},
      {"folder writable by all", false,
       [&](const fs::path& c) { return program(folder(c / "a", 0777), 0755); }},
      {"folder writable by all, sticky", true,
       [&](const fs::path& c) { return program(folder(c / "a", 01777), 0755); }},
      {"folder further up writable by all", false,
       [&](const fs::path& c) {
         folder(c / "up", 0777);
         return program(folder(c / "up" / "a", 0755), 0755);
       }},
      {"folder another account's", false,
       [&](const fs::path& c) { return program(folder(c / "a", 0755, kOther, kOther), 0755); }},
      {"folder writable by another group", false,
       [&](const fs::path& c) { return program(folder(c / "a", 0775, 0, kOther), 0755); }},
      {"link to a program in a folder writable by all", false,
       [&](const fs::path& c) {
         fs::create_symlink(program(folder(c / "open", 0777), 0755), c / "link");
         return c / "link";
       }},
      {"link in a folder writable by all to an installed program", true,
       [&](const fs::path& c) {
         const fs::path target = program(folder(c / "a", 0755), 0755);
         fs::create_symlink(target, folder(c / "open", 0777) / "link");
         return c / "open" / "link";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder(base.path() / std::to_string(++n), 0755);
    const fs::path path = c.install(dir);
    const fs::path result = out.path() / (std::to_string(n) + ".txt");
    std::u16string env = u"ZIVEDI_PROBE_OUT=" + result.u16string() + std::u16string(2, u'\0');
    os::ProcessInformation pi;
    const bool launched = os::CreateProcessAsUser(token.get(), path.u16string(), u"prog x",
                                                  os::kCreateUnicodeEnvironment, &env,
                                                  os::StartupInfo(), &pi);
    const os::ErrorCode error = os::GetLastError();
    EXPECT_EQ(launched, c.runs) << error;
    if (launched) {
      EXPECT_EQ(os::WaitForSingleObject(pi.process.get(), 10000), os::kWaitObject0);
      EXPECT_TRUE(fs::exists(result)) << "the program did not run";
    } else {
      EXPECT_EQ(error, os::kErrorAccessDenied);
      EXPECT_FALSE(fs::exists(result));
    }
  }
}

}  // namespace

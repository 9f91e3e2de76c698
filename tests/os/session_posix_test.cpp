// The posix stand-ins' own contract: the console session file, a second account (uid 65534)
// as the console user, per-thread impersonation and a launch as that account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "child_process.h"
#include "os/process.h"
#include "os/session.h"
#include "os/thread.h"
#include "os/token.h"
#include "os/wait.h"
#include "os/path.h"
#include "sandbox.h"
#include "user_sid.h"

namespace {

namespace fs = std::filesystem;
using os::UniqueHandle;

TEST(ConsoleSession, IsTheNumberInTheMachineRoot) {
  zivedi::testing::SandboxRoot root;
  EXPECT_EQ(os::WTSGetActiveConsoleSessionId(), os::kNoConsoleSession) << "no file";
  fs::create_directories(root.root() / "session");
  const struct {
    const char* text;
    std::uint32_t id;
  } cases[] = {{"42\n", 42}, {"7", 7}, {"", os::kNoConsoleSession}, {"x1", os::kNoConsoleSession},
               {"99999999999", os::kNoConsoleSession}, {"-3", os::kNoConsoleSession}};
  for (const auto& c : cases) {
    std::ofstream(root.root() / "session" / "console", std::ios::trunc) << c.text;
    EXPECT_EQ(os::WTSGetActiveConsoleSessionId(), c.id) << c.text;
  }
  UniqueHandle token;
  EXPECT_FALSE(os::WTSQueryUserToken(0x7FFFFFF0u, &token));
  EXPECT_EQ(os::GetLastError(), os::kErrorNoToken);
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
                             "\nhome=/nonexistent user=nobody\nprobe=(none)\n";
  EXPECT_EQ(text.str(), expect);

  // A directory is refused as Windows refuses it.
  EXPECT_FALSE(os::CreateProcessAsUser(primary.get(), dir.U16(), u"x", 0, nullptr, os::StartupInfo(), &pi));
  EXPECT_EQ(os::GetLastError(), os::kErrorAccessDenied);
}

}  // namespace

// Processes, tokens, sessions, SIDs, directory enumeration and application ids, on both
// builds; the second account and the console file of the posix stand-in are in
// session_posix_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "os/find_file.h"
#include "os/fwp.h"
#include "os/path.h"
#include "os/process.h"
#include "os/session.h"
#include "os/sid.h"
#include "os/token.h"
#include "os/wait.h"
#include "os/wow64.h"
#include "sandbox.h"

#ifndef _WIN32
#include "child_process.h"
#endif

namespace {

namespace fs = std::filesystem;
using os::UniqueHandle;

std::string Narrow(const std::u16string& s) {
  const auto u8 = fs::path(s).u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(CommandLineToArgv, SplitsByTheWindowsRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  };
  const Case cases[] = {
      {u"\"C:\\Program Files\\k.exe\" -StartType:ZIVEDI -WFPNotify:QUJD+/==",
       {u"C:\\Program Files\\k.exe", u"-StartType:ZIVEDI", u"-WFPNotify:QUJD+/=="}},
      {u"prog a\\\\\\\"b c\\d \"e f\"g", {u"prog", u"a\\\"b", u"c\\d", u"e fg"}},
      {u"prog \"a\\\\\" b\\\\\\\\\"c\"", {u"prog", u"a\\", u"b\\\\c"}},
      {u"prog \"\" \t x", {u"prog", u"", u"x"}},
      {u"\"pro\\g\"x y", {u"pro\\g", u"x", u"y"}},  // no escapes in the program name
      {u"prog \"a\"\"b\" c", {u"prog", u"a\"b c"}},
      {u"prog \"a\"\"\"b\" c", {u"prog", u"a\"b", u"c"}},
      {u"prog  trailing  ", {u"prog", u"trailing"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::CommandLineToArgv(c.line), c.args) << Narrow(c.line);
  }
  const auto self = os::CommandLineToArgv(u"");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_FALSE(self[0].empty());
}

TEST(ProcessSnapshot, ListsThisProcessWithItsNameAndSession) {
  UniqueHandle snap = os::CreateProcessSnapshot();
  ASSERT_TRUE(snap.valid()) << os::GetLastError();
  const std::uint32_t self = os::GetCurrentProcessId();
  std::uint32_t session = 0;
  ASSERT_TRUE(os::ProcessIdToSessionId(self, &session));
  os::ProcessEntry e;
  int count = 0;
  bool found = false;
  for (bool ok = os::Process32First(snap.get(), &e); ok; ok = os::Process32Next(snap.get(), &e)) {
    ++count;
    if (e.process_id != self) continue;
    found = true;
    const std::u16string exe = fs::path(os::HostExecutablePath()).filename().u16string();
    EXPECT_EQ(e.exe_file, exe);
    EXPECT_EQ(e.session_id, session);
  }
  EXPECT_EQ(os::GetLastError(), os::kErrorNoMoreFiles);
  EXPECT_GT(count, 1);
  EXPECT_TRUE(found) << "this process is not in the snapshot";
  std::uint32_t none = 0;
  EXPECT_FALSE(os::ProcessIdToSessionId(0x7FFFFFF0u, &none));
  EXPECT_FALSE(os::OpenProcess(os::kProcessAllAccess, false, 0x7FFFFFF0u).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidParameter);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The launch path of the download manager, with this process's own token: open, token,
// primary duplicate, environment block, launch; the process handle is waitable.
TEST(Launch, StartsWithTheCommandLineAndEnvironmentGiven) {
  zivedi::testing::TempDir dir;
  const fs::path out = dir.path() / "probe.txt";
  UniqueHandle self = os::OpenProcess(os::kProcessAllAccess, false, os::GetCurrentProcessId());
  ASSERT_TRUE(self.valid()) << os::GetLastError();
  UniqueHandle token, primary;
  ASSERT_TRUE(os::OpenProcessToken(self.get(), os::kTokenAllAccess, &token)) << os::GetLastError();
  ASSERT_TRUE(os::DuplicateTokenEx(token.get(), os::kTokenAllAccess, os::kSecurityImpersonation,
                                   os::TokenType::kPrimary, &primary))
      << os::GetLastError();
  std::u16string env;
  ASSERT_TRUE(os::CreateEnvironmentBlock(&env, primary.get(), true)) << os::GetLastError();
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env.substr(env.size() - 2), std::u16string(2, u'\0'));
  EXPECT_NE(env.find(u"USERNAME="), std::u16string::npos);
  env.pop_back();
  env += u"ZIVEDI_PROBE=from the block" + std::u16string(1, u'\0') + u"ZIVEDI_PROBE_OUT=" +
         out.u16string() + std::u16string(2, u'\0');

  std::u16string probe = fs::path(os::HostExecutablePath()).parent_path().u16string();
  os::PathAppend(&probe, u"os_launch_probe");
#ifdef _WIN32
  probe += u".exe";
#endif
  const std::u16string line = u"\"" + probe + u"\" -StartType:ZIVEDI \"two words\" a\\\\\\\"q";
  os::StartupInfo si;
  si.desktop = u"winsta0\\default";
  si.use_show_window = true;
  si.show_window = 5;
  os::ProcessInformation pi;
  ASSERT_TRUE(os::CreateProcessAsUser(primary.get(), probe, line,
                                      os::kCreateUnicodeEnvironment | os::kNormalPriorityClass |
                                          os::kCreateNewConsole,
                                      &env, si, &pi))
      << os::GetLastError();
  EXPECT_NE(pi.process_id, 0u);
  ASSERT_EQ(os::WaitForSingleObject(pi.process.get(), 10000), os::kWaitObject0)
      << "the launched process did not end";
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("arg=-StartType:ZIVEDI\narg=two words\narg=a\\\"q\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("probe=from the block\n"), std::string::npos) << text;

  os::ProcessInformation none;
  EXPECT_FALSE(os::CreateProcessAsUser(primary.get(), probe + u"-missing", u"x", 0, nullptr, si, &none));
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
}

class ConsoleUser : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // The console user is this process's own account, as under Wine.
    console_ = std::make_unique<os_test::ConsoleSession>(root_.root(), 0);
    ASSERT_TRUE(console_->switched()) << "no console session of this account";
#endif
  }
  zivedi::testing::SandboxRoot root_;
#ifndef _WIN32
  std::unique_ptr<os_test::ConsoleSession> console_;
#endif
};

std::u16string UserName() {
  char16_t name[260] = {};
  std::uint32_t size = 260;
  if (!os::GetUserName(name, &size)) return u"(failed)";
  return name;
}

TEST_F(ConsoleUser, TokenImpersonationNameAndSid) {
  const std::uint32_t console = os::WTSGetActiveConsoleSessionId();
  ASSERT_NE(console, os::kNoConsoleSession);
  UniqueHandle token;
  ASSERT_TRUE(os::WTSQueryUserToken(console, &token)) << os::GetLastError();
  const std::u16string own = UserName();
  ASSERT_TRUE(os::ImpersonateLoggedOnUser(token.get())) << os::GetLastError();
  EXPECT_EQ(UserName(), own);
  char16_t tiny[1];
  std::uint32_t size = 1;
  EXPECT_FALSE(os::GetUserName(tiny, &size));
  EXPECT_EQ(os::GetLastError(), os::kErrorInsufficientBuffer);
  EXPECT_EQ(size, own.size() + 1);
  ASSERT_TRUE(os::RevertToSelf());

  // The two-call lookup of the account's SID.
  std::uint32_t sid_size = 0, domain_size = 0, use = 0;
  EXPECT_FALSE(os::LookupAccountName(nullptr, own.c_str(), nullptr, &sid_size, nullptr,
                                     &domain_size, &use));
  EXPECT_EQ(os::GetLastError(), os::kErrorInsufficientBuffer);
  ASSERT_GT(sid_size, 8u);
  ASSERT_GT(domain_size, 0u);
  std::vector<std::uint8_t> sid(sid_size);
  std::vector<char16_t> domain(domain_size);
  ASSERT_TRUE(os::InitializeSid(sid.data(), os::kSecurityNtAuthority, 2));
  ASSERT_TRUE(os::LookupAccountName(nullptr, own.c_str(), sid.data(), &sid_size, domain.data(),
                                    &domain_size, &use))
      << os::GetLastError();
  std::u16string text;
  ASSERT_TRUE(os::ConvertSidToStringSid(sid.data(), &text));
  EXPECT_EQ(text.rfind(u"S-1-5-", 0), 0u) << Narrow(text);
#ifndef _WIN32
  EXPECT_EQ(text, u"S-1-5-21-0-0-0-1000");  // root, where the registry files its HKCU
#endif
  sid_size = static_cast<std::uint32_t>(sid.size());
  domain_size = static_cast<std::uint32_t>(domain.size());
  EXPECT_FALSE(os::LookupAccountName(nullptr, u"no-such-account-zivedi", sid.data(), &sid_size,
                                     domain.data(), &domain_size, &use));
  EXPECT_EQ(os::GetLastError(), os::kErrorNoneMapped);
}

TEST(Wow64, RedirectionOffAndOnAgree) {
  std::uintptr_t old = 0;
  if (os::Wow64DisableWow64FsRedirection(&old)) {
    EXPECT_TRUE(os::Wow64RevertWow64FsRedirection(old));
  }
}

class FindFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "sub");
    std::ofstream(dir_.path() / "a.txt") << "12345";
    std::ofstream(dir_.path() / "B.EXE") << "x";
  }
  std::vector<std::pair<std::u16string, std::uint32_t>> List(
      const std::string& pattern, os::FindFields fields = os::FindFields::kAll,
      std::uint32_t shown = os::kFileAttributeDirectory) {
    std::vector<std::pair<std::u16string, std::uint32_t>> names;
    os::FindData d;
    os::FindHandle f = os::FindFirstFile(dir_.U16(pattern), &d, fields);
    if (!f) return names;
    do {
      names.emplace_back(d.file_name, d.attributes & shown);
    } while (os::FindNextFile(f, &d));
    EXPECT_EQ(os::GetLastError(), os::kErrorNoMoreFiles);
    std::sort(names.begin(), names.end());
    return names;
  }
  zivedi::testing::TempDir dir_;
};

TEST_F(FindFiles, ListsByPatternWithDotsAndKinds) {
  const std::uint32_t d = os::kFileAttributeDirectory;
  using L = std::vector<std::pair<std::u16string, std::uint32_t>>;
  EXPECT_EQ(List("*.*"), (L{{u".", d}, {u"..", d}, {u"B.EXE", 0}, {u"a.txt", 0}, {u"sub", d}}));
  EXPECT_EQ(List("*.exe"), (L{{u"B.EXE", 0}}));
  EXPECT_EQ(List("?.TXT"), (L{{u"a.txt", 0}}));
  os::FindData data;
  EXPECT_FALSE(os::FindFirstFile(dir_.U16("*.zip"), &data).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
  EXPECT_FALSE(os::FindFirstFile(dir_.U16("missing/*.*"), &data).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorPathNotFound);
  os::FindHandle one = os::FindFirstFile(dir_.U16("a.txt"), &data);
  ASSERT_TRUE(one.valid());
  EXPECT_EQ(data.size, 5u);
}

// A walk asking only for kinds must see every entry as a full listing does: links (which the
// tree search must not follow into folders) and hidden names included.
TEST_F(FindFiles, KindsOnlyAgreesWithTheFullListing) {
  std::uint32_t shown = os::kFileAttributeDirectory | os::kFileAttributeHidden;
#ifndef _WIN32
  fs::create_directory_symlink(dir_.path() / "sub", dir_.path() / "to-sub");
  fs::create_symlink(dir_.path() / "gone", dir_.path() / "dangling");
  std::ofstream(dir_.path() / ".hidden") << "h";
  shown |= os::kFileAttributeReparsePoint;
#endif
  const auto all = List("*.*", os::FindFields::kAll, shown);
  EXPECT_EQ(List("*.*", os::FindFields::kKinds, shown), all);
#ifndef _WIN32
  const std::uint32_t d = os::kFileAttributeDirectory, l = os::kFileAttributeReparsePoint;
  using L = std::vector<std::pair<std::u16string, std::uint32_t>>;
  EXPECT_EQ(all, (L{{u".", d}, {u"..", d}, {u".hidden", os::kFileAttributeHidden}, {u"B.EXE", 0},
                    {u"a.txt", 0}, {u"dangling", l}, {u"sub", d}, {u"to-sub", d | l}}));
#endif
}

TEST(AppId, IsTheDevicePathInLowerCase) {
  const std::u16string exe = fs::path(os::HostExecutablePath()).u16string();
  os::FwpByteBlob* id = nullptr;
  ASSERT_EQ(os::FwpmGetAppIdFromFileName0(exe.c_str(), &id), 0u);
  ASSERT_NE(id, nullptr);
  const std::u16string text(reinterpret_cast<const char16_t*>(id->data));
  EXPECT_EQ(id->size, (text.size() + 1) * 2);
  EXPECT_EQ(text.rfind(u"\\device\\harddiskvolume1\\", 0), 0u) << Narrow(text);
  std::u16string name = fs::path(exe).filename().u16string();
  for (char16_t& c : name) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  EXPECT_EQ(text.substr(text.size() - name.size()), name);
  EXPECT_EQ(text.find(u'/'), std::u16string::npos);
  os::FwpmFreeMemory0(&id);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(os::FwpmGetAppIdFromFileName0((exe + u".missing").c_str(), &id), os::kErrorFileNotFound);
}

}  // namespace

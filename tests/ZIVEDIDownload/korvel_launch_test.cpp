// The download manager's launch against zivedi-korvel installed as korvel.exe in folders of
// the test's own, with both statistics checked at zivedi-server (korvel_launch_e2e.sh starts
// it). posix: the console session's shell is a stand-in running as nobody in a session of its
// own, so the download manager must start as nobody with nobody's environment. Wine has one
// session and one user, and its own explorer.exe is the shell there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZIVEDICommon/korvel_version.h"
#include "ZIVEDIDownload/korvel_launch.h"
#include "base64_text.h"
#include "os/path.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/session.h"
#include "os/token.h"
#include "os/window.h"
#ifndef _WIN32
#include "console_session.h"
#endif
#include "sandbox.h"
#include "server_log.h"
#include "start_log.h"
#include "support/text.h"
#include "trace_capture.h"
#include "trace_text.h"

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using zivedi::korvel::StartRecord;
using zivedi::testing::ServerRequest;
using zivedi::testing::TempDir;
using zivedi::testing::TraceCapture;

constexpr const char16_t* kUserKey = u"Software\\Korvel Network\\Korvel";
#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
constexpr uid_t kNobody = 65534;
#endif

std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }
std::u16string U16(const std::string& s) { return zivedi::Utf8StringToWstring(s); }

// Whether `capture` holds `text` at `level`; a failure shows the messages cut short (some
// carry 30,000 characters of notification).
::testing::AssertionResult Traced(TraceCapture& capture, std::uint8_t level, const std::string& text) {
  const std::vector<std::string> messages = zivedi::testing::MessagesAt(capture, level);
  if (std::find(messages.begin(), messages.end(), text) != messages.end()) {
    return ::testing::AssertionSuccess();
  }
  auto cut = [](const std::string& m) { return m.size() > 120 ? m.substr(0, 120) + "..." : m; };
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "no level-" << int(level) << " message \"" << cut(text) << "\" among:";
  for (const std::string& m : messages) failure << "\n  " << cut(m);
  return failure;
}

#ifdef _WIN32  // on posix the shell is nobody's
std::string OwnAccount() {
  char16_t name[260] = {};
  std::uint32_t size = 260;
  return os::GetUserName(name, &size) ? U8(name) : "(unknown)";
}
#endif

void SetString(os::RegKey root, const std::u16string& key, const char16_t* name,
               const std::u16string& value) {
  os::UniqueRegKey k;
  ASSERT_EQ(os::RegCreateKeyEx(root, key.c_str(), os::kKeyAllAccess, &k), 0u) << U8(key);
  ASSERT_EQ(os::RegSetStringValue(k.get(), name, value), 0u);
}

// A folder the download manager is installed in: korvel.exe is zivedi-korvel. posix: as an
// installation is, the folder and the program root's and 0755; only the log beside them is
// the console user's (nobody's), for the launched program to write.
class InstallDir {
 public:
  fs::path path() const { return dir_.path(); }
  std::u16string At(const std::string& name) const { return dir_.U16(name); }

  // korvel.exe, and Korvel.exe (the name the registry holds; one file on Windows).
  void InstallKorvel() const { InstallKorvelIn(path()); }
  static void InstallKorvelIn(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path tool = fs::path(os::HostExecutableDirectory()) / (std::string("zivedi-korvel") + kExe);
    fs::copy_file(tool, dir / "korvel.exe", fs::copy_options::overwrite_existing);
    if (!fs::exists(dir / "Korvel.exe")) std::ofstream(dir / "Korvel.exe") << "registered";
#ifndef _WIN32
    const fs::path log = dir / "zivedi-korvel.log";
    std::ofstream{log, std::ios::app};
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "korvel.exe").c_str(), 0755), 0);
    ASSERT_EQ(::chown(log.c_str(), kNobody, kNobody), 0);
#endif
  }

  // The lines zivedi-korvel wrote, once there are `count` (waits at most 20 s).
  std::vector<StartRecord> Starts(std::size_t count) const { return StartsIn(path(), count); }
  static std::vector<StartRecord> StartsIn(const fs::path& dir, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<StartRecord> out;
    for (;;) {
      out.clear();
      std::ifstream in(dir / "zivedi-korvel.log", std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        StartRecord r;
        if (zivedi::korvel::ParseStartLine(line, &r)) out.push_back(r);
      }
      if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  TempDir dir_;
};

#ifndef _WIN32
// Processes as `uid` (nobody unless told) in one new session, each running the stand-in shell
// under one of the given names (the first is the session's leader, with the process id
// `leader` when one is given); they end when the test closes their input.
class ShellSession {
 public:
  explicit ShellSession(const std::vector<std::string>& names, uid_t uid = kNobody,
                        pid_t leader = 0)
      : uid_(uid) {
    ::chmod(bin_.path().c_str(), 0755);
    const fs::path standin = fs::path(os::HostExecutableDirectory()) / "zivedi-test-shell";
    for (const std::string& n : names) fs::copy_file(standin, bin_.path() / n);
    int hold[2], report[2];
    if (::pipe(hold) != 0 || ::pipe(report) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    leader_ = leader != 0 ? zivedi::testing::ForkWithPid(leader) : ::fork();
    if (leader_ < 0) ADD_FAILURE() << "no process " << leader << " for the shell";
    if (leader_ == 0) {
      ::close(hold[1]);
      ::close(report[0]);
      ::dup2(hold[0], 0);
      if (::setsid() < 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(120);
      }
      for (std::size_t i = 1; i < names.size(); ++i) {
        const pid_t p = ::fork();
        if (p == 0) {
          ::execl((bin_.path() / names[i]).c_str(), names[i].c_str(), nullptr);
          ::_exit(121);
        }
        (void)!::write(report[1], &p, sizeof p);
      }
      ::execl((bin_.path() / names[0]).c_str(), names[0].c_str(), nullptr);
      ::_exit(121);
    }
    ::close(hold[0]);
    ::close(report[1]);
    hold_ = hold[1];
    pids_.push_back(leader_);
    for (std::size_t i = 1; i < names.size(); ++i) {
      pid_t p = 0;
      if (::read(report[0], &p, sizeof p) != sizeof p) ADD_FAILURE() << "no pid of " << names[i];
      pids_.push_back(p);
    }
    ::close(report[0]);
    // Each has exec'd once its executable shows the name, as its account.
    for (std::size_t i = 0; leader_ > 0 && i < names.size(); ++i) {
      bool ready = false;
      for (int t = 0; t < 2000 && !ready; ++t) {
        std::error_code ec;
        const fs::path proc = "/proc/" + std::to_string(pids_[i]);
        struct stat st;
        ready = fs::read_symlink(proc / "exe", ec).filename() == names[i] &&
                ::stat(proc.c_str(), &st) == 0 && st.st_uid == uid_;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!ready) ADD_FAILURE() << names[i] << " did not start as uid " << uid_ << " within 10 s";
    }
  }
  ~ShellSession() {
    if (hold_ >= 0) ::close(hold_);
    Reap();
  }
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  std::uint32_t session() const { return static_cast<std::uint32_t>(leader_); }
  const std::vector<pid_t>& pids() const { return pids_; }
  void MakeConsole(const fs::path& root) const {
    EXPECT_TRUE(zivedi::testing::MakeConsoleSession(root, leader_)) << "no shell " << leader_;
  }
  // The leader ends and is gone from the process table.
  void KillLeader() {
    ::kill(leader_, SIGKILL);
    Reap();
  }

 private:
  void Reap() {
    if (leader_ <= 0 || reaped_) return;
    int status;
    while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  TempDir bin_;
  uid_t uid_;
  pid_t leader_ = -1;
  bool reaped_ = false;
  int hold_ = -1;
  std::vector<pid_t> pids_;
};
#endif

// What every launch test shares: an empty installation key, no key of the user's, no
// download manager beside the host, and on posix a console session whose shell runs as nobody.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zivedi::testing::ServerLogPath().empty() || !std::getenv("ZIVEDI_STAT_HOST")) {
      GTEST_SKIP() << "needs zivedi-server: run through korvel_launch_e2e.sh";
    }
    Clean();
#ifndef _WIN32
    shell_ = std::make_unique<ShellSession>(std::vector<std::string>{"explorer.exe"});
    shell_->MakeConsole(sandbox_.root());
#else
    // Wine starts its shell, explorer.exe, with the first use of the desktop; in a fresh prefix
    // nothing may have used it yet when this test runs.
    static const bool desktop = os::GetDesktopWindow() != os::kNullWindow;
    ASSERT_TRUE(desktop) << "no desktop window, so no explorer.exe to launch as";
#endif
    log_from_ = zivedi::testing::ServerLogEnd();
  }
  void TearDown() override { Clean(); }

  void Clean() {
    os::RegDeleteTree(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network");
    os::RegDeleteTree(os::kHkeyCurrentUser, u"Software\\Korvel Network");
    std::error_code ec;
    fs::remove_all(FallbackDir(), ec);
  }

  static fs::path FallbackDir() {
    return fs::path(os::HostExecutableDirectory()).parent_path() / "Program";
  }

  void Register(const std::u16string& path) {
    SetString(os::kHkeyLocalMachine, zivedi::kKorvelInstallKey, u"Path", path);
  }

  // The launch statistics and the download ping of one CallKorvel, both at the server.
  void ExpectStatistics(bool launched, std::int32_t reason, const std::string& process_name) {
    const std::vector<ServerRequest> got = zivedi::testing::AwaitServerRequests(log_from_, 2);
    log_from_ = zivedi::testing::ServerLogEnd();
    ASSERT_EQ(got.size(), 2u) << "both statistics requests did not reach the server";
    const std::string shown = process_name.empty() ? "\"\"" : process_name;
    EXPECT_EQ(got[0].port, 8099) << got[0].line;
    EXPECT_EQ(got[0].query.at("id"), "3") << got[0].line;
    EXPECT_EQ(got[0].query.at("value1"), launched ? "1" : "0") << got[0].line;
    EXPECT_EQ(got[0].query.at("value2"), std::to_string(reason)) << got[0].line;
    EXPECT_EQ(got[0].query.at("value3"), shown) << got[0].line;
    EXPECT_EQ(got[1].port, 8080) << got[1].line;
    EXPECT_EQ(got[1].query.at("id"), "914") << got[1].line;
    EXPECT_EQ(got[1].query.at("val2"), shown) << got[1].line;
  }

  // The account the download manager must run as: the console shell's.
  static std::string ShellAccount() {
#ifdef _WIN32
    return OwnAccount();
#else
    return "nobody";
#endif
  }

  zivedi::testing::SandboxRoot sandbox_;
#ifndef _WIN32
  std::unique_ptr<ShellSession> shell_;
#endif
  std::streamoff log_from_ = 0;
};

// Everything the download manager is started with, for notifications of every shape.
TEST_F(Launch, StartsKorvelBesideTheRegisteredPathWithTheNotification) {
  InstallDir d;
  d.InstallKorvel();
  Register(d.At("Korvel.exe"));
  struct Case {
    std::string name;
    std::u16string notification;
    std::string process_name;
  };
  const std::u16string big =
      u"url: http://example.com/big\r\nprocessname: big.exe\r\ncookie: " +
      std::u16string(20 * 1024, u'c') + u"\r\n";
  const Case cases[] = {
      {"usual", u"url: http://example.com/a b.zip\r\nprocessname: chrome.exe\r\nreferer: \u4E2D\u00E9\r\n",
       "chrome.exe"},
      {"empty", u"", ""},
      {"no process name", u"url: http://example.com/x\r\n", ""},
      {"process name without CR LF", u"url: x\r\nprocessname: firefox.exe", ""},
      {"20 KB", big, "big.exe"},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture capture(4);
    EXPECT_TRUE(zivedi::CallKorvel(c.notification.c_str()));
    ExpectStatistics(true, 0, c.process_name);
    const std::vector<StartRecord> starts = d.Starts(++started);
    ASSERT_EQ(starts.size(), started) << "korvel.exe did not log its start";
    const StartRecord& s = starts.back();
    const std::string exe = U8(d.At("korvel.exe"));
    const std::string utf8 = U8(c.notification);
    const std::string arg = "-WFPNotify:" + zivedi::testing::Base64Text(utf8);
    EXPECT_EQ(s.Get("path"), exe);
    EXPECT_EQ(s.Get("command_line"), "\"" + exe + "\" -StartType:ZIVEDI " + arg);
    EXPECT_EQ(s.Get("notify_status"), "ok");
    EXPECT_EQ(s.Get("notify"), utf8);
    EXPECT_EQ(s.Get("account"), ShellAccount());
    EXPECT_EQ(s.Get("environment"), "account");
#ifdef _WIN32
    EXPECT_EQ(s.Get("desktop"), "winsta0\\default");
    EXPECT_EQ(s.Get("show"), "5");
#else
    EXPECT_EQ(s.Get("session"), s.Get("pid")) << "not started with a console of its own";
#endif
    EXPECT_TRUE(Traced(capture, 3, "CallKorvel wszData " + utf8));
    EXPECT_TRUE(Traced(capture, 3, "szUIPath = " + exe));
    EXPECT_TRUE(Traced(capture, 3, "szParam = " + arg));
    EXPECT_TRUE(Traced(capture, 3, "CreateProcessAsUser"));
    EXPECT_TRUE(Traced(capture, 3, "CallKorvel wstrArg " + arg));
    EXPECT_THAT(zivedi::testing::MessagesAt(capture, 2), ElementsAre());
  }
}

// The registered path, then the user's key, then the folder beside the host: the first that
// names an existing file.
TEST_F(Launch, FindsTheDownloadManagerInItsThreePlaces) {
  InstallDir registered, user;
  registered.InstallKorvel();
  user.InstallKorvel();
  InstallDir::InstallKorvelIn(FallbackDir());
#ifndef _WIN32
  // The host's own hive has the key but another path: the console user's is the one read.
  SetString(os::kHkeyCurrentUser, kUserKey, u"Path", registered.At("absent/Korvel.exe"));
  SetString(os::kHkeyUsers, std::u16string(u"S-1-5-21-0-0-0-66534\\") + kUserKey, u"Path",
            user.At("Korvel.exe"));
#else
  SetString(os::kHkeyCurrentUser, kUserKey, u"Path", user.At("Korvel.exe"));
#endif
  std::u16string path;

  // All three: the installation key wins.
  Register(registered.At("Korvel.exe"));
  EXPECT_TRUE(zivedi::CallKorvel(u"processname: one.exe\r\n"));
  ExpectStatistics(true, 0, "one.exe");
  EXPECT_EQ(registered.Starts(1).size(), 1u);

  // A registered path that does not exist: the user's key.
  Register(registered.At("absent/Korvel.exe"));
  ASSERT_TRUE(zivedi::GetKorvel7ExePath(path));
  EXPECT_EQ(U8(path), U8(user.At("Korvel.exe")));
  EXPECT_TRUE(zivedi::CallKorvel(u"processname: two.exe\r\n"));
  ExpectStatistics(true, 0, "two.exe");
  EXPECT_EQ(user.Starts(1).size(), 1u);

  // Neither key has a path: "..\Program\Korvel.exe" from the host's folder.
  os::RegDeleteTree(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network");
  os::RegDeleteTree(os::kHkeyUsers, u"S-1-5-21-0-0-0-66534\\Software\\Korvel Network");
  os::RegDeleteTree(os::kHkeyCurrentUser, u"Software\\Korvel Network");
  SetString(os::kHkeyLocalMachine, zivedi::kKorvelInstallKey, u"Version", u"7.0");
  SetString(os::kHkeyCurrentUser, kUserKey, u"Other", u"x");
  TraceCapture capture(4);
  ASSERT_TRUE(zivedi::GetKorvel7ExePath(path));
  const std::u16string fallback = (FallbackDir() / "Korvel.exe").make_preferred().u16string();
  EXPECT_EQ(U8(path), U8(fallback));
  EXPECT_TRUE(Traced(capture, 3, "GetKorvel7ExePath szPath = " + U8(fallback)));
  EXPECT_TRUE(zivedi::CallKorvel(u"processname: three.exe\r\n"));
  ExpectStatistics(true, 0, "three.exe");
  const std::vector<StartRecord> starts = InstallDir::StartsIn(FallbackDir(), 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Get("path"), U8((FallbackDir() / "korvel.exe").make_preferred().u16string()));
  EXPECT_EQ(registered.Starts(1).size(), 1u) << "started again from the first place";
}

// Each way the launch stops before a process runs: the reason, the failure's own message,
// and both statistics all the same.
TEST_F(Launch, FailuresEndInTheirReasonAndStillSendBothStatistics) {
  InstallDir d;
  d.InstallKorvel();
  fs::create_directories(d.path() / "dir" / "korvel.exe");
  fs::create_directories(d.path() / "only-other" / "sub");
  std::ofstream(d.path() / "only-other" / "Other.exe") << "x";
  std::string long_path = U8(d.At("l"));
  while (long_path.size() < 300) long_path += "/l";
  struct Case {
    std::string name;
    std::u16string registered;  // empty: nothing registered
    std::string process_name;
    std::int32_t reason;
    std::string message;  // at level 2, or "errorid=N" at level 3
    std::size_t padding = 0;  // characters added to the notification
  };
#ifdef _WIN32
  const std::string kIsFolderError = "errorid=6";
#else
  const std::string kIsFolderError = "errorid=5";
#endif
  const std::string beside_other = U8(d.At("only-other/korvel.exe"));
  const Case cases[] = {
      {"nothing installed", u"", "a.exe", 1, "GetKorvel7ExePath failed"},
      {"a 300-character path", U16(long_path), "b.exe", 1, "GetKorvel7ExePath failed"},
      {"no korvel.exe beside", d.At("only-other/Other.exe"), "c.exe", 2,
       "Find MonitorDlg.exe failed,file path=" + beside_other},
      {"a folder as the path", d.At("only-other/sub"), "d.exe", 2,
       "Find MonitorDlg.exe failed,file path=" + beside_other},
      // (Wine answers 6 where Windows and the posix layer answer 5.)
      {"korvel.exe is a folder", d.At("dir/korvel.exe"), "e.exe", 7, kIsFolderError},
#ifndef _WIN32
      // The Base64 text alone is 34,000 characters. (Wine's CreateProcessAsUserW has no limit.)
      {"a command line over 32,767 characters", d.At("Korvel.exe"), "f.exe", 7, "errorid=206",
       25 * 1024},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::RegDeleteTree(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network");
    if (!c.registered.empty()) Register(c.registered);
    const std::u16string notification =
        u"processname: " + U16(c.process_name) + u"\r\n" + std::u16string(c.padding, u'x');
    TraceCapture capture(4);
    EXPECT_FALSE(zivedi::CallKorvel(notification.c_str()));
    ExpectStatistics(false, c.reason, c.process_name);
    const bool detail = c.message.rfind("errorid=", 0) == 0;
    EXPECT_TRUE(Traced(capture, detail ? 3 : 2, c.message));
  }
  EXPECT_EQ(d.Starts(0).size(), 0u) << "a failed launch started korvel.exe";
}

#ifndef _WIN32
// The shell is the first EXPLORER.EXE of the console session in snapshot order, whatever its
// letter case, and never one of another session.
TEST_F(Launch, ShellComesFromTheConsoleSessionOnly) {
  InstallDir d;
  d.InstallKorvel();
  Register(d.At("Korvel.exe"));
  std::uint32_t id = 1;
  TraceCapture capture(4);

  // Console session without a shell, while one runs in another session.
  ShellSession no_shell({"notepad.exe"});
  no_shell.MakeConsole(sandbox_.root());
  EXPECT_EQ(zivedi::GetExplorerProcessId(&id), 3);
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(zivedi::CallKorvel(u"processname: none.exe\r\n"));
  ExpectStatistics(false, 4, "none.exe");
  EXPECT_TRUE(Traced(capture, 3, "pdwExplorerProcessId = 0"));

  // Two shells in the console session: the first of the snapshot.
  ShellSession two({"Explorer.exe", "EXPLORER.exe"});
  two.MakeConsole(sandbox_.root());
  std::uint32_t first = 0;
  {
    os::UniqueHandle snap = os::CreateProcessSnapshot();
    os::ProcessEntry e;
    for (bool more = os::Process32First(snap.get(), &e); more && first == 0;
         more = os::Process32Next(snap.get(), &e)) {
      for (pid_t p : two.pids()) {
        if (e.process_id == static_cast<std::uint32_t>(p)) first = e.process_id;
      }
    }
  }
  ASSERT_NE(first, 0u) << "neither shell is in the snapshot";
  EXPECT_EQ(zivedi::GetExplorerProcessId(&id), 0);
  EXPECT_EQ(id, first);
  EXPECT_TRUE(zivedi::CallKorvel(u"processname: two.exe\r\n"));
  ExpectStatistics(true, 0, "two.exe");
  const std::vector<StartRecord> starts = d.Starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Get("account"), "nobody");
  EXPECT_EQ(starts[0].Get("environment"), "account");

  capture.system().Clear();
  EXPECT_EQ(zivedi::GetExplorerProcessId(nullptr), -1);
  EXPECT_THAT(zivedi::testing::MessagesAt(capture, 2), ElementsAre("pdwExplorerProcessId = NULL"));
}

ShellSession* g_dying_shell = nullptr;

// The shell ends after the snapshot found it and before it is opened.
TEST_F(Launch, ShellThatEndsBeforeItIsOpened) {
  InstallDir d;
  d.InstallKorvel();
  Register(d.At("Korvel.exe"));
  g_dying_shell = shell_.get();
  zivedi::SetShellFoundHookForTesting([](std::uint32_t) { g_dying_shell->KillLeader(); });
  TraceCapture capture(4);
  const bool launched = zivedi::CallKorvel(u"processname: gone.exe\r\n");
  zivedi::SetShellFoundHookForTesting(nullptr);
  EXPECT_FALSE(launched);
  ExpectStatistics(false, 3, "gone.exe");
  EXPECT_TRUE(Traced(capture, 3, "errorid=87"));
  EXPECT_EQ(d.Starts(0).size(), 0u);
}

// The console session ends while its record still names it. Its shell may live on (the leader
// alone ended), or another account may take its number (the same process id) for a session of
// its own and run a program named explorer.exe there, as uid 1234 did with 32,000 forks: the
// next notification starts nothing, for there is no console session.
TEST_F(Launch, AConsoleSessionWhoseLeaderEndedHasNoShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attack as another account";
  InstallDir d;
  d.InstallKorvel();
  Register(d.At("Korvel.exe"));
  std::uint32_t id = 1;
  {
    ShellSession orphaned({"login.exe", "explorer.exe"});
    orphaned.MakeConsole(sandbox_.root());
    orphaned.KillLeader();
    EXPECT_EQ(zivedi::GetExplorerProcessId(&id), 3) << "the shell of a session whose leader ended";
  }
  shell_->MakeConsole(sandbox_.root());
  const pid_t number = static_cast<pid_t>(shell_->session());
  ASSERT_TRUE(zivedi::testing::PassStartTick(number));
  shell_->KillLeader();
  ShellSession taken({"explorer.exe"}, 1234, number);
  ASSERT_EQ(taken.session(), static_cast<std::uint32_t>(number)) << "the number was not taken";
  TraceCapture capture(4);
  EXPECT_EQ(zivedi::GetExplorerProcessId(&id), 3);
  EXPECT_FALSE(zivedi::CallKorvel(u"processname: taken.exe\r\n"));
  ExpectStatistics(false, 4, "taken.exe");
  EXPECT_EQ(d.Starts(0).size(), 0u) << "started in the session that took the number";
}

// A download manager installed in a folder everyone may write, which uid 1234 then fills with
// a program of its own: refused before and after (reason 7, error 5), and the program put in
// its place never runs.
TEST_F(Launch, ADownloadManagerOthersCouldReplaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attack as another account";
  InstallDir d;
  d.InstallKorvel();
  Register(d.At("Korvel.exe"));
  ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by uid 1234" : "open to all");
    if (replaced) {
      const pid_t attacker = ::fork();
      if (attacker == 0) {
        std::error_code ec;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(1234, 1234, 1234) != 0 ||
            ::setresuid(1234, 1234, 1234) != 0 ||
            !fs::copy_file(fs::path(os::HostExecutableDirectory()) / "zivedi-korvel",
                           d.path() / "theirs", ec) ||
            ::rename((d.path() / "theirs").c_str(), (d.path() / "korvel.exe").c_str()) != 0) {
          ::_exit(1);
        }
        ::_exit(0);
      }
      int status = -1;
      ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 1234 could not replace it";
    }
    TraceCapture capture(4);
    EXPECT_FALSE(zivedi::CallKorvel(u"processname: open.exe\r\n"));
    ExpectStatistics(false, 7, "open.exe");
    EXPECT_TRUE(Traced(capture, 3, "errorid=5"));
    EXPECT_EQ(d.Starts(0).size(), 0u) << "a program others could replace ran";
  }
}
#endif

}  // namespace

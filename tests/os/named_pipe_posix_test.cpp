// What only the posix stand-in has: its files under the machine root, peers of other accounts,
// stale sockets, and the descriptors and threads it must not leave behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "child_process.h"
#include "descriptors.h"
#include "pipe_test_util.h"

namespace {

namespace fs = std::filesystem;
using os_test::Async;
using os_test::ChildProcess;
using os_test::CountEntries;
using os_test::DescriptorLimit;
using os_test::RawConnect;
using os_test::ReadExactly;
using os_test::UniquePipeName;
using os_test::WriteText;

class NamedPipePosix : public os_test::PipeTest {
 protected:
  fs::path PipesDir() const { return fs::path(root_) / "pipes"; }

  std::vector<fs::path> Sockets(const fs::path& folder) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() == ".sock") out.push_back(e.path());
    }
    return out;
  }

  // One whole exchange before descriptors run out: UBSan checks a type's first use through a
  // pipe of its own, which fails at the limit (a false report, no fault of ours).
  void ExchangeOnce() {
    const auto name = UniquePipeName("warm");
    os::UniqueHandle server = Serve(name);
    os::UniqueHandle client = Open(name);
    ASSERT_TRUE(client.valid()) << "error " << os::GetLastError();
    ASSERT_TRUE(WriteText(client.get(), "w"));
    EXPECT_EQ(ReadExactly(server.get(), 1), "w");
  }

  // The folder of a test's pipe name (plain ASCII: its letters in upper case).
  fs::path NameFolder(const std::u16string& name) const {
    std::string folder(name.begin() + 9, name.end());  // after "\\.\pipe\"
    for (char& c : folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return PipesDir() / folder;
  }

  // The folder of the only pipe name served so far.
  fs::path OnlyNameFolder() const {
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(PipesDir())) folders.push_back(e.path());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? fs::path() : folders[0];
  }
};

// A plain socket connection to `path` (reached through its folder: the root is long).
TEST_F(NamedPipePosix, NamesStayInsideTheirOwnFolder) {
  const std::u16string names[] = {
      u"\\\\.\\pipe\\..\\..\\escape", u"\\\\.\\pipe\\a/b", u"\\\\.\\pipe\\.",
      u"\\\\.\\pipe\\..",           u"\\\\.\\pipe\\%2E%2E", u"\\\\.\\pipe\\with space",
      u"\\\\.\\pipe\\\u7ba1\u9053",  u"\\\\.\\pipe\\Case",   u"\\\\.\\PIPE\\cASE",
  };
  std::vector<os::UniqueHandle> servers;
  for (const auto& name : names) {
    servers.push_back(Serve(name));
    ASSERT_TRUE(servers.back().valid()) << "error " << os::GetLastError();
    os::UniqueHandle client = Open(name);
    EXPECT_TRUE(client.valid()) << "error " << os::GetLastError();
  }
  // Nothing but the pipes folder in the root, one folder per name (the two spellings of "case"
  // are one name), and each folder a plain child of it.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(root_)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, std::set<std::string>{"pipes"});
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(PipesDir())) {
    ++folders;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(e.path()))) << e.path();
    EXPECT_EQ(e.path().filename().string().find_first_of("./\\ "), std::string::npos)
        << e.path();
  }
  EXPECT_EQ(folders, std::size(names) - 1);

  const std::u16string too_long = u"\\\\.\\pipe\\" + std::u16string(100, u'\u00e9');
  EXPECT_FALSE(Serve(too_long).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidName);
}

TEST_F(NamedPipePosix, RestrictedPipeIsOnlyReachableByItsOwner) {
  const auto name = UniquePipeName("modes");
  os::UniqueHandle server = Serve(name, 0, os::PipeSecurity::kServiceAccounts);
  ASSERT_TRUE(server.valid()) << "error " << os::GetLastError();
  const fs::path folder = OnlyNameFolder();
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto sockets = Sockets(folder);
  ASSERT_EQ(sockets.size(), 1u);
  ASSERT_EQ(::stat(sockets[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A folder that others may write to is no place for it: someone could have put a socket in.
  server.reset();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_FALSE(Serve(name, 0, os::PipeSecurity::kServiceAccounts).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorAccessDenied);
}

TEST_F(NamedPipePosix, StaleSocketIsNobodyAndIsTakenOver) {
  const auto name = UniquePipeName("stale");
  { os::UniqueHandle once = Serve(name); }
  const fs::path folder = OnlyNameFolder();
  // What a server that died leaves: a socket file nobody listens on.
  const fs::path stale = folder / "1-1.sock";
  {
    int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/1-1.sock", dir);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    ::close(dir);
  }
  ASSERT_TRUE(fs::exists(stale));
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);

  os::UniqueHandle server = Serve(name, os::kFileFlagFirstPipeInstance);
  EXPECT_TRUE(server.valid()) << "error " << os::GetLastError();
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(NamedPipePosix, SilentClientDoesNotHoldUpOthers) {
  const auto name = UniquePipeName("silent");
  os::UniqueHandle a = Serve(name);
  ASSERT_TRUE(a.valid());
  const auto sockets = Sockets(OnlyNameFolder());
  ASSERT_EQ(sockets.size(), 1u);
  int silent = RawConnect(sockets[0]);  // connects, says nothing
  ASSERT_GE(silent, 0);
  os::UniqueHandle client = Open(name);
  EXPECT_TRUE(client.valid()) << "error " << os::GetLastError();
  ::close(silent);
}

TEST_F(NamedPipePosix, PeerOfAnotherAccountIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another account";
  for (auto security : {os::PipeSecurity::kDefault, os::PipeSecurity::kServiceAccounts}) {
    const bool restricted = security == os::PipeSecurity::kServiceAccounts;
    SCOPED_TRACE(restricted ? "restricted" : "default");
    const auto name = UniquePipeName(restricted ? "other-r" : "other-d");
    os::UniqueHandle server = Serve(name, 0, security);
    ASSERT_TRUE(server.valid());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setuid(65534) != 0) ::_exit(100);
      os::UniqueHandle c = Open(name);
      if (!c.valid()) ::_exit(static_cast<int>(os::GetLastError() & 0x7F));
      char ack;
      std::uint32_t n;
      // Stays connected until the server has looked at it.
      ::_exit(WriteText(c.get(), "x") && os::ReadFile(c.get(), &ack, 1, &n) ? 0 : 101);
    }
    if (!restricted) {
      EXPECT_TRUE(os::ConnectNamedPipe(server.get()) ||
                  os::GetLastError() == os::kErrorPipeConnected);
      EXPECT_EQ(ReadExactly(server.get(), 1), "x");
      EXPECT_FALSE(os::IsPipeClientTrusted(server.get()));
      EXPECT_EQ(os::GetLastError(), os::kErrorAccessDenied);
      WriteText(server.get(), "k");
    }
    server.reset();  // a child still waiting for its answer ends now
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), restricted ? static_cast<int>(os::kErrorAccessDenied) : 0);
  }
}

TEST_F(NamedPipePosix, HundredsOfConnectionsLeaveNoDescriptorOrThread) {
  const auto name = UniquePipeName("leaks");
  auto round = [&](int i) {
    os::UniqueHandle server = Serve(name);
    ASSERT_TRUE(server.valid()) << "round " << i << ", error " << os::GetLastError();
    switch (i % 4) {
      case 0: {  // a whole exchange
        os::UniqueHandle client = Open(name);
        ASSERT_TRUE(client.valid()) << "round " << i;
        ASSERT_TRUE(WriteText(client.get(), "ping"));
        EXPECT_EQ(ReadExactly(server.get(), 4), "ping");
        break;
      }
      case 1: {  // the client leaves first, unread bytes behind
        os::UniqueHandle client = Open(name);
        ASSERT_TRUE(WriteText(client.get(), "bye"));
        break;
      }
      case 2: {  // a busy answer and a wait that runs out
        os::UniqueHandle client = Open(name);
        EXPECT_FALSE(Open(name).valid());
        EXPECT_FALSE(os::WaitNamedPipe(name, 1));
        EXPECT_TRUE(os::DisconnectNamedPipe(server.get()));
        break;
      }
      default: {  // a connection that never says what it wants
        int fd = RawConnect(Sockets(OnlyNameFolder())[0]);
        if (fd >= 0) ::close(fd);
        break;
      }
    }
  };
  round(0);  // the acceptor thread starts once per process
  const std::size_t fds = CountEntries("/proc/self/fd");
  const std::size_t threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 400; ++i) round(i);
  // The acceptor thread may still hold the instance of a round for a moment, with its
  // listener, lock, folder and connection; a leak of one a round would be hundreds.
  constexpr std::size_t kOneInstance = 4;
  const std::size_t fds_after = CountEntries("/proc/self/fd");
  EXPECT_LE(fds_after, fds + kOneInstance);
  EXPECT_GE(fds_after + kOneInstance, fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_TRUE(Sockets(OnlyNameFolder()).empty());
}

// --- another account against a root server (tests run as root; the attacker as 65534) -------

// Opens `name` from a process of its own, retrying while the pipe is busy, until `ms` have
// passed; writes "ping" on success. Exit code 0 when done, else 1.
int OpenAndPing(const std::u16string& name, std::uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    os::UniqueHandle c(os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0,
                                      os::kOpenExisting, 0));
    if (c.valid()) return WriteText(c.get(), "ping") ? 0 : 1;
    if (os::GetLastError() == os::kErrorPipeBusy) os::WaitNamedPipe(name, 200);
  } while (std::chrono::steady_clock::now() < deadline);
  return 1;
}

TEST_F(NamedPipePosix, AFolderAnotherAccountPutInPlaceIsRefused) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  { os::UniqueHandle first = Serve(UniquePipeName("first")); }  // the pipes folder is there
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* what;
    std::function<bool(const fs::path& folder)> squat;  // in the attacker's process
  } cases[] = {
      {"a folder open to every account, its lock write-locked",
       [](const fs::path& folder) {
         if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) {
           return false;
         }
         const int lock = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT, 0666);
         struct flock fl {};
         fl.l_type = F_WRLCK;
         return lock >= 0 && ::fcntl(lock, F_OFD_SETLK, &fl) == 0;  // held until it ends
       }},
      {"a folder only the other account may write to",
       [](const fs::path& folder) { return ::mkdir(folder.c_str(), 0755) == 0; }},
      {"a symlink to a folder of root's",
       [&](const fs::path& folder) { return ::symlink(elsewhere.c_str(), folder.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto name = UniquePipeName("squat");
    const fs::path folder = NameFolder(name);
    ChildProcess attacker(os_test::kAttackerUid, [&] {
      if (!c.squat(folder)) return 1;
      ChildProcess::Ready();
      ChildProcess::Hold();
      return 0;
    });
    attacker.Go();
    ASSERT_TRUE(attacker.WaitReady()) << "the attacker could not set up";
    os::UniqueHandle served;
    os::ErrorCode error = 0;
    Async serve([&] {
      served = os::CreateNamedPipe(name, os::kPipeAccessDuplex, 0, os::kPipeUnlimitedInstances,
                                   512, 512, 0);
      error = os::GetLastError();
    });
    if (!serve.Join("CreateNamedPipe on a squatted name")) continue;
    EXPECT_FALSE(served.valid());
    EXPECT_EQ(error, os::kErrorAccessDenied);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(attacker.Finish(), 0);
  }
}

TEST_F(NamedPipePosix, AnotherAccountCannotReplaceALiveServersSocket) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const auto name = UniquePipeName("replace");
  os::UniqueHandle server = Serve(name);
  ASSERT_TRUE(server.valid()) << "error " << os::GetLastError();
  const fs::path folder = OnlyNameFolder();
  const fs::path socket = Sockets(folder)[0];
  // Removing the server's socket, or binding one beside it, would let it take the clients.
  ChildProcess attacker(os_test::kAttackerUid, [&] {
    int taken = 0;
    if (::unlink(socket.c_str()) == 0) taken |= 1;
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/0-0.sock", dir);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) taken |= 2;
    return taken;
  });
  attacker.Go();
  EXPECT_EQ(attacker.Finish(), 0);
  ChildProcess client(0, [&] { return OpenAndPing(name, 5000); });
  client.Go();
  EXPECT_EQ(client.Finish(), 0);
  EXPECT_EQ(ReadExactly(server.get(), 4), "ping");
}

TEST_F(NamedPipePosix, SilentClientsAtTheDescriptorLimitDoNotShutOutOthers) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ExchangeOnce();
  const auto name = UniquePipeName("flood");
  os::UniqueHandle server = Serve(name);
  ASSERT_TRUE(server.valid());
  const fs::path socket = Sockets(NameFolder(name))[0];
  // Far more connections than the server has descriptors, none saying a word; each must be
  // dropped in time. The attacker's result: how many the server left open.
  constexpr int kSilent = 400;
  ChildProcess attacker(os_test::kAttackerUid, [&] {
    std::vector<int> fds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fds.size() < kSilent && std::chrono::steady_clock::now() < deadline) {
      const int fd = RawConnect(socket, SOCK_STREAM | SOCK_NONBLOCK);
      if (fd >= 0) {
        fds.push_back(fd);
      } else {
        ::poll(nullptr, 0, 1);  // the backlog is full: retry shortly
      }
    }
    ChildProcess::Ready();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::size_t open = fds.size();
    while (open > 0 && std::chrono::steady_clock::now() < end) {
      open = 0;
      for (int& fd : fds) {
        if (fd < 0) continue;
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fd);
          fd = -1;
        } else {
          ++open;
        }
      }
      if (open > 0) ::poll(nullptr, 0, 20);
    }
    return static_cast<int>(std::min<std::size_t>(open, 100) + (fds.size() < kSilent ? 100 : 0));
  });
  ChildProcess client(0, [&] { return OpenAndPing(name, 8000); });
  {
    DescriptorLimit limit(CountEntries("/proc/self/fd") + 48);
    ASSERT_TRUE(limit.ok());
    attacker.Go();
    ASSERT_TRUE(attacker.WaitReady()) << "the attacker did not get its connections in";
    client.Go();
    EXPECT_EQ(client.Finish(), 0) << "a real client was shut out";
    EXPECT_EQ(attacker.Finish(20000), 0)
        << "over 100: fewer than " << kSilent << " connections got in; else: left open";
  }
  EXPECT_EQ(ReadExactly(server.get(), 4), "ping");
}

TEST_F(NamedPipePosix, AServerOutOfDescriptorsNeitherSpinsNorLosesItsPipe) {
  ExchangeOnce();
  const auto name = UniquePipeName("emfile");
  os::UniqueHandle server = Serve(name);
  ASSERT_TRUE(server.valid());
  ChildProcess turned_away(0, [&] {
    os::UniqueHandle c(os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0,
                                      os::kOpenExisting, 0));
    return c.valid() ? 1 : os::GetLastError() == os::kErrorPipeBusy ? 0 : 2;
  });
  ChildProcess later(0, [&] { return OpenAndPing(name, 8000); });
  timespec cpu0{}, cpu1{};
  std::chrono::steady_clock::duration wall{};
  int turned_away_result = -1;
  {
    DescriptorLimit limit(CountEntries("/proc/self/fd") + 16);
    ASSERT_TRUE(limit.ok());
    std::vector<int> all;  // every descriptor this process may still open
    for (int fd; (fd = ::dup(0)) >= 0;) all.push_back(fd);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const auto start = std::chrono::steady_clock::now();
    turned_away.Go();
    turned_away_result = turned_away.WaitEnd();  // Finish would give back a descriptor
    wall = std::chrono::steady_clock::now() - start;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    for (int fd : all) ::close(fd);
  }
  EXPECT_EQ(turned_away_result, 0) << "1: it got in; 2: another error than busy; -1: it hung";
  const double cpu_s = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                       static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  const double wall_s = std::chrono::duration<double>(wall).count();
  EXPECT_LT(cpu_s, wall_s / 2) << "the acceptor spun while out of descriptors: " << cpu_s
                               << " s of CPU in " << wall_s << " s";
  later.Go();
  EXPECT_EQ(later.Finish(), 0) << "the pipe did not take clients again";
  EXPECT_EQ(ReadExactly(server.get(), 4), "ping");
}

}  // namespace

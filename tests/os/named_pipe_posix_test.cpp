// What only the posix stand-in has: its files under the machine root, peers of other accounts,
// stale sockets, and the descriptors and threads it must not leave behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "pipe_test_util.h"

namespace {

namespace fs = std::filesystem;
using os_test::Async;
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

  // The folder of the only pipe name served so far.
  fs::path OnlyNameFolder() const {
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(PipesDir())) folders.push_back(e.path());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? fs::path() : folders[0];
  }
};

// A plain socket connection to `path` (reached through its folder: the root is long).
int RawConnect(const fs::path& path) {
  int dir = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dir,
                path.filename().c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::close(dir);
  return fd;
}

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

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
  os::UniqueHandle server = Serve(name, 0, os::PipeSecurity::kSystemAndSelf);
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
  EXPECT_FALSE(Serve(name, 0, os::PipeSecurity::kSystemAndSelf).valid());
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
  for (auto security : {os::PipeSecurity::kDefault, os::PipeSecurity::kSystemAndSelf}) {
    const bool restricted = security == os::PipeSecurity::kSystemAndSelf;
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
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_TRUE(Sockets(OnlyNameFolder()).empty());
}

}  // namespace

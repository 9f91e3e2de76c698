#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "os/process.h"

namespace os {
namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
const char* StopName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}
}  // namespace

void PrepareForStopRequest() {
  // Blocked here, inherited by every thread started later, taken only by sigwait.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* WaitForStopRequest() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return StopName(sig);
}

const char* WaitForStopRequestFor(std::uint32_t timeout_ms) {
  sigset_t set = StopSignals();
  timespec left{static_cast<time_t>(timeout_ms / 1000),
                static_cast<long>(timeout_ms % 1000) * 1000000L};
  // An interruption restarts with the whole time: a report comes late, never early.
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &left);
    if (sig > 0) return StopName(sig);
    if (errno == EAGAIN) return nullptr;
  }
}

}  // namespace os

// ---- snapshot, open, launch ---------------------------------------------------------------

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <memory>

#include "credentials.h"
#include "os_posix/utf8.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace os {
namespace {

struct SnapshotObject : posix::KernelObject {
  std::vector<ProcessEntry> entries;
  std::size_t next = 0;
};

// The executable's file name: what /proc/N/exe points to (a link read, the cheapest question
// procfs answers), else the kernel's short name, for processes of other accounts; empty for
// what is left out of the snapshot.
std::u16string ExeName(int proc, pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/exe", static_cast<int>(pid));
  char target[4096];
  const ssize_t n = ::readlinkat(proc, path, target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
    std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted) {
      link.remove_suffix(kDeleted.size());
    }
    return posix::FromUtf8(std::string(link.substr(link.rfind('/') + 1)));
  }
  // No executable: a kernel thread, or a process that has just ended. Neither is a program
  // anyone could start or look for.
  if (n < 0 && errno == ENOENT) return std::u16string();
  std::snprintf(path, sizeof path, "%d/comm", static_cast<int>(pid));
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::u16string();
  const ssize_t got = ::read(fd, target, 64);
  ::close(fd);
  std::string name(target, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return posix::FromUtf8(name);
}

}  // namespace

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void TerminateCurrentProcess(std::uint32_t code) { ::_exit(static_cast<int>(code)); }

UniqueHandle CreateProcessSnapshot() {
  auto snapshot = std::make_shared<SnapshotObject>();
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) {
    SetLastError(ErrorFromErrno(errno));
    return UniqueHandle();
  }
  const std::vector<pid_t> pids = posix::ListProcesses();
  snapshot->entries.reserve(pids.size());
  for (pid_t pid : pids) {
    ProcessEntry e;
    e.process_id = static_cast<std::uint32_t>(pid);
    e.exe_file = ExeName(proc, pid);
    if (e.exe_file.empty()) continue;
    const pid_t sid = ::getsid(pid);
    if (sid >= 0) e.session_id = static_cast<std::uint32_t>(sid);
    snapshot->entries.push_back(std::move(e));
  }
  ::close(proc);
  return UniqueHandle(posix::InsertHandle(snapshot));
}

static bool SnapshotEntry(RawHandle snapshot, ProcessEntry* entry, bool first) {
  auto s = posix::LookupHandleAs<SnapshotObject>(snapshot);
  if (!s) return false;
  if (!entry) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (first) s->next = 0;
  if (s->next >= s->entries.size()) {
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  *entry = s->entries[s->next++];
  return true;
}

bool Process32First(RawHandle snapshot, ProcessEntry* entry) {
  return SnapshotEntry(snapshot, entry, true);
}

bool Process32Next(RawHandle snapshot, ProcessEntry* entry) {
  return SnapshotEntry(snapshot, entry, false);
}

UniqueHandle OpenProcess(std::uint32_t, bool, std::uint32_t process_id) {
  const pid_t pid = static_cast<pid_t>(process_id);
  if (pid <= 0) {
    SetLastError(kErrorInvalidParameter);
    return UniqueHandle();
  }
  const int fd = posix::PidfdOpen(pid);
  if (fd < 0) {
    SetLastError(errno == ESRCH ? kErrorInvalidParameter : ErrorFromErrno(errno));
    return UniqueHandle();
  }
  auto object = std::make_shared<posix::ProcessObject>(fd, pid);
  // Another account's process needs root, as another user's process needs administrators.
  posix::Credentials target;
  if (!posix::ReadProcessCredentials(pid, &target) || !object->Alive()) {
    SetLastError(kErrorInvalidParameter);
    return UniqueHandle();
  }
  if (::geteuid() != 0 && target.uid != ::geteuid()) {
    SetLastError(kErrorAccessDenied);
    return UniqueHandle();
  }
  return UniqueHandle(posix::InsertHandle(object));
}

std::vector<std::u16string> CommandLineToArgv(const std::u16string& line) {
  std::vector<std::u16string> args;
  if (line.empty()) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    args.push_back(n > 0 ? posix::FromUtf8(std::string(self, static_cast<std::size_t>(n)))
                         : std::u16string());
    return args;
  }
  std::size_t i = 0;
  // The program name: up to the next quote when it starts with one, else up to a blank;
  // no escapes.
  std::u16string arg;
  bool quoted = false;
  if (line[0] == u'"') {
    const std::size_t close = line.find(u'"', 1);
    arg = line.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
    i = close == std::u16string::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') arg.push_back(line[i++]);
  }
  args.push_back(arg);
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  while (i < line.size()) {
    arg.clear();
    quoted = false;
    while (i < line.size()) {
      const char16_t c = line[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == u'\\') ++n, ++i;
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        ++i;
        if (quoted && i < line.size() && line[i] == u'"') {
          arg.push_back(u'"');  // "" inside quotes is one quote, and closes them
          quoted = false;
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(arg);
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  }
  return args;
}

namespace {

// Texts and pointers for execve, made before fork: the child calls nothing that allocates.
struct ExecBlock {
  std::vector<std::string> storage;
  std::vector<char*> argv, envp;
};

void Pointers(const std::vector<std::string>& from, std::size_t begin, std::size_t end,
              std::vector<char*>* to) {
  for (std::size_t i = begin; i < end; ++i) to->push_back(const_cast<char*>(from[i].c_str()));
  to->push_back(nullptr);
}

ErrorCode ExecErrorCode(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return kErrorFileNotFound;
    case EACCES: case EISDIR: return kErrorAccessDenied;
    case ENOEXEC: return 193;  // ERROR_BAD_EXE_FORMAT
    case EPERM: return kErrorPrivilegeNotHeld;
    case E2BIG: return 206;
    default: return ErrorFromErrno(err);
  }
}

// Shared by the caller, the intermediate and the launched process, which all run in the
// caller's memory until the launch has called execve (as posix_spawn's child does): the two
// clones are vforks, so nothing is copied and no pipe round trip is needed to learn how the
// exec went.
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool switch_ids = false;  // else the caller's are kept
  const gid_t* groups = nullptr;
  long group_count = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool new_session = false;
  char* launched_stack = nullptr;  // the top of the launched process's stack
  pid_t pid = -1;
  int pidfd = -1;
  int clone_errno = 0;  // the intermediate could not clone
  int exec_errno = 0;   // the launched process failed before or in execve
};

// Code that runs in the caller's memory after a vfork clone calls the kernel directly and is
// not instrumented: a sanitizer's interceptors and bookkeeping would change the caller's
// state from a process that never returns to it.
#define ZIVEDI_VFORK_CHILD __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// ThreadSanitizer intercepts clone and does its fork bookkeeping in the child, which here is the
// caller's own memory: its build calls glibc's clone under the name the interceptor leaves alone.
// (AddressSanitizer does not intercept clone.)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZIVEDI_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZIVEDI_TSAN 1
#endif
#if ZIVEDI_TSAN
// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's own name for clone, not ours
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define ZIVEDI_CLONE __clone
#else
#define ZIVEDI_CLONE ::clone
#endif

[[noreturn]] ZIVEDI_VFORK_CHILD void LaunchFailed(Launch* l, long err) {
  l->exec_errno = static_cast<int>(-err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The kernel's own sigaction layout; all zeros is SIG_DFL with no flags and an empty mask.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

// The raw call's result, or the negative errno. (glibc's syscall is not intercepted.)
ZIVEDI_VFORK_CHILD long Raw(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long ret = ::syscall(number, a, b, c, d);
  return ret < 0 ? -errno : ret;
}

// The launched process: every signal back to its default and unblocked, a session of its own
// for a new console, the account's groups and ids (raw calls: glibc's would signal the
// caller's threads), /dev/null on 0, 1 and 2 and no other descriptor, then the program.
ZIVEDI_VFORK_CHILD int LaunchedMain(void* arg) {
  Launch* l = static_cast<Launch*>(arg);
  const KernelSigaction dfl{};
  for (long sig = 1; sig <= 64; ++sig) {
    Raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(std::uint64_t));
  }
  const std::uint64_t none = 0;
  Raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  long r = 0;
  if (l->new_session && (r = Raw(SYS_setsid)) < 0) LaunchFailed(l, r);
  if (l->switch_ids) {
    // Groups before ids, gid before uid.
    if ((r = Raw(SYS_setgroups, l->group_count, reinterpret_cast<long>(l->groups))) < 0 ||
        (r = Raw(SYS_setresgid, l->gid, l->gid, l->gid)) < 0 ||
        (r = Raw(SYS_setresuid, l->uid, l->uid, l->uid)) < 0) {
      LaunchFailed(l, r);
    }
  }
  // Its own standard handles, as a new console gives them: the caller's would let any process
  // of the account write wherever the host's output goes.
  const long null_fd = Raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR);
  if (null_fd < 0) LaunchFailed(l, null_fd);
  for (long fd = 0; fd <= 2; ++fd) {
    if (fd != null_fd && (r = Raw(SYS_dup3, null_fd, fd, 0)) < 0) LaunchFailed(l, r);
  }
  Raw(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC);
  r = Raw(SYS_execve, reinterpret_cast<long>(l->path), reinterpret_cast<long>(l->argv),
          reinterpret_cast<long>(l->envp));
  LaunchFailed(l, r);
}

// The intermediate: it starts the launched process and ends at once, so that the launched one
// is nobody's child to reap (as a Windows process is not its creator's). It shares the
// caller's descriptor table, so the launched process's pidfd lands with the caller.
ZIVEDI_VFORK_CHILD int IntermediateMain(void* arg) {
  Launch* l = static_cast<Launch*>(arg);
  int pidfd = -1;
  const pid_t pid = ZIVEDI_CLONE(LaunchedMain, l->launched_stack,
                                 CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, l, &pidfd);
  if (pid < 0) {
    l->clone_errno = errno;
  } else {
    l->pid = pid;
    l->pidfd = pidfd;
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Whether the program file may run as `user`: false with the reason when an account other
// than root and `user` could replace it, because the file or a folder on the way to it is
// another account's, or writable by all or by a group other than root's (a folder's sticky
// bit keeps others' entries in place, so a sticky folder passes). sudo and ssh hold their
// files to the same rule. The path is resolved first and walked one step at a time without
// following links; `resolved` gets the path that was checked, which is the one to run.
bool ProgramFileIsTrusted(const std::string& path, uid_t user, std::string* resolved,
                          ErrorCode* reason) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    *reason = ExecErrorCode(errno);
    return false;
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  struct stat named;
  const bool named_ok = ::fstat(fd, &named) == 0;
  ::close(fd);
  *reason = kErrorAccessDenied;
  if (!named_ok || n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') {
    return false;
  }
  const std::string real(target, static_cast<std::size_t>(n));
  auto safe = [user](const struct stat& st, bool folder) {
    if (st.st_uid != 0 && st.st_uid != user) return false;
    if (folder && (st.st_mode & S_ISVTX)) return true;
    return (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
  };
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  bool ok = dir >= 0 && ::fstat(dir, &st) == 0 && safe(st, true);
  std::size_t at = 1;
  while (ok && at < real.size()) {
    std::size_t end = real.find('/', at);
    if (end == std::string::npos) end = real.size();
    const std::string part = real.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    const int next = ::openat(dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    const bool last = end == real.size();
    ok = dir >= 0 && ::fstat(dir, &st) == 0 && (last || S_ISDIR(st.st_mode)) && safe(st, !last);
  }
  if (dir >= 0) ::close(dir);
  // The walk ends at the very file that was named, not one that took its place meanwhile.
  ok = ok && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
  if (ok) *resolved = real;
  return ok;
}

}  // namespace

bool CreateProcessAsUser(RawHandle token, const std::u16string& application_name,
                         const std::u16string& command_line, std::uint32_t creation_flags,
                         const std::u16string* environment, const StartupInfo&,
                         ProcessInformation* info) {
  auto t = posix::LookupHandleAs<posix::TokenObject>(token);
  if (!t) return false;
  if (!info || application_name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (command_line.size() >= 32767) {
    SetLastError(kErrorFilenameExcedRange);
    return false;
  }
  const posix::Credentials& want = t->credentials;
  ExecBlock block;
  {
    std::string program;
    ErrorCode refused = 0;
    if (!ProgramFileIsTrusted(posix::ToUtf8(application_name), want.uid, &program, &refused)) {
      SetLastError(refused);
      return false;
    }
    block.storage.push_back(std::move(program));
  }
  const std::vector<std::u16string> args =
      CommandLineToArgv(command_line.empty() ? u"\"" + application_name + u"\"" : command_line);
  for (const auto& a : args) block.storage.push_back(posix::ToUtf8(a));
  const std::size_t env_begin = block.storage.size();
  if (environment) {
    std::size_t start = 0;
    while (start < environment->size() && (*environment)[start] != u'\0') {
      std::size_t end = environment->find(u'\0', start);
      if (end == std::u16string::npos) end = environment->size();
      block.storage.push_back(posix::ToUtf8(environment->substr(start, end - start)));
      start = end + 1;
    }
  } else {
    for (char** e = environ; *e; ++e) block.storage.emplace_back(*e);
  }
  Pointers(block.storage, 1, env_begin, &block.argv);
  Pointers(block.storage, env_begin, block.storage.size(), &block.envp);
  const char* path = block.storage[0].c_str();

  const posix::Credentials now = posix::ThreadCredentials();
  const bool switch_ids = now.uid == 0 || want.uid != now.uid || want.gid != now.gid;
  const bool new_session = (creation_flags & kCreateNewConsole) != 0;

  Launch launch;
  launch.path = path;
  launch.argv = block.argv.data();
  launch.envp = block.envp.data();
  launch.switch_ids = switch_ids;
  launch.groups = want.groups.data();
  launch.group_count = static_cast<long>(want.groups.size());
  launch.uid = want.uid;
  launch.gid = want.gid;
  launch.new_session = new_session;

  // Two stacks, one mapping; the calling thread blocks every signal until both clones are
  // done, so that no handler of the host runs on them.
  constexpr std::size_t kStack = std::size_t{64} * 1024;
  void* stacks = ::mmap(nullptr, 2 * kStack, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stacks == MAP_FAILED) return SetLastError(ErrorFromErrno(errno)), false;
  launch.launched_stack = static_cast<char*>(stacks) + 2 * kStack;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int saved_errno = errno;
  const pid_t middle = ZIVEDI_CLONE(IntermediateMain, static_cast<char*>(stacks) + kStack,
                                    CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &launch);
  const int middle_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved_errno;
  ::munmap(stacks, 2 * kStack);
  if (middle < 0) return SetLastError(ErrorFromErrno(middle_errno)), false;
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (launch.clone_errno != 0) return SetLastError(ErrorFromErrno(launch.clone_errno)), false;
  const pid_t launched = launch.pid;
  const int pidfd = launch.pidfd;
  if (launch.exec_errno != 0) {
    if (pidfd >= 0) ::close(pidfd);
    SetLastError(ExecErrorCode(launch.exec_errno));
    return false;
  }
  auto object = std::make_shared<posix::ProcessObject>(pidfd, launched);
  info->process = UniqueHandle(posix::InsertHandle(object));
  info->thread = UniqueHandle(posix::InsertHandle(object));
  info->process_id = static_cast<std::uint32_t>(launched);
  info->thread_id = static_cast<std::uint32_t>(launched);
  return true;
}

}  // namespace os

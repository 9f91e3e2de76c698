// The provider side of classic ETW over Unix-domain sockets under the machine root (the paths
// are in etw_channel.h; the session side is trace_session_posix.cpp).
//
// A provider binds a datagram control socket in its GUID's folder and runs a control thread
// that turns the sessions' enable/disable datagrams into callbacks. At registration it first
// reads the sessions' .enable files and makes that callback itself, before the control thread
// starts: a session writes its file before it sends, a provider binds before it reads, so
// every enable reaches every provider, and a later disable always comes after it.
// An enable connects a SOCK_SEQPACKET socket to the session; TraceEvent sends each record as
// one packet on it, never waiting. As on Windows a classic provider has one session at a time,
// the one that enabled it last; a disable from another session does not concern it.
//
// How this differs from Windows:
// - A session's buffers are the kernel's send buffer of each provider connection, of the
//   session's buffer size (the kernel charges its own per-packet overhead to it too), not one
//   pool per session shared by all providers. There is no flush timer: a record can be read
//   as soon as it is written, as in a real-time session. There are no log files.
// - A session lives and dies with its process. When it dies without disabling, its providers
//   get no disable callback; their next TraceEvent fails with 6.
// - The session receives a record exactly as written: nothing stamps TimeStamp, ThreadId or
//   ProcessId into its header. Data behind WNODE_FLAG_USE_MOF_PTR is not gathered: that flag
//   is refused (186), the data must follow the header.
// - A record longer than the session's buffer size less the 48 header bytes is refused with
//   234 at once; one that does not fit what is free now is lost with 8.
// - When a session takes a provider over, the old session's handle stops working (6).
//   UnregisterTraceGuids also ends the registration's session handle.
// - A provider that registers later follows the session whose enable is the latest still
//   standing; Windows would leave it disabled once the session that took it over disabled it.
// - Session names are [A-Za-z0-9._-]{1,64}. Who may control a provider (Windows: the
//   administrators and the performance log users): root and the provider's own account. Its
//   control socket is 0600, every datagram's sender is checked again (its peer credentials),
//   and only enable files owned by root or that account are read. So a session enables only
//   its own account's providers, or, as root, everyone's; a provider writes records only to
//   a session that runs as root or as its own account.
// - The etw folders are shared by every account: a provider whose GUID folder, or a session
//   whose sessions folder, fails the rule of OpenSharedFolder (another account put it there)
//   gets 5; no symlink is followed in them, only regular files are read and nothing read may
//   block, and a session writes its enable file aside as a new file of its own.
// - Ignored control messages are reported on standard output at most once a second, with the
//   count of those in between, and a line that standard output cannot take at once is lost.
// - The callbacks run on a control thread of the registration (on the registering thread
//   during RegisterTraceGuids); their return value is ignored.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/error.h"
#include "os/etw.h"
#include "os_posix/etw_channel.h"
#include "os_posix/machine_root.h"
#include "socket_address.h"

namespace os {
namespace {

using namespace posix::etw;
using posix::SocketAddress;

constexpr std::size_t kHeaderBytes = 48;
constexpr std::uint32_t kWnodeFlagTracedGuid = 0x00020000;
constexpr std::uint32_t kWnodeFlagUseMofPtr = 0x00100000;
constexpr ErrorCode kErrorInvalidFlagNumber = 186;
constexpr std::uint32_t kEnableContextMagic = 0x58435445;  // "ETCX" in memory

// What the control callback's buffer points at (a WNODE_HEADER on Windows).
struct EnableContext {
  std::uint32_t magic;
  std::uint32_t size;
  TraceHandle session;
};

// One registration's connection to one session.
struct SessionLink {
  SessionLink(int f, std::uint8_t l, std::uint32_t max) : fd(f), level(l), max_record(max) {}
  ~SessionLink() { ::close(fd); }
  const int fd;
  std::atomic<std::uint8_t> level;
  const std::uint32_t max_record;
};

struct Registration {
  ~Registration() {
    if (control_fd >= 0) ::close(control_fd);
    if (dir_fd >= 0) ::close(dir_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
  TraceControlCallback callback = nullptr;
  void* context = nullptr;
  Guid guid{};
  std::string root;
  int dir_fd = -1;  // the GUID's folder
  std::string socket_name;
  int control_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};
  // The control thread waits here until RegisterTraceGuids has made its own callbacks.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  // The enabling session, empty when disabled. Only the thread that makes the callbacks
  // touches them: the registering thread, then the control thread, then UnregisterTraceGuids
  // after the join.
  std::string session;
  TraceHandle session_handle = 0;
  std::uint64_t session_since = 0;  // the stamp of the enable that is in force
};

void OpenGate(Registration& reg) {
  {
    std::lock_guard<std::mutex> lock(reg.gate_mutex);
    reg.gate_open = true;
  }
  reg.gate_cv.notify_all();
}

// A readers-writer lock that lets a waiting writer in before new readers. Threads that trace
// hold it shared without a pause between their events; with the default lock, which prefers
// readers, an enable or disable could wait for as long as they kept writing.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  // Never taken twice by one thread: a writer waiting in between would block it for good.
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct State {
  WriterFirstMutex mutex;
  std::unordered_map<TraceHandle, std::shared_ptr<SessionLink>> links;
  std::unordered_map<TraceHandle, std::shared_ptr<Registration>> registrations;
  TraceHandle next_handle = 0x100;  // never reused, so a stale handle never names a new session
  unsigned next_socket = 0;
};

State& GetState() {
  static State* state = new State;  // never destroyed: control threads may outlive main
  return *state;
}

TraceHandle AddLink(std::shared_ptr<SessionLink> link) {
  State& s = GetState();
  std::unique_lock<WriterFirstMutex> lock(s.mutex);
  const TraceHandle h = s.next_handle++;
  s.links.emplace(h, std::move(link));
  return h;
}

std::shared_ptr<SessionLink> FindLink(TraceHandle h) {
  State& s = GetState();
  std::shared_lock<WriterFirstMutex> lock(s.mutex);
  auto it = s.links.find(h);
  return it == s.links.end() ? nullptr : it->second;
}

void RemoveLink(TraceHandle h) {
  std::shared_ptr<SessionLink> doomed;  // closed outside the lock
  State& s = GetState();
  std::unique_lock<WriterFirstMutex> lock(s.mutex);
  auto it = s.links.find(h);
  if (it == s.links.end()) return;
  doomed = std::move(it->second);
  s.links.erase(it);
}

bool LinkAlive(const SessionLink& link) {
  pollfd p{link.fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool TrustedAccount(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A connection to the session's socket, or -1 when it is not there (a stale .enable file, a
// session that stopped meanwhile) or runs as another account than root or ours.
int ConnectSession(const std::string& root, const std::string& name, std::uint32_t buffer_bytes) {
  ErrorCode rc = kErrorSuccess;
  const int dir = posix::OpenSharedFolder(root, kSessionsFolder, 0, false, &rc);
  if (dir < 0) return -1;
  const int file = posix::OpenSocketFile(dir, SessionSocketName(name).c_str());
  ::close(dir);
  if (file < 0) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    // The kernel doubles the value for its own bookkeeping.
    int sndbuf = static_cast<int>(buffer_bytes / 2);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    SocketAddress address(file, {});
    ucred peer{};
    socklen_t size = sizeof peer;
    if (!address.ok() || ::connect(fd, address.get(), address.size()) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        !TrustedAccount(peer.uid)) {
      ::close(fd);
      fd = -1;
    }
  }
  ::close(file);
  return fd;
}

void Callback(Registration& reg, std::uint32_t request, TraceHandle session) {
  EnableContext context{kEnableContextMagic, sizeof(EnableContext), session};
  std::uint32_t size = sizeof context;
  reg.callback(request, reg.context, &size, &context);
  context.magic = 0;  // good only during the call
}

// A classic provider has one session at a time: the one that enabled it last. False when the
// session cannot be reached.
bool Enable(Registration& reg, const std::string& name, std::uint8_t level, std::uint64_t since,
            std::uint32_t buffer_bytes) {
  if (reg.session == name) {
    std::shared_ptr<SessionLink> link = FindLink(reg.session_handle);
    if (link && LinkAlive(*link)) {
      // The session's file and its message both carry one enable: it is made once.
      if (since == reg.session_since) return true;
      reg.session_since = since;
      link->level = level;
      Callback(reg, kWmiEnableEvents, reg.session_handle);
      return true;
    }
    // Otherwise the session of that name went away and a new one took its name.
  }
  const int fd = ConnectSession(reg.root, name, buffer_bytes);
  if (fd < 0) return false;
  const TraceHandle old = std::exchange(
      reg.session_handle,
      AddLink(std::make_shared<SessionLink>(fd, level, buffer_bytes - kHeaderBytes)));
  reg.session = name;
  reg.session_since = since;
  Callback(reg, kWmiEnableEvents, reg.session_handle);
  // Only now: until the callback the provider may still be writing with the old handle.
  if (old != 0) RemoveLink(old);
  return true;
}

// From a session that is not the provider's (any more), a disable is no news to it.
void Disable(Registration& reg, const std::string& name) {
  if (reg.session != name) return;
  const TraceHandle h = reg.session_handle;
  Callback(reg, kWmiDisableEvents, h);
  RemoveLink(h);
  if (reg.session_handle == h) {  // else the callback unregistered
    reg.session.clear();
    reg.session_handle = 0;
    reg.session_since = 0;
  }
}

// One line on standard output, in one write (lines of several threads do not mix), never
// waiting: nobody may be reading the host's output. A line it cannot take now is lost.
void WriteOutNow(const std::string& line) {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return;
  [[maybe_unused]] ssize_t n = 0;
  if (S_ISREG(st.st_mode)) {
    n = ::write(STDOUT_FILENO, line.data(), line.size());
  } else if (S_ISSOCK(st.st_mode)) {
    n = ::send(STDOUT_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else if (S_ISFIFO(st.st_mode)) {
    // A non-blocking description of our own: the host's stays as it is.
    const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      n = ::write(fd, line.data(), line.size());  // shorter than PIPE_BUF: all or nothing
      ::close(fd);
    }
  } else {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
      n = ::write(STDOUT_FILENO, line.data(), line.size());
    }
  }
}

void Ignore(const Registration& reg, const std::string& why) {
  unsigned long long since_last = 0;
  if (!ReportIgnoredNow(&since_last)) return;
  std::string line = "etw: provider " + GuidText(reg.guid) + " ignored a control message: " + why;
  if (since_last != 0) {
    line += " (and " + std::to_string(since_last) + " more since the last report)";
  }
  line += "\n";
  WriteOutNow(line);
}

void HandleControl(Registration& reg, const unsigned char* bytes, std::size_t size) {
  if (size != sizeof(ControlMessage)) {
    Ignore(reg, std::to_string(size) + " bytes, expected " +
                    std::to_string(sizeof(ControlMessage)));
    return;
  }
  ControlMessage m;
  std::memcpy(&m, bytes, sizeof m);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(m.magic));
  std::string name;
  if (m.magic != kControlMagic) return Ignore(reg, std::string("magic ") + hex);
  if (m.version != kControlVersion) return Ignore(reg, "version " + std::to_string(m.version));
  if (m.request != kWmiEnableEvents && m.request != kWmiDisableEvents) {
    return Ignore(reg, "request " + std::to_string(m.request));
  }
  if (!(m.guid == reg.guid)) return Ignore(reg, "it is for " + GuidText(m.guid));
  if (!SessionNameOf(m, &name)) return Ignore(reg, "the session name is not valid");
  if (m.request == kWmiDisableEvents) return Disable(reg, name);
  if (m.level > 255) return Ignore(reg, "level " + std::to_string(m.level));
  if (m.buffer_bytes < kMinBufferBytes || m.buffer_bytes > kMaxBufferBytes) {
    return Ignore(reg, "buffer size " + std::to_string(m.buffer_bytes));
  }
  Enable(reg, name, static_cast<std::uint8_t>(m.level), m.since, m.buffer_bytes);
}

// An enable file as a provider may trust it: a regular file of root or our own account, of
// bounded size. Nothing here waits (a FIFO is opened non-blocking and refused).
bool ReadEnableFile(int dir_fd, const std::string& name, std::string* text) {
  const int fd = ::openat(dir_fd, name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TrustedAccount(st.st_uid) &&
            st.st_size >= 0 && static_cast<std::size_t>(st.st_size) <= kMaxEnableFileBytes;
  if (ok) {
    text->resize(kMaxEnableFileBytes + 1);
    std::size_t done = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      done += static_cast<std::size_t>(n);
      if (done == text->size()) break;
    }
    text->resize(done);
    ok = ok && done <= kMaxEnableFileBytes;
  }
  ::close(fd);
  return ok;
}

// The enables of the sessions that are already running, made on the registering thread.
void EnableFromSessionFiles(Registration& reg) {
  ErrorCode rc = kErrorSuccess;
  const int dir = posix::OpenSharedFolder(reg.root, kSessionsFolder, 0, false, &rc);
  if (dir < 0) return;
  static constexpr std::string_view kSuffix = ".enable";
  std::vector<std::string> files, names;
  posix::ListFolder(dir, kSuffix, &files);
  for (std::string& file : files) {
    file.resize(file.size() - kSuffix.size());
    if (ValidSessionName(file)) names.push_back(std::move(file));
  }
  std::sort(names.begin(), names.end());
  struct Candidate {
    std::string name;
    EnableEntry entry;
    std::uint32_t buffer_bytes;
  };
  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    std::string text;
    std::uint32_t buffer_bytes = 0;
    std::vector<EnableEntry> entries;
    if (!ReadEnableFile(dir, SessionEnableName(name), &text) ||
        !ParseEnableFile(text, &buffer_bytes, &entries)) {
      continue;
    }
    for (const EnableEntry& entry : entries) {
      if (entry.guid == reg.guid) candidates.push_back({name, entry, buffer_bytes});
    }
  }
  ::close(dir);
  // The latest enable of a session that is still there (a session that died leaves its file).
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.entry.since > b.entry.since;
                   });
  for (const Candidate& c : candidates) {
    if (Enable(reg, c.name, c.entry.level, c.entry.since, c.buffer_bytes)) return;
  }
}

void ControlLoop(Registration& reg) {
  unsigned char buffer[sizeof(ControlMessage) + 1];
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
  for (;;) {
    pollfd p[2] = {{reg.control_fd, POLLIN, 0}, {reg.wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (reg.stopping) return;
    if (!(p[0].revents & POLLIN)) continue;
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n =
        ::recvmsg(reg.control_fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0 || reg.stopping) continue;
    // The kernel vouches for the sender (SO_PASSCRED); descriptors someone sent along go.
    std::optional<ucred> sender;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
      }
    }
    if (!sender) {
      Ignore(reg, "its sender is not known");
    } else if (!TrustedAccount(sender->uid)) {
      Ignore(reg, "it came from uid " + std::to_string(sender->uid));
    } else {
      HandleControl(reg, buffer, static_cast<std::size_t>(n));
    }
  }
}

// The control thread takes no signals, so that a host's sigwait keeps getting all of them.
std::thread StartControlThread(std::shared_ptr<Registration> reg) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread t;
  try {
    t = std::thread([reg] {
      {
        std::unique_lock<std::mutex> lock(reg->gate_mutex);
        reg->gate_cv.wait(lock, [&] { return reg->gate_open; });
      }
      ControlLoop(*reg);
    });
  } catch (...) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

ErrorCode ErrorFromSend(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM: return kErrorNotEnoughMemory;
    case EMSGSIZE: return kErrorMoreData;
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case EPIPE:
    case EBADF: return kErrorInvalidHandle;
    default: return ErrorFromErrno(err);
  }
}

}  // namespace

std::uint32_t RegisterTraceGuids(TraceControlCallback callback, void* context,
                                 const Guid& control_guid, const Guid& /*event_class_guid*/,
                                 TraceHandle* registration) {
  if (!callback || !registration) return kErrorInvalidParameter;
  auto reg = std::make_shared<Registration>();
  reg->callback = callback;
  reg->context = context;
  reg->guid = control_guid;
  reg->root = posix::MachineRoot();
  // Providers and sessions of every user meet in the etw folders (sticky, like /tmp).
  ErrorCode rc = kErrorSuccess;
  reg->dir_fd = posix::OpenSharedFolder(reg->root, ProviderFolder(control_guid), 01777, true, &rc);
  if (reg->dir_fd < 0) return rc;

  unsigned n;
  {
    State& s = GetState();
    std::unique_lock<WriterFirstMutex> lock(s.mutex);
    n = s.next_socket++;
  }
  reg->socket_name = std::to_string(::getpid()) + "." + std::to_string(n) + ".sock";
  for (int attempt = 0;; ++attempt) {
    // A socket that failed to get its name may be bound already: each try takes a new one.
    reg->control_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (reg->control_fd < 0) return ErrorFromErrno(errno);
    const int on = 1;
    if (::setsockopt(reg->control_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      return ErrorFromErrno(errno);
    }
    // Only root and our own account may send to it.
    const int err = posix::BindSocketFile(reg->control_fd, reg->dir_fd, reg->socket_name.c_str(),
                                          0600);
    if (err == 0) break;
    ::close(reg->control_fd);
    reg->control_fd = -1;
    if (err != EEXIST || attempt == 1) return ErrorFromErrno(err);
    // Left by an ended process that had our pid.
    ::unlinkat(reg->dir_fd, reg->socket_name.c_str(), 0);
  }
  if (::pipe2(reg->wake, O_CLOEXEC) != 0) {
    rc = ErrorFromErrno(errno);
    ::unlinkat(reg->dir_fd, reg->socket_name.c_str(), 0);
    return rc;
  }

  reg->thread = StartControlThread(reg);
  if (!reg->thread.joinable()) {
    ::unlinkat(reg->dir_fd, reg->socket_name.c_str(), 0);
    return kErrorNotEnoughMemory;
  }
  TraceHandle h;
  {
    State& s = GetState();
    std::unique_lock<WriterFirstMutex> lock(s.mutex);
    h = s.next_handle++;
    s.registrations.emplace(h, reg);
  }
  *registration = h;
  EnableFromSessionFiles(*reg);
  OpenGate(*reg);
  return kErrorSuccess;
}

std::uint32_t UnregisterTraceGuids(TraceHandle registration) {
  std::shared_ptr<Registration> reg;
  {
    State& s = GetState();
    std::unique_lock<WriterFirstMutex> lock(s.mutex);
    auto it = s.registrations.find(registration);
    if (it == s.registrations.end()) return kErrorInvalidHandle;
    reg = std::move(it->second);
    s.registrations.erase(it);
  }
  reg->stopping = true;
  [[maybe_unused]] ssize_t n = ::write(reg->wake[1], "x", 1);
  OpenGate(*reg);
  // From inside a callback the control thread cannot wait for itself; it ends after it.
  if (reg->thread.get_id() == std::this_thread::get_id()) {
    reg->thread.detach();
  } else {
    reg->thread.join();
  }
  ::unlinkat(reg->dir_fd, reg->socket_name.c_str(), 0);
  RemoveLink(reg->session_handle);
  reg->session.clear();
  reg->session_handle = 0;
  return kErrorSuccess;
}

TraceHandle GetTraceLoggerHandle(void* buffer) {
  EnableContext context{};
  if (buffer) std::memcpy(&context, buffer, sizeof context);
  if (context.magic != kEnableContextMagic || context.size != sizeof context) {
    SetLastError(kErrorInvalidHandle);
    return kInvalidTraceHandle;
  }
  return context.session;
}

std::uint8_t GetTraceEnableLevel(TraceHandle session) {
  std::shared_ptr<SessionLink> link = FindLink(session);
  if (!link) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  SetLastError(kErrorSuccess);
  return link->level;
}

std::uint32_t TraceEvent(TraceHandle session, void* record) {
  if (!record) return kErrorInvalidParameter;
  const auto* bytes = static_cast<const unsigned char*>(record);
  const std::size_t size = bytes[0] | bytes[1] << 8;
  if (size < kHeaderBytes) return kErrorInvalidParameter;
  const std::uint32_t flags = bytes[44] | bytes[45] << 8 | bytes[46] << 16 |
                              static_cast<std::uint32_t>(bytes[47]) << 24;
  if (!(flags & kWnodeFlagTracedGuid) || (flags & kWnodeFlagUseMofPtr)) {
    return kErrorInvalidFlagNumber;
  }
  State& s = GetState();
  std::shared_lock<WriterFirstMutex> lock(s.mutex);
  auto it = s.links.find(session);
  if (it == s.links.end()) return kErrorInvalidHandle;
  if (size > it->second->max_record) return kErrorMoreData;
  if (::send(it->second->fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    return ErrorFromSend(errno);
  }
  return kErrorSuccess;
}

}  // namespace os

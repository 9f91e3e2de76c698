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
// - Session names are [A-Za-z0-9._-]{1,64}. Anyone who may write under the root may start a
//   session (Windows: administrators and performance log users); the sockets are
//   world-writable, so the provider checks every control message.
// - The callbacks run on a control thread of the registration (on the registering thread
//   during RegisterTraceGuids); their return value is ignored.
#include <dirent.h>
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "etw_channel.h"
#include "machine_root.h"
#include "os/error.h"
#include "os/etw.h"

namespace os {
namespace {

using namespace posix::etw;
using posix::SocketAddress;

constexpr std::size_t kHeaderBytes = 48;
constexpr std::uint32_t kWnodeFlagTracedGuid = 0x00020000;
constexpr std::uint32_t kWnodeFlagUseMofPtr = 0x00100000;
constexpr ErrorCode kErrorInvalidFlagNumber = 186;
constexpr std::uint32_t kEnableContextMagic = 0x58435445;  // "ETCX" in memory
constexpr std::size_t kMaxEnableFileBytes = 1 << 20;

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
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
  TraceControlCallback callback = nullptr;
  void* context = nullptr;
  Guid guid{};
  std::string root;
  std::string socket_path;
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

struct State {
  std::shared_mutex mutex;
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
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  const TraceHandle h = s.next_handle++;
  s.links.emplace(h, std::move(link));
  return h;
}

std::shared_ptr<SessionLink> FindLink(TraceHandle h) {
  State& s = GetState();
  std::shared_lock<std::shared_mutex> lock(s.mutex);
  auto it = s.links.find(h);
  return it == s.links.end() ? nullptr : it->second;
}

void RemoveLink(TraceHandle h) {
  std::shared_ptr<SessionLink> doomed;  // closed outside the lock
  State& s = GetState();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  auto it = s.links.find(h);
  if (it == s.links.end()) return;
  doomed = std::move(it->second);
  s.links.erase(it);
}

bool LinkAlive(const SessionLink& link) {
  pollfd p{link.fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// A connection to the session's socket, or -1 when it is not there (a stale .enable file, a
// session that stopped meanwhile).
int ConnectSession(const std::string& root, const std::string& name, std::uint32_t buffer_bytes) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The kernel doubles the value for its own bookkeeping.
  int sndbuf = static_cast<int>(buffer_bytes / 2);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  SocketAddress address(SessionSocketPath(root, name));
  if (!address.ok() || ::connect(fd, address.get(), address.size()) != 0) {
    ::close(fd);
    return -1;
  }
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

void Ignore(const Registration& reg, const std::string& why) {
  const std::string line =
      "etw: provider " + GuidText(reg.guid) + " ignored a control message: " + why + "\n";
  // One write, so that lines of several threads do not mix.
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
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

bool ReadSmallFile(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  text->resize(kMaxEnableFileBytes + 1);
  const std::size_t n = std::fread(text->data(), 1, text->size(), f);
  std::fclose(f);
  text->resize(n);
  return n <= kMaxEnableFileBytes;
}

// The enables of the sessions that are already running, made on the registering thread.
void EnableFromSessionFiles(Registration& reg) {
  const std::string dir = SessionsDir(reg.root);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  static constexpr std::string_view kSuffix = ".enable";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view file(e->d_name);
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) continue;
    std::string_view name = file.substr(0, file.size() - kSuffix.size());
    if (ValidSessionName(name)) names.emplace_back(name);
  }
  ::closedir(d);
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
    if (!ReadSmallFile(SessionEnablePath(reg.root, name), &text) ||
        !ParseEnableFile(text, &buffer_bytes, &entries)) {
      continue;
    }
    for (const EnableEntry& entry : entries) {
      if (entry.guid == reg.guid) candidates.push_back({name, entry, buffer_bytes});
    }
  }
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
  for (;;) {
    pollfd p[2] = {{reg.control_fd, POLLIN, 0}, {reg.wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (reg.stopping) return;
    if (!(p[0].revents & POLLIN)) continue;
    const ssize_t n = ::recv(reg.control_fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 || reg.stopping) continue;
    HandleControl(reg, buffer, static_cast<std::size_t>(n));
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
  const std::string dir = ProviderDir(reg->root, control_guid);
  // Providers and sessions of every user meet in the etw folders (sticky, like /tmp).
  ErrorCode rc = posix::CreateDirectories(reg->root);
  if (rc == kErrorSuccess) rc = posix::CreateDirectories(dir, 01777);
  if (rc != kErrorSuccess) return rc;

  reg->control_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (reg->control_fd < 0) return ErrorFromErrno(errno);
  unsigned n;
  {
    State& s = GetState();
    std::unique_lock<std::shared_mutex> lock(s.mutex);
    n = s.next_socket++;
  }
  reg->socket_path = dir + "/" + std::to_string(::getpid()) + "." + std::to_string(n) + ".sock";
  {
    SocketAddress address(reg->socket_path);
    if (!address.ok()) return ErrorFromErrno(errno);
    int r = ::bind(reg->control_fd, address.get(), address.size());
    if (r != 0 && errno == EADDRINUSE) {
      // Left by an ended process that had our pid.
      ::unlink(reg->socket_path.c_str());
      r = ::bind(reg->control_fd, address.get(), address.size());
    }
    if (r != 0) return ErrorFromErrno(errno);
  }
  ::chmod(reg->socket_path.c_str(), 0666);
  if (::pipe2(reg->wake, O_CLOEXEC) != 0) {
    rc = ErrorFromErrno(errno);
    ::unlink(reg->socket_path.c_str());
    return rc;
  }

  reg->thread = StartControlThread(reg);
  if (!reg->thread.joinable()) {
    ::unlink(reg->socket_path.c_str());
    return kErrorNotEnoughMemory;
  }
  TraceHandle h;
  {
    State& s = GetState();
    std::unique_lock<std::shared_mutex> lock(s.mutex);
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
    std::unique_lock<std::shared_mutex> lock(s.mutex);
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
  ::unlink(reg->socket_path.c_str());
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
  std::shared_lock<std::shared_mutex> lock(s.mutex);
  auto it = s.links.find(session);
  if (it == s.links.end()) return kErrorInvalidHandle;
  if (size > it->second->max_record) return kErrorMoreData;
  if (::send(it->second->fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    return ErrorFromSend(errno);
  }
  return kErrorSuccess;
}

}  // namespace os

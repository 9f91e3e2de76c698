// Named pipes over Unix-domain stream sockets, under the machine root:
//   <root>/pipes/                        sticky, like /tmp: every account's servers meet here
//   <root>/pipes/<NAME>/                 one folder per pipe name, made by its first server
//   <root>/pipes/<NAME>/lock             each live server instance holds a read lock on it
//   <root>/pipes/<NAME>/<pid>-<n>.sock   one listening socket per server instance
// <NAME> is the pipe name with ASCII letters in upper case and every character other than
// [A-Z0-9_{}-] escaped (%XX, %uXXXX), so that a name never reaches outside its folder.
//
// An instance listens from CreateNamedPipe until it is closed. One acceptor thread per process
// takes every connection and answers the client's one-byte request (connect, or probe for
// WaitNamedPipe) with a verdict: accepted (the instance is now this client's), free, or busy.
// So a client may come before ConnectNamedPipe (which then reports 535), and a name whose
// instances are all taken answers 231 instead of leaving the client in a listen backlog.
// A client that has not said what it wants within the time a client waits for its verdict
// is dropped, and so is the oldest such client when the process runs out of descriptors.
//
// Other accounts share the pipes folder, so a server uses a name's folder only when it belongs
// to root or to its own account and no other account may write to it (else 5, as for a taken
// name); no symlink is followed there, and socket files get their mode before their name
// (socket_address.h).
//
// Differences from Windows:
// - Names compare case-insensitively in ASCII only; a name whose folder name would be longer
//   than 255 bytes is refused with 123.
// - Byte streams only: message type and read mode, PIPE_NOWAIT and overlapped I/O are refused
//   with 87. Buffer sizes are ignored (the kernel's socket buffers apply); a writer blocks once
//   they are full, as on Windows.
// - WaitNamedPipe polls the instances (at least every 10 ms) instead of being woken; a time-out
//   of 0 waits 50 ms, since the server's default time-out is not known to the client.
// - A client whose server disconnected it gets 109 on its next read and 232 on its next write,
//   as for a closed server (Windows: 233 for both).
// - Access: kDefault lets every account connect (a socket has no read-only open). With
//   kServiceAccounts the socket is 0600 in a 0700 folder owned by this account, which only the
//   owner and root reach (root stands for both the system account and the Administrators). There is no impersonation, so the client's security flags are moot.
// - A name's folder stays after its last instance closed and belongs to the account that made
//   it: another account cannot serve that name later.
// - max_instances counts the instance sockets in the folder, without a lock across processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel_object.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "os/thread.h"
#include "os_posix/fold_case.h"
#include "os_posix/machine_root.h"
#include "pipe_namespace.h"
#include "socket_address.h"

namespace os {
namespace {

constexpr char kRequestConnect = 'C';
constexpr char kRequestProbe = 'W';
constexpr char kVerdictAccepted = 'A';
constexpr char kVerdictFree = 'F';
constexpr char kVerdictBusy = 'B';

// A server that does not answer within this time (stopped, overloaded) counts as busy.
constexpr int kVerdictWaitMs = 2000;
constexpr std::size_t kReadBufferBytes = std::size_t{32} * 1024;
constexpr std::size_t kMaxUnansweredClients = 4096;
// How long a listener rests when the process has no descriptor left for its next client.
constexpr int kDescriptorRetryMs = 50;
constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;
constexpr std::uint32_t kDefaultWaitMs = 50;
// How often a client lists a name's instances again while those it found end under it.
constexpr int kMaxListings = 16;

// --- names --------------------------------------------------------------------------------

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

bool HasPipePrefix(std::u16string_view path) {
  return path.size() >= kPipePrefix.size() &&
         posix::EqualNoCase(path.substr(0, kPipePrefix.size()), kPipePrefix);
}

// The folder name of a pipe name, or false (last error 123) for a name that cannot be one.
bool FolderName(std::u16string_view path, std::string* folder) {
  if (!HasPipePrefix(path) || path.size() == kPipePrefix.size()) {
    SetLastError(kErrorInvalidName);
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  folder->clear();
  for (char16_t c : path.substr(kPipePrefix.size())) {
    c = UpperAscii(c);
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' ||
        c == u'{' || c == u'}') {
      folder->push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      folder->append({'%', kHex[c >> 4], kHex[c & 15]});
    } else {
      folder->append({'%', 'u', kHex[c >> 12], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                      kHex[c & 15]});
    }
  }
  if (folder->size() > 255) {
    SetLastError(kErrorInvalidName);
    return false;
  }
  return true;
}

constexpr char kPipesFolder[] = "pipes";

// The instance sockets' names in a name's folder; false with errno when it cannot be read.
bool ListSockets(int dir_fd, std::vector<std::string>* names) {
  return posix::ListFolder(dir_fd, ".sock", names);
}

// --- the byte stream between the two ends ---------------------------------------------------

// A read from a pipe whose peer is gone gives 109, a write 232, as on Windows.
ErrorCode StreamError(int err, bool writing) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
    return writing ? kErrorNoData : kErrorBrokenPipe;
  }
  return ErrorFromErrno(err);
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Wakes a blocked reader or writer; both then fail.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  bool PeerGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // What has arrived, up to `count`; small reads are served from a buffer of this end, so a
  // reader taking a few hundred bytes at a time costs one system call per buffer, not per read.
  bool Read(void* out, std::uint32_t count, std::uint32_t* read) {
    std::lock_guard<std::mutex> lock(read_mutex_);
    if (begin_ == end_) {
      if (count >= kReadBufferBytes) return Receive(out, count, read);
      if (!buffer_) buffer_ = std::make_unique<char[]>(kReadBufferBytes);
      std::uint32_t n = 0;
      if (!Receive(buffer_.get(), kReadBufferBytes, &n)) return false;
      begin_ = 0;
      end_ = n;
    }
    const std::size_t n = std::min<std::size_t>(count, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    *read = static_cast<std::uint32_t>(n);
    return true;
  }

  bool Write(const void* data, std::uint32_t count, std::uint32_t* written) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const char* p = static_cast<const char*>(data);
    std::uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::send(fd_, p + done, count - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        *written = done;
        SetLastError(StreamError(errno, true));
        return false;
      }
      done += static_cast<std::uint32_t>(n);
    }
    *written = done;
    return true;
  }

 private:
  bool Receive(void* out, std::size_t count, std::uint32_t* read) {
    for (;;) {
      ssize_t n = ::recv(fd_, out, count, 0);
      if (n > 0) {
        *read = static_cast<std::uint32_t>(n);
        return true;
      }
      if (n == 0) {
        SetLastError(kErrorBrokenPipe);
        return false;
      }
      if (errno != EINTR) {
        SetLastError(StreamError(errno, false));
        return false;
      }
    }
  }

  const int fd_;
  std::mutex read_mutex_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::mutex write_mutex_;
};

bool SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool HasReadAccess(std::uint32_t access) {
  return (access & (kGenericRead | 0x10000000u /* GENERIC_ALL */ | 0x1u /* FILE_READ_DATA */)) != 0;
}
bool HasWriteAccess(std::uint32_t access) {
  return (access & (kGenericWrite | 0x10000000u | 0x2u /* FILE_WRITE_DATA */)) != 0;
}

// --- server instances -----------------------------------------------------------------------

enum class InstanceState { kListening, kConnected, kDisconnected };

struct PipeInstance : posix::IoObject {
  ~PipeInstance() override;
  // The server closed it: the acceptor, which may hold it a moment longer, must neither keep
  // its name listed nor leave its client connected meanwhile.
  void HandleClosed() override;

  bool Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
    if (!(open_mode & kPipeAccessInbound)) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    auto c = Current();
    return c && c->Read(buffer, count, read);
  }

  bool Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    if (!(open_mode & kPipeAccessOutbound)) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    auto c = Current();
    return c && c->Write(buffer, count, written);
  }

  std::shared_ptr<Connection> Current() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connection) {
      SetLastError(state == InstanceState::kListening ? kErrorPipeListening
                                                      : kErrorPipeNotConnected);
    }
    return connection;
  }

  std::uint32_t open_mode = 0;
  int dir_fd = -1;  // the name's folder
  std::string socket_name;
  int listen_fd = -1;
  int lock_fd = -1;

  std::mutex mutex;
  std::condition_variable changed;
  InstanceState state = InstanceState::kListening;
  bool closed = false;
  std::shared_ptr<Connection> connection;
};

// Answers every client of this process's instances. Never blocks: listeners and unanswered
// clients are non-blocking and a verdict is one byte into an empty socket.
class Acceptor {
 public:
  static Acceptor& Get() {
    static Acceptor* acceptor = new Acceptor;  // its thread runs for the life of the process
    return *acceptor;
  }

  ErrorCode Add(const std::shared_ptr<PipeInstance>& instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoll_fd_ < 0) return kErrorNotEnoughMemory;
    const std::uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, instance->listen_fd, &ev) != 0) {
      return ErrorFromErrno(errno);
    }
    entries_.emplace(id, Entry{instance->listen_fd, true, instance.get(), instance, {}});
    return kErrorSuccess;
  }

  // Forgets the instance's listener and its unanswered clients, closing them.
  void Remove(const PipeInstance* instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == instance) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        ::close(it->second.fd);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    int fd;
    bool listener;
    const PipeInstance* owner;
    std::weak_ptr<PipeInstance> instance;
    Clock::time_point due;  // an unanswered client's end; a paused listener's resumption
  };

  Acceptor() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events, 32, WaitMs());
      // Instances that end while we hold them are destroyed after the lock is given up: their
      // destructor comes back here through Remove.
      std::vector<std::shared_ptr<PipeInstance>> held;
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < n; ++i) {
        auto it = entries_.find(events[i].data.u64);
        if (it == entries_.end()) continue;  // removed after the event was queued
        if (it->second.listener) {
          AcceptAll(it->first, &held);
        } else {
          Entry e = it->second;
          Forget(it);
          char request = 0;
          ssize_t got = ::recv(e.fd, &request, 1, MSG_DONTWAIT);
          if (got == 1) {
            Answer(e.fd, request, e.instance, &held);
          } else {
            ::close(e.fd);
          }
        }
      }
      Expire();
    }
  }

  // Until the next unanswered client is due or a paused listener resumes; -1 for neither.
  int WaitMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> next;
    while (!unanswered_.empty() && !entries_.count(unanswered_.front())) unanswered_.pop_front();
    if (!unanswered_.empty()) next = entries_.at(unanswered_.front()).due;
    for (std::uint64_t id : paused_) {
      auto it = entries_.find(id);
      if (it != entries_.end() && (!next || it->second.due < *next)) next = it->second.due;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
  }

  // Drops the clients that have said nothing in time and resumes paused listeners.
  void Expire() {
    const Clock::time_point now = Clock::now();
    while (!unanswered_.empty()) {
      auto it = entries_.find(unanswered_.front());
      if (it != entries_.end() && it->second.due > now) break;
      unanswered_.pop_front();
      if (it != entries_.end()) Close(it);
    }
    for (auto p = paused_.begin(); p != paused_.end();) {
      auto it = entries_.find(*p);
      if (it != entries_.end() && it->second.due > now) {
        ++p;
        continue;
      }
      if (it != entries_.end()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = it->first;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, it->second.fd, &ev);
      }
      p = paused_.erase(p);
    }
  }

  void Forget(std::unordered_map<std::uint64_t, Entry>::iterator it) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }
  void Close(std::unordered_map<std::uint64_t, Entry>::iterator it) {
    const int fd = it->second.fd;
    Forget(it);
    ::close(fd);
  }

  // Out of descriptors: the oldest unanswered client makes room, having had the longest
  // chance to speak. False when there is none.
  bool DropOldestUnanswered() {
    while (!unanswered_.empty()) {
      auto it = entries_.find(unanswered_.front());
      unanswered_.pop_front();
      if (it != entries_.end()) {
        Close(it);
        return true;
      }
    }
    return false;
  }

  void AcceptAll(std::uint64_t listener_id, std::vector<std::shared_ptr<PipeInstance>>* held) {
    const Entry listener = entries_.at(listener_id);
    for (;;) {
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          if (DropOldestUnanswered()) continue;
          // The descriptors are held elsewhere: the clients wait in the backlog meanwhile.
          Pause(listener_id);
        }
        return;
      }
      char request = 0;
      ssize_t got = ::recv(fd, &request, 1, MSG_DONTWAIT);
      if (got == 1) {
        Answer(fd, request, listener.instance, held);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          entries_.size() < kMaxUnansweredClients) {
        // The request is still on its way.
        const std::uint64_t id = next_id_++;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
          entries_.emplace(id, Entry{fd, false, listener.owner, listener.instance,
                                     Clock::now() + std::chrono::milliseconds(kVerdictWaitMs)});
          unanswered_.push_back(id);
          continue;
        }
      }
      ::close(fd);
    }
  }

  void Pause(std::uint64_t listener_id) {
    auto it = entries_.find(listener_id);
    epoll_event ev{};
    ev.data.u64 = listener_id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, it->second.fd, &ev);
    it->second.due = Clock::now() + std::chrono::milliseconds(kDescriptorRetryMs);
    paused_.push_back(listener_id);
  }

  static void Answer(int fd, char request, const std::weak_ptr<PipeInstance>& weak,
                     std::vector<std::shared_ptr<PipeInstance>>* held) {
    char verdict = kVerdictBusy;
    if (auto instance = weak.lock()) {
      held->push_back(instance);
      std::lock_guard<std::mutex> lock(instance->mutex);
      const bool free = instance->state == InstanceState::kListening && !instance->closed;
      if (request == kRequestConnect && free) {
        if (::send(fd, &kVerdictAccepted, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 &&
            SetBlocking(fd)) {
          instance->connection = std::make_shared<Connection>(fd);
          instance->state = InstanceState::kConnected;
          instance->changed.notify_all();
        } else {
          ::close(fd);  // the client left already; the instance stays free
        }
        return;
      }
      if (request == kRequestProbe && free) verdict = kVerdictFree;
    }
    ::send(fd, &verdict, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
  }

  std::mutex mutex_;
  int epoll_fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::deque<std::uint64_t> unanswered_;  // oldest first; ids whose entry is gone are skipped
  std::vector<std::uint64_t> paused_;
};

void PipeInstance::HandleClosed() {
  if (listen_fd >= 0) Acceptor::Get().Remove(this);  // closes listen_fd
  listen_fd = -1;
  if (!socket_name.empty()) ::unlinkat(dir_fd, socket_name.c_str(), 0);
  socket_name.clear();
  std::shared_ptr<Connection> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    dropped = connection;
  }
  changed.notify_all();  // a ConnectNamedPipe of another thread fails now
  if (dropped) dropped->Shutdown();
}

PipeInstance::~PipeInstance() {
  if (listen_fd >= 0) Acceptor::Get().Remove(this);  // closes listen_fd
  if (!socket_name.empty()) ::unlinkat(dir_fd, socket_name.c_str(), 0);
  if (connection) connection->Shutdown();
  if (lock_fd >= 0) ::close(lock_fd);  // the name's lock goes last: the socket is gone by now
  if (dir_fd >= 0) ::close(dir_fd);
}

bool LockName(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A server holds the write lock only while it clears stale sockets; one that holds it longer
// (stopped, hung) keeps the name from us for no more than this.
bool LockNameWithin(int fd, short type, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::uint32_t pause_ms = 1;
  while (!LockName(fd, type)) {
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    Sleep(pause_ms);
    pause_ms = std::min<std::uint32_t>(pause_ms * 2, 10);
  }
  return true;
}

// Opens (making it when missing) the name's folder in the pipes folder, and takes the name's
// lock for a new instance: read-locked while it lives, so that a server that finds the lock
// free knows every socket there is stale.
ErrorCode JoinName(int pipes_fd, const std::string& folder, bool first_instance,
                   PipeSecurity security, int* dir_fd, int* lock_fd) {
  const bool restricted = security == PipeSecurity::kServiceAccounts;
  const mode_t dir_mode = restricted ? 0700 : 0755;
  const bool made = ::mkdirat(pipes_fd, folder.c_str(), dir_mode) == 0;
  if (!made && errno != EEXIST) return ErrorFromErrno(errno);
  const int dir = ::openat(pipes_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                         O_CLOEXEC);
  if (dir < 0) return errno == ELOOP || errno == ENOTDIR ? kErrorAccessDenied : ErrorFromErrno(errno);
  struct stat st;
  if (made && ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(dir, dir_mode);
  // Whoever else may write to the folder could swap or replace our sockets there, or hold
  // its lock.
  const bool ours = ::fstat(dir, &st) == 0 && (st.st_mode & 022) == 0 &&
                    (restricted ? st.st_uid == ::geteuid()
                                : st.st_uid == 0 || st.st_uid == ::geteuid());
  const int fd = ours ? ::openat(dir, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                                                  O_CLOEXEC, 0600)
                      : -1;
  ErrorCode rc = ours ? kErrorSuccess : kErrorAccessDenied;
  if (ours && fd < 0) rc = errno == ELOOP ? kErrorAccessDenied : ErrorFromErrno(errno);
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) rc = kErrorAccessDenied;
  if (rc == kErrorSuccess && LockName(fd, F_WRLCK)) {
    // Nobody serves the name: what sockets are left belong to servers that died.
    std::vector<std::string> stale;
    ListSockets(dir, &stale);
    for (const std::string& name : stale) ::unlinkat(dir, name.c_str(), 0);
    LockName(fd, F_RDLCK);  // replaces the write lock in one step
  } else if (rc == kErrorSuccess && (errno == EAGAIN || errno == EACCES)) {
    if (first_instance || !LockNameWithin(fd, F_RDLCK, kVerdictWaitMs)) rc = kErrorAccessDenied;
  } else if (rc == kErrorSuccess) {
    rc = ErrorFromErrno(errno);
  }
  if (rc != kErrorSuccess) {
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return rc;
  }
  *dir_fd = dir;
  *lock_fd = fd;
  return kErrorSuccess;
}

ErrorCode Listen(PipeInstance* instance, PipeSecurity security) {
  static std::atomic<unsigned> counter{0};
  const mode_t mode = security == PipeSecurity::kServiceAccounts ? 0600 : 0666;
  for (int attempt = 0;; ++attempt) {
    // A socket that failed to get its name may be bound already: each try takes a new one.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrorFromErrno(errno);
    std::string name = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
                       ".sock";
    const int err = posix::BindSocketFile(fd, instance->dir_fd, name.c_str(), mode, 64);
    if (err == 0) {
      instance->socket_name = std::move(name);
      instance->listen_fd = fd;
      return kErrorSuccess;
    }
    const ErrorCode rc = ErrorFromErrno(err);
    ::close(fd);
    if (err != EEXIST || attempt == 16) return rc;
  }
}

// --- clients --------------------------------------------------------------------------------

struct PipeClient : posix::IoObject {
  PipeClient(int fd, std::uint32_t access)
      : connection(std::make_shared<Connection>(fd)), access(access) {}

  bool Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
    if (!HasReadAccess(access)) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    return connection->Read(buffer, count, read);
  }
  bool Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    if (!HasWriteAccess(access)) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    return connection->Write(buffer, count, written);
  }

  std::shared_ptr<Connection> connection;
  const std::uint32_t access;
};

enum class Knock { kAccepted, kFree, kBusy, kNotThere, kDenied };

// Sends `request` to the instance socket `name` in the name's folder; for kAccepted *fd is the
// connection. The socket file is opened without following a symlink and connected through its
// descriptor, so that what the client reaches is a socket in that folder and nothing else.
Knock KnockAt(int dir_fd, const std::string& name, char request, int* fd_out) {
  const int file = posix::OpenSocketFile(dir_fd, name.c_str());
  if (file < 0) return errno == EACCES || errno == EPERM ? Knock::kDenied : Knock::kNotThere;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  posix::SocketAddress address(file, {});
  int r = fd >= 0 && address.ok() ? ::connect(fd, address.get(), address.size()) : -1;
  const int err = errno;
  ::close(file);
  if (fd < 0) return Knock::kBusy;
  if (r != 0) {
    ::close(fd);
    if (err == EACCES || err == EPERM) return Knock::kDenied;
    if (err == EAGAIN) return Knock::kBusy;  // its backlog is full
    return Knock::kNotThere;                 // ECONNREFUSED: a stale socket; ENOENT: gone
  }
  char verdict = 0;
  pollfd p{fd, POLLIN, 0};
  if (::send(fd, &request, 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, kVerdictWaitMs) != 1 ||
      ::recv(fd, &verdict, 1, 0) != 1) {
    ::close(fd);
    return Knock::kBusy;
  }
  if (verdict == kVerdictAccepted && SetBlocking(fd)) {
    *fd_out = fd;
    return Knock::kAccepted;
  }
  ::close(fd);
  return verdict == kVerdictFree ? Knock::kFree : Knock::kBusy;
}

// Tries every instance of the name; the best answer wins. An instance may end between the
// listing and its knock while the one its server made to stay listening came after the
// listing: so while one was gone, the folder is listed again and the new names are tried.
Knock KnockAll(const std::string& folder, char request, int* fd) {
  ErrorCode rc = kErrorSuccess;
  const int pipes = posix::OpenSharedFolder(posix::MachineRoot(), kPipesFolder, 0, false, &rc);
  if (pipes < 0) return rc == kErrorAccessDenied ? Knock::kDenied : Knock::kNotThere;
  const int dir = ::openat(pipes, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                      O_CLOEXEC);
  const int err = errno;
  ::close(pipes);
  if (dir < 0) return err == EACCES || err == EPERM ? Knock::kDenied : Knock::kNotThere;
  std::vector<std::string> tried;
  bool busy = false, denied = false;
  Knock result = Knock::kNotThere;
  for (int listing = 0; listing < kMaxListings && result == Knock::kNotThere; ++listing) {
    std::vector<std::string> sockets;
    ListSockets(dir, &sockets);
    bool gone = false;
    for (const std::string& name : sockets) {
      if (std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
      tried.push_back(name);
      Knock k = KnockAt(dir, name, request, fd);
      if (k == Knock::kAccepted || k == Knock::kFree) {
        result = k;
        break;
      }
      busy |= k == Knock::kBusy;
      denied |= k == Knock::kDenied;
      gone |= k == Knock::kNotThere;  // ended meanwhile, or stale: tried once more at most
    }
    if (!gone) break;
  }
  ::close(dir);
  if (result != Knock::kNotThere) return result;
  return busy ? Knock::kBusy : denied ? Knock::kDenied : Knock::kNotThere;
}

void SetKnockError(Knock k) {
  SetLastError(k == Knock::kBusy     ? kErrorPipeBusy
               : k == Knock::kDenied ? kErrorAccessDenied
                                     : kErrorFileNotFound);
}

}  // namespace

namespace posix {

bool IsPipePath(std::u16string_view path) { return HasPipePrefix(path); }

RawHandle OpenPipe(std::u16string_view path, std::uint32_t access,
                   std::uint32_t flags_and_attributes) {
  std::string folder;
  if (!FolderName(path, &folder)) return kInvalidHandle;
  if (flags_and_attributes & kFileFlagOverlapped) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  int fd = -1;
  Knock k = KnockAll(folder, kRequestConnect, &fd);
  if (k != Knock::kAccepted) {
    SetKnockError(k);
    return kInvalidHandle;
  }
  RawHandle h = InsertHandle(std::make_shared<PipeClient>(fd, access));
  SetLastError(kErrorSuccess);
  return h;
}

}  // namespace posix

UniqueHandle CreateNamedPipe(std::u16string_view name, std::uint32_t open_mode,
                             std::uint32_t pipe_mode, std::uint32_t max_instances,
                             std::uint32_t /*out_buffer_size*/, std::uint32_t /*in_buffer_size*/,
                             std::uint32_t /*default_timeout_ms*/, PipeSecurity security) {
  std::string folder;
  if (!FolderName(name, &folder)) return UniqueHandle(kInvalidHandle);
  const std::uint32_t access = open_mode & kPipeAccessDuplex;
  const std::uint32_t known_open = kPipeAccessDuplex | kFileFlagFirstPipeInstance;
  if (access == 0 || (open_mode & ~known_open) != 0 ||
      (pipe_mode & ~kPipeRejectRemoteClients) != 0 || max_instances == 0 ||
      max_instances > kPipeUnlimitedInstances) {
    SetLastError(kErrorInvalidParameter);
    return UniqueHandle(kInvalidHandle);
  }
  // Every account's servers meet in the pipes folder.
  ErrorCode rc = kErrorSuccess;
  const int pipes = posix::OpenSharedFolder(posix::MachineRoot(), kPipesFolder, 01777, true, &rc);
  if (pipes < 0) {
    SetLastError(rc);
    return UniqueHandle(kInvalidHandle);
  }
  auto instance = std::make_shared<PipeInstance>();
  instance->open_mode = open_mode;
  rc = JoinName(pipes, folder, (open_mode & kFileFlagFirstPipeInstance) != 0, security,
                &instance->dir_fd, &instance->lock_fd);
  ::close(pipes);
  if (rc == kErrorSuccess && max_instances != kPipeUnlimitedInstances) {
    std::vector<std::string> sockets;
    ListSockets(instance->dir_fd, &sockets);
    if (sockets.size() >= max_instances) rc = kErrorPipeBusy;
  }
  if (rc == kErrorSuccess) rc = Listen(instance.get(), security);
  if (rc == kErrorSuccess) rc = Acceptor::Get().Add(instance);
  if (rc != kErrorSuccess) {
    if (instance->listen_fd >= 0) {
      ::close(instance->listen_fd);
      instance->listen_fd = -1;
    }
    instance.reset();  // unlinks what it made, then the error is set
    SetLastError(rc);
    return UniqueHandle(kInvalidHandle);
  }
  SetLastError(kErrorSuccess);
  return UniqueHandle(posix::InsertHandle(std::move(instance)));
}

bool ConnectNamedPipe(RawHandle pipe) {
  auto instance = posix::LookupHandleAs<PipeInstance>(pipe);
  if (!instance) return false;
  std::unique_lock<std::mutex> lock(instance->mutex);
  if (instance->state == InstanceState::kConnected) {
    // A client that came and went already leaves the instance to be disconnected first.
    SetLastError(instance->connection->PeerGone() ? kErrorNoData : kErrorPipeConnected);
    return false;
  }
  instance->state = InstanceState::kListening;
  instance->changed.wait(lock, [&] {
    return instance->state != InstanceState::kListening || instance->closed;
  });
  if (instance->closed) {
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  return true;
}

bool DisconnectNamedPipe(RawHandle pipe) {
  auto instance = posix::LookupHandleAs<PipeInstance>(pipe);
  if (!instance) return false;
  std::shared_ptr<Connection> dropped;
  {
    std::lock_guard<std::mutex> lock(instance->mutex);
    if (instance->state == InstanceState::kListening) {
      SetLastError(kErrorPipeListening);
      return false;
    }
    dropped = std::move(instance->connection);
    instance->state = InstanceState::kDisconnected;
  }
  if (dropped) dropped->Shutdown();
  return true;
}

bool WaitNamedPipe(std::u16string_view name, std::uint32_t timeout_ms) {
  std::string folder;
  if (!FolderName(name, &folder)) return false;
  if (timeout_ms == 0) timeout_ms = kDefaultWaitMs;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint32_t pause_ms = 1;
  for (;;) {
    int unused = -1;
    Knock k = KnockAll(folder, kRequestProbe, &unused);
    if (k == Knock::kFree) return true;
    if (k != Knock::kBusy) {
      SetKnockError(k);
      return false;
    }
    const auto now = Clock::now();
    if (timeout_ms != kInfinite && now >= deadline) {
      SetLastError(kErrorSemTimeout);
      return false;
    }
    std::uint32_t pause = pause_ms;
    if (timeout_ms != kInfinite) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pause = static_cast<std::uint32_t>(std::min<long long>(pause, left));
    }
    Sleep(pause);
    pause_ms = std::min<std::uint32_t>(pause_ms * 2, 10);
  }
}

bool IsPipeClientTrusted(RawHandle pipe) {
  auto instance = posix::LookupHandleAs<PipeInstance>(pipe);
  if (!instance) return false;
  auto connection = instance->Current();
  if (!connection) return false;
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(connection->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  SetLastError(kErrorAccessDenied);
  return false;
}

}  // namespace os

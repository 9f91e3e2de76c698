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
//   kSystemAndSelf the socket is 0600 in a 0700 folder owned by this account, which only the
//   owner and root reach. There is no impersonation, so the client's security flags are moot.
// - A name's folder stays after its last instance closed and belongs to the account that made
//   it: another account cannot serve that name later.
// - max_instances counts the instance sockets in the folder, without a lock across processes.
#include <dirent.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fold_case.h"
#include "kernel_object.h"
#include "machine_root.h"
#include "os/file.h"
#include "os/named_pipe.h"
#include "os/thread.h"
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
constexpr std::size_t kReadBufferBytes = 32 * 1024;
constexpr std::size_t kMaxUnansweredClients = 4096;
constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;
constexpr std::uint32_t kDefaultWaitMs = 50;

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

std::string PipesDir(const std::string& root) { return root + "/pipes"; }

// The instance sockets of a name's folder; false with errno when the folder cannot be read.
bool ListSockets(const std::string& dir, std::vector<std::string>* paths) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  static constexpr std::string_view kSuffix = ".sock";
  while (dirent* e = ::readdir(d)) {
    std::string_view file(e->d_name);
    if (file.size() > kSuffix.size() && file.ends_with(kSuffix)) {
      paths->push_back(dir + "/" + e->d_name);
    }
  }
  ::closedir(d);
  return true;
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
  std::string socket_path;
  int listen_fd = -1;
  int lock_fd = -1;

  std::mutex mutex;
  std::condition_variable changed;
  InstanceState state = InstanceState::kListening;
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
    entries_.emplace(id, Entry{instance->listen_fd, true, instance.get(), instance});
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
  struct Entry {
    int fd;
    bool listener;
    const PipeInstance* owner;
    std::weak_ptr<PipeInstance> instance;
  };

  Acceptor() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events, 32, -1);
      if (n < 0) continue;  // EINTR
      // Instances that end while we hold them are destroyed after the lock is given up: their
      // destructor comes back here through Remove.
      std::vector<std::shared_ptr<PipeInstance>> held;
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < n; ++i) {
        auto it = entries_.find(events[i].data.u64);
        if (it == entries_.end()) continue;  // removed after the event was queued
        if (it->second.listener) {
          AcceptAll(it->second, &held);
        } else {
          Entry e = it->second;
          entries_.erase(it);
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e.fd, nullptr);
          char request = 0;
          ssize_t got = ::recv(e.fd, &request, 1, MSG_DONTWAIT);
          if (got == 1) {
            Answer(e.fd, request, e.instance, &held);
          } else {
            ::close(e.fd);
          }
        }
      }
    }
  }

  void AcceptAll(const Entry& listener, std::vector<std::shared_ptr<PipeInstance>>* held) {
    for (;;) {
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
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
          entries_.emplace(id, Entry{fd, false, listener.owner, listener.instance});
          continue;
        }
      }
      ::close(fd);
    }
  }

  static void Answer(int fd, char request, const std::weak_ptr<PipeInstance>& weak,
                     std::vector<std::shared_ptr<PipeInstance>>* held) {
    char verdict = kVerdictBusy;
    if (auto instance = weak.lock()) {
      held->push_back(instance);
      std::lock_guard<std::mutex> lock(instance->mutex);
      const bool free = instance->state == InstanceState::kListening;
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
};

PipeInstance::~PipeInstance() {
  if (listen_fd >= 0) Acceptor::Get().Remove(this);  // closes listen_fd
  if (!socket_path.empty()) ::unlink(socket_path.c_str());
  if (connection) connection->Shutdown();
  if (lock_fd >= 0) ::close(lock_fd);  // the name's lock goes last: the socket is gone by now
}

bool LockName(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Makes (or checks) the name's folder and takes the name's lock for a new instance: read-locked
// while it lives, so that a server that finds the lock free knows every socket there is stale.
ErrorCode JoinName(const std::string& dir, bool first_instance, PipeSecurity security,
                   int* lock_fd) {
  const bool restricted = security == PipeSecurity::kSystemAndSelf;
  const mode_t dir_mode = restricted ? 0700 : 0755;
  if (::mkdir(dir.c_str(), dir_mode) == 0) {
    ::chmod(dir.c_str(), dir_mode);
  } else if (errno != EEXIST) {
    return ErrorFromErrno(errno);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return ErrorFromErrno(errno);
  // A symlink or a folder that someone else can write to is no place for our sockets.
  if (!S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if (restricted && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    return kErrorAccessDenied;
  }
  int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  restricted ? 0600 : 0644);
  if (fd < 0) return ErrorFromErrno(errno);
  if (LockName(fd, F_WRLCK, false)) {
    // Nobody serves the name: what sockets are left belong to servers that died.
    std::vector<std::string> stale;
    ListSockets(dir, &stale);
    for (const std::string& path : stale) ::unlink(path.c_str());
    LockName(fd, F_RDLCK, false);  // replaces the write lock in one step
  } else if (errno == EAGAIN || errno == EACCES) {
    if (first_instance || !LockName(fd, F_RDLCK, true)) {
      ::close(fd);
      return kErrorAccessDenied;
    }
  } else {
    ErrorCode rc = ErrorFromErrno(errno);
    ::close(fd);
    return rc;
  }
  *lock_fd = fd;
  return kErrorSuccess;
}

ErrorCode Listen(PipeInstance* instance, const std::string& dir, PipeSecurity security) {
  static std::atomic<unsigned> counter{0};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "/" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + ".sock";
    posix::SocketAddress address(path);
    if (!address.ok()) {
      ErrorCode rc = ErrorFromErrno(errno);
      ::close(fd);
      return rc;
    }
    if (::bind(fd, address.get(), address.size()) == 0) {
      ::chmod(path.c_str(), security == PipeSecurity::kSystemAndSelf ? 0600 : 0666);
      instance->socket_path = std::move(path);
      break;
    }
    if (errno != EADDRINUSE || attempt == 16) {
      ErrorCode rc = ErrorFromErrno(errno);
      ::close(fd);
      return rc;
    }
  }
  if (::listen(fd, 64) != 0) {
    ErrorCode rc = ErrorFromErrno(errno);
    ::close(fd);
    return rc;
  }
  instance->listen_fd = fd;
  return kErrorSuccess;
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

// Sends `request` to one instance socket; for kAccepted *fd is the connection.
Knock KnockAt(const std::string& path, char request, int* fd_out) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Knock::kBusy;
  posix::SocketAddress address(path);
  int r = address.ok() ? ::connect(fd, address.get(), address.size()) : -1;
  if (r != 0) {
    const int err = address.ok() ? errno : ENOENT;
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

// Tries every instance of the name; the best answer wins.
Knock KnockAll(const std::string& folder, char request, int* fd) {
  const std::string dir = PipesDir(posix::MachineRoot()) + "/" + folder;
  std::vector<std::string> sockets;
  if (!ListSockets(dir, &sockets)) {
    return errno == EACCES || errno == EPERM ? Knock::kDenied : Knock::kNotThere;
  }
  bool busy = false, denied = false;
  for (const std::string& path : sockets) {
    Knock k = KnockAt(path, request, fd);
    if (k == Knock::kAccepted || k == Knock::kFree) return k;
    busy |= k == Knock::kBusy;
    denied |= k == Knock::kDenied;
  }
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

RawHandle CreateNamedPipe(std::u16string_view name, std::uint32_t open_mode,
                          std::uint32_t pipe_mode, std::uint32_t max_instances,
                          std::uint32_t /*out_buffer_size*/, std::uint32_t /*in_buffer_size*/,
                          std::uint32_t /*default_timeout_ms*/, PipeSecurity security) {
  std::string folder;
  if (!FolderName(name, &folder)) return kInvalidHandle;
  const std::uint32_t access = open_mode & kPipeAccessDuplex;
  const std::uint32_t known_open = kPipeAccessDuplex | kFileFlagFirstPipeInstance;
  if (access == 0 || (open_mode & ~known_open) != 0 ||
      (pipe_mode & ~kPipeRejectRemoteClients) != 0 || max_instances == 0 ||
      max_instances > kPipeUnlimitedInstances) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  const std::string root = posix::MachineRoot();
  ErrorCode rc = posix::CreateDirectories(root);
  if (rc == kErrorSuccess) rc = posix::CreateDirectories(PipesDir(root), 01777);
  if (rc != kErrorSuccess) {
    SetLastError(rc);
    return kInvalidHandle;
  }
  const std::string dir = PipesDir(root) + "/" + folder;
  auto instance = std::make_shared<PipeInstance>();
  instance->open_mode = open_mode;
  rc = JoinName(dir, (open_mode & kFileFlagFirstPipeInstance) != 0, security,
                &instance->lock_fd);
  if (rc == kErrorSuccess && max_instances != kPipeUnlimitedInstances) {
    std::vector<std::string> sockets;
    ListSockets(dir, &sockets);
    if (sockets.size() >= max_instances) rc = kErrorPipeBusy;
  }
  if (rc == kErrorSuccess) rc = Listen(instance.get(), dir, security);
  if (rc == kErrorSuccess) rc = Acceptor::Get().Add(instance);
  if (rc != kErrorSuccess) {
    if (instance->listen_fd >= 0) {
      ::close(instance->listen_fd);
      instance->listen_fd = -1;
    }
    instance.reset();  // unlinks what it made, then the error is set
    SetLastError(rc);
    return kInvalidHandle;
  }
  SetLastError(kErrorSuccess);
  return posix::InsertHandle(std::move(instance));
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
  instance->changed.wait(lock, [&] { return instance->state != InstanceState::kListening; });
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

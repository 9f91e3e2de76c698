// The session side of the posix stand-in for ETW; etw_posix.cpp has how the two sides meet.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "os/trace_session.h"
#include "os_posix/etw_channel.h"
#include "os_posix/machine_root.h"
#include "socket_address.h"

namespace os {

using namespace posix::etw;
using posix::SocketAddress;

namespace {

constexpr std::size_t kMaxRecordBytes = 0xFFFF;  // Size is 16 bits
// How long a provider whose control queue is full may hold up an enable or disable.
constexpr int kControlSendTimeoutMs = 1000;
// How long a session out of descriptors waits before it tries to take new providers again.
constexpr int kAcceptPauseMs = 100;

}  // namespace

struct TraceSession::Impl {
  std::string root;
  std::string name;
  std::uint32_t buffer_bytes = 0;
  int dir_fd = -1;  // the sessions folder
  int listen_fd = -1;
  int control_fd = -1;  // unbound; sends control messages to providers
  std::vector<int> connections;
  std::size_t next = 0;  // where the next read starts, so that no provider starves the others
  // Reads until the next look for new providers, so that busy ones do not keep them out.
  unsigned accept_due = 0;
  // Out of descriptors, the waiting providers stay in the backlog and the listener is left out
  // of the wait until a connection closes or a while has passed: it would wake it at once, for
  // ever.
  bool accept_paused = false;
  std::chrono::steady_clock::time_point accept_resume{};
  std::vector<EnableEntry> enabled;

  std::string SocketName() const { return SessionSocketName(name); }
  std::string EnableName() const { return SessionEnableName(name); }

  ErrorCode WriteEnableFile() const {
    // Written aside and renamed, so that a registering provider never reads half a file. The
    // folder is shared: the file aside is a new one of ours, never one someone put there.
    const std::string text = FormatEnableFile(buffer_bytes, enabled);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
      tmp = EnableName() + "." + std::to_string(::getpid()) + "-" +
            std::to_string(std::random_device{}()) + ".tmp";
      fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
      if (fd < 0 && (errno != EEXIST || attempt == 16)) return ErrorFromErrno(errno);
    }
    ErrorCode rc = ::fchmod(fd, 0644) == 0 ? kErrorSuccess : ErrorFromErrno(errno);  // any umask
    std::size_t done = 0;
    while (rc == kErrorSuccess && done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        rc = ErrorFromErrno(errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (rc == kErrorSuccess && ::renameat(dir_fd, tmp.c_str(), dir_fd, EnableName().c_str()) != 0) {
      rc = ErrorFromErrno(errno);
    }
    if (rc != kErrorSuccess) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return rc;
  }

  // To every registration of the GUID; a socket nobody is bound to any more belongs to a
  // process that ended without unregistering, and goes. Only socket files are sent to (no
  // symlink someone put there), and a provider of another account does not take it.
  void Notify(const Guid& guid, std::uint16_t request, std::uint8_t level,
              std::uint64_t since) const {
    ErrorCode rc = kErrorSuccess;
    const int dir = posix::OpenSharedFolder(root, ProviderFolder(guid), 0, false, &rc);
    if (dir < 0) return;
    std::vector<std::string> sockets;
    posix::ListFolder(dir, ".sock", &sockets);
    ControlMessage m{};
    m.magic = kControlMagic;
    m.version = kControlVersion;
    m.request = request;
    m.guid = guid;
    m.level = level;
    m.buffer_bytes = buffer_bytes;
    m.since = since;
    std::memcpy(m.session, name.data(), name.size());
    for (const std::string& file : sockets) {
      const int socket_file = posix::OpenSocketFile(dir, file.c_str());
      if (socket_file < 0) continue;
      SocketAddress address(socket_file, {});
      if (address.ok() &&
          ::sendto(control_fd, &m, sizeof m, MSG_NOSIGNAL, address.get(), address.size()) < 0 &&
          errno == ECONNREFUSED) {
        ::unlinkat(dir, file.c_str(), 0);
      }
      ::close(socket_file);
    }
    ::close(dir);
  }

  void AcceptAll() {
    accept_paused = false;
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          accept_paused = true;
          accept_resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
        }
        return;
      }
      connections.push_back(fd);
    }
  }

  void Drop(std::size_t i) {
    ::close(connections[i]);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    if (accept_paused) accept_due = 0;  // a descriptor is free again
    if (next > i) --next;
  }

  // One record from whichever connection has one, round robin.
  bool TryRead(std::vector<std::uint8_t>* record) {
    for (std::size_t tried = 0; tried < connections.size();) {
      if (next >= connections.size()) next = 0;
      const std::size_t i = next;
      record->resize(kMaxRecordBytes + 1);
      const ssize_t n = ::recv(connections[i], record->data(), record->size(),
                               MSG_DONTWAIT | MSG_TRUNC);
      if (n > 0 && static_cast<std::size_t>(n) <= kMaxRecordBytes) {
        record->resize(static_cast<std::size_t>(n));
        next = i + 1;
        return true;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Drop(i);  // the provider closed it; what it had sent was read before
        continue;
      }
      // Nothing there, or a packet too long to be a record (dropped).
      ++next;
      ++tried;
    }
    return false;
  }
};

TraceSession::TraceSession() : impl_(std::make_unique<Impl>()) {}

TraceSession::~TraceSession() { Stop(); }

bool TraceSession::started() const { return impl_->listen_fd >= 0; }

const std::string& TraceSession::name() const { return impl_->name; }

ErrorCode TraceSession::Start(const std::string& name, std::uint32_t buffer_bytes) {
  Impl& s = *impl_;
  if (started() || !ValidSessionName(name) || buffer_bytes < kMinBufferBytes ||
      buffer_bytes > kMaxBufferBytes) {
    return kErrorInvalidParameter;
  }
  const std::string root = posix::MachineRoot();
  ErrorCode rc = kErrorSuccess;
  const int dir = posix::OpenSharedFolder(root, kSessionsFolder, 01777, true, &rc);
  if (dir < 0) return rc;
  const std::string socket_name = SessionSocketName(name);
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // A socket that failed to get its name may be bound already: each try takes a new one.
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      rc = ErrorFromErrno(errno);
      break;
    }
    // Providers of every user write to it.
    const int err = posix::BindSocketFile(fd, dir, socket_name.c_str(), 0666, SOMAXCONN);
    if (err == 0) break;
    ::close(fd);
    fd = -1;
    rc = err == EEXIST ? kErrorAlreadyExists : ErrorFromErrno(err);
    if (err != EEXIST || attempt == 1) break;
    // Still running, or left by a process that ended without stopping it?
    const int file = posix::OpenSocketFile(dir, socket_name.c_str());
    bool running = file >= 0 || errno != ENOENT;  // what is no socket is not ours to remove
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (file >= 0 && probe >= 0) {
      SocketAddress address(file, {});
      running = address.ok() &&
                (::connect(probe, address.get(), address.size()) == 0 || errno == EAGAIN);
    }
    if (probe >= 0) ::close(probe);
    if (file >= 0) ::close(file);
    if (running) break;
    ::unlinkat(dir, socket_name.c_str(), 0);
  }
  int control = fd < 0 ? -1 : ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && control < 0) {
    rc = ErrorFromErrno(errno);
    ::unlinkat(dir, socket_name.c_str(), 0);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    if (control >= 0) ::close(control);
    ::close(dir);
    return rc;
  }
  timeval timeout{kControlSendTimeoutMs / 1000, (kControlSendTimeoutMs % 1000) * 1000L};
  ::setsockopt(control, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  s.root = root;
  s.name = name;
  s.buffer_bytes = buffer_bytes;
  s.dir_fd = dir;
  s.listen_fd = fd;
  s.control_fd = control;
  ::unlinkat(dir, s.EnableName().c_str(), 0);  // an ended predecessor's
  return kErrorSuccess;
}

ErrorCode TraceSession::Enable(const Guid& provider, std::uint8_t level) {
  Impl& s = *impl_;
  if (!started()) return kErrorInvalidHandle;
  auto it = std::find_if(s.enabled.begin(), s.enabled.end(),
                         [&](const EnableEntry& e) { return e.guid == provider; });
  // Enabling again takes the provider back from a session that enabled it since.
  const std::uint64_t since = EnableStamp();
  if (it == s.enabled.end()) {
    s.enabled.push_back({provider, level, since});
  } else {
    it->level = level;
    it->since = since;
  }
  // The file first: a provider that registers while the messages go out reads it.
  if (ErrorCode rc = s.WriteEnableFile(); rc != kErrorSuccess) return rc;
  s.Notify(provider, kWmiEnableEvents, level, since);
  return kErrorSuccess;
}

ErrorCode TraceSession::Disable(const Guid& provider) {
  Impl& s = *impl_;
  if (!started()) return kErrorInvalidHandle;
  auto it = std::find_if(s.enabled.begin(), s.enabled.end(),
                         [&](const EnableEntry& e) { return e.guid == provider; });
  if (it == s.enabled.end()) return kErrorSuccess;
  s.enabled.erase(it);
  ErrorCode rc = s.WriteEnableFile();
  s.Notify(provider, kWmiDisableEvents, 0, 0);
  return rc;
}

ErrorCode TraceSession::Next(std::uint32_t timeout_ms, std::vector<std::uint8_t>* record) {
  Impl& s = *impl_;
  if (!started()) return kErrorInvalidHandle;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<pollfd> fds;
  for (;;) {
    if (s.accept_due == 0 || (s.accept_paused && Clock::now() >= s.accept_resume)) {
      s.AcceptAll();
      s.accept_due = 64;
    }
    --s.accept_due;
    if (s.TryRead(record)) return kErrorSuccess;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      record->clear();
      return kErrorTimeout;
    }
    fds.assign(1, pollfd{s.accept_paused ? -1 : s.listen_fd, POLLIN, 0});
    for (int fd : s.connections) fds.push_back(pollfd{fd, POLLIN, 0});
    long long wait = std::min<long long>(left.count(), 1 << 30);
    if (s.accept_paused) {
      const auto resume = std::chrono::ceil<std::chrono::milliseconds>(s.accept_resume - Clock::now());
      wait = std::clamp<long long>(resume.count(), 0, wait);
    }
    const int wait_ms = static_cast<int>(wait);
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      return ErrorFromErrno(errno);
    }
    if (fds[0].revents & POLLIN) s.accept_due = 0;
  }
}

void TraceSession::Stop() {
  Impl& s = *impl_;
  if (!started()) return;
  // The file goes first, so that no provider registering now picks up an enable.
  ::unlinkat(s.dir_fd, s.EnableName().c_str(), 0);
  for (const EnableEntry& e : s.enabled) s.Notify(e.guid, kWmiDisableEvents, 0, 0);
  s.enabled.clear();
  ::unlinkat(s.dir_fd, s.SocketName().c_str(), 0);
  for (int fd : s.connections) ::close(fd);
  s.connections.clear();
  s.next = 0;
  s.accept_due = 0;
  s.accept_paused = false;
  ::close(s.listen_fd);
  ::close(s.control_fd);
  ::close(s.dir_fd);
  s.dir_fd = -1;
  s.listen_fd = -1;
  s.control_fd = -1;
}

}  // namespace os

// The session side of the posix stand-in for ETW; etw_posix.cpp has how the two sides meet.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "etw_channel.h"
#include "machine_root.h"
#include "os/trace_session.h"

namespace os {

using namespace posix::etw;
using posix::SocketAddress;

namespace {

constexpr std::size_t kMaxRecordBytes = 0xFFFF;  // Size is 16 bits
// How long a provider whose control queue is full may hold up an enable or disable.
constexpr int kControlSendTimeoutMs = 1000;

}  // namespace

struct TraceSession::Impl {
  std::string root;
  std::string name;
  std::uint32_t buffer_bytes = 0;
  int listen_fd = -1;
  int control_fd = -1;  // unbound; sends control messages to providers
  std::vector<int> connections;
  std::size_t next = 0;  // where the next read starts, so that no provider starves the others
  // Reads until the next look for new providers, so that busy ones do not keep them out.
  unsigned accept_due = 0;
  std::vector<EnableEntry> enabled;

  std::string SocketPath() const { return SessionSocketPath(root, name); }
  std::string EnablePath() const { return SessionEnablePath(root, name); }

  ErrorCode WriteEnableFile() const {
    // Written aside and renamed, so that a registering provider never reads half a file.
    const std::string text = FormatEnableFile(buffer_bytes, enabled);
    const std::string tmp = EnablePath() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrorFromErrno(errno);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ErrorCode rc = ErrorFromErrno(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return rc;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), EnablePath().c_str()) != 0) {
      ErrorCode rc = ErrorFromErrno(errno);
      ::unlink(tmp.c_str());
      return rc;
    }
    return kErrorSuccess;
  }

  // To every registration of the GUID; a socket nobody is bound to any more belongs to a
  // process that ended without unregistering, and goes.
  void Notify(const Guid& guid, std::uint16_t request, std::uint8_t level,
              std::uint64_t since) const {
    const std::string dir = ProviderDir(root, guid);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    ControlMessage m{};
    m.magic = kControlMagic;
    m.version = kControlVersion;
    m.request = request;
    m.guid = guid;
    m.level = level;
    m.buffer_bytes = buffer_bytes;
    m.since = since;
    std::memcpy(m.session, name.data(), name.size());
    static constexpr std::string_view kSuffix = ".sock";
    while (dirent* e = ::readdir(d)) {
      std::string_view file(e->d_name);
      if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) continue;
      const std::string path = dir + "/" + e->d_name;
      SocketAddress address(path);
      if (!address.ok()) continue;
      if (::sendto(control_fd, &m, sizeof m, MSG_NOSIGNAL, address.get(), address.size()) < 0 &&
          errno == ECONNREFUSED) {
        ::unlink(path.c_str());
      }
    }
    ::closedir(d);
  }

  void AcceptAll() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      connections.push_back(fd);
    }
  }

  void Drop(std::size_t i) {
    ::close(connections[i]);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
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
  ErrorCode rc = posix::CreateDirectories(root);
  if (rc == kErrorSuccess) rc = posix::CreateDirectories(SessionsDir(root), 01777);
  if (rc != kErrorSuccess) return rc;

  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  const std::string path = SessionSocketPath(root, name);
  {
    SocketAddress address(path);
    if (!address.ok()) {
      rc = ErrorFromErrno(errno);
      ::close(fd);
      return rc;
    }
    int r = ::bind(fd, address.get(), address.size());
    if (r != 0 && errno == EADDRINUSE) {
      // Still running, or left by a process that ended without stopping it?
      int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const bool running = probe >= 0 && (::connect(probe, address.get(), address.size()) == 0 ||
                                           errno == EAGAIN);
      if (probe >= 0) ::close(probe);
      if (running) {
        ::close(fd);
        return kErrorAlreadyExists;
      }
      ::unlink(path.c_str());
      r = ::bind(fd, address.get(), address.size());
    }
    if (r != 0) {
      rc = errno == EADDRINUSE ? kErrorAlreadyExists : ErrorFromErrno(errno);
      ::close(fd);
      return rc;
    }
  }
  ::chmod(path.c_str(), 0666);  // providers of every user write to it
  int control = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::listen(fd, SOMAXCONN) != 0 || control < 0) {
    rc = ErrorFromErrno(errno);
    ::unlink(path.c_str());
    ::close(fd);
    if (control >= 0) ::close(control);
    return rc;
  }
  timeval timeout{kControlSendTimeoutMs / 1000, (kControlSendTimeoutMs % 1000) * 1000};
  ::setsockopt(control, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  s.root = root;
  s.name = name;
  s.buffer_bytes = buffer_bytes;
  s.listen_fd = fd;
  s.control_fd = control;
  ::unlink(s.EnablePath().c_str());  // an ended predecessor's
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
    if (s.accept_due == 0) {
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
    fds.assign(1, pollfd{s.listen_fd, POLLIN, 0});
    for (int fd : s.connections) fds.push_back(pollfd{fd, POLLIN, 0});
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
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
  ::unlink(s.EnablePath().c_str());
  for (const EnableEntry& e : s.enabled) s.Notify(e.guid, kWmiDisableEvents, 0, 0);
  s.enabled.clear();
  ::unlink(s.SocketPath().c_str());
  for (int fd : s.connections) ::close(fd);
  s.connections.clear();
  s.next = 0;
  s.accept_due = 0;
  ::close(s.listen_fd);
  ::close(s.control_fd);
  s.listen_fd = -1;
  s.control_fd = -1;
}

}  // namespace os

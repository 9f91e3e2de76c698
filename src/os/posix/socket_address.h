#pragma once
// The address of a Unix-domain socket file, for bind and connect. Machine roots can be longer
// than sun_path (108 bytes): such a path is reached through its folder's /proc/self/fd entry,
// open while this object lives.
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace os::posix {

class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  // False (errno set) when the path cannot be reached.
  bool ok() const { return length_ != 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return length_; }

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;
  int dir_fd_ = -1;
};

}  // namespace os::posix

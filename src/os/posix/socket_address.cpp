/*
 * The constructor does all the work, copying a path that fits and otherwise going through a
 * descriptor for its folder; each failure leaves length_ at 0, which ok() tests.
 */
#include "socket_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace os::posix {

SocketAddress::SocketAddress(const std::string& path) {
  address_.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminator: 107 bytes fit, 108 do not.
  if (path.size() < sizeof address_.sun_path) {
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return;
  }
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    errno = ENAMETOOLONG;
    return;
  }
  dir_fd_ = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(),
                   O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return;
  // With descriptor 5, "/long/folder/s.sock" becomes "/proc/self/fd/5/s.sock".
  const std::string via = "/proc/self/fd/" + std::to_string(dir_fd_) + path.substr(slash);
  if (via.size() >= sizeof address_.sun_path) {
    errno = ENAMETOOLONG;
    return;
  }
  std::memcpy(address_.sun_path, via.c_str(), via.size() + 1);
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + via.size() + 1);
}

SocketAddress::~SocketAddress() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

}  // namespace os::posix

#include "socket_address.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace os::posix {

SocketAddress::SocketAddress(int dir_fd, std::string_view leaf) {
  address_.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) +
                           (leaf.empty() ? std::string() : "/" + std::string(leaf));
  if (path.size() >= sizeof address_.sun_path) {
    errno = ENAMETOOLONG;
    return;
  }
  std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

int OpenSocketFile(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    const int err = S_ISLNK(st.st_mode) ? ELOOP : ENOTSOCK;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int BindSocketFile(int fd, int dir_fd, const char* leaf, mode_t mode, int backlog) {
  static std::atomic<unsigned> counter{0};
  std::string private_dir;
  for (int attempt = 0;; ++attempt) {
    // Named so that nobody takes it for a socket or a session's file.
    private_dir = ".bind-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)) + "-" +
                  std::to_string(std::random_device{}() & 0xFFFFFF);
    if (::mkdirat(dir_fd, private_dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 16) return errno;
  }
  int err = 0;
  const int priv = ::openat(dir_fd, private_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                            O_CLOEXEC);
  if (priv < 0) {
    err = errno;
  } else {
    SocketAddress address(priv, "s");
    if (!address.ok() || ::bind(fd, address.get(), address.size()) != 0) {
      err = errno;
    } else {
      if (::fchmodat(priv, "s", mode, 0) != 0 || (backlog > 0 && ::listen(fd, backlog) != 0) ||
          ::renameat2(priv, "s", dir_fd, leaf, RENAME_NOREPLACE) != 0) {
        err = errno;
      }
      if (err != 0) ::unlinkat(priv, "s", 0);
    }
    ::close(priv);
  }
  ::unlinkat(dir_fd, private_dir.c_str(), AT_REMOVEDIR);
  return err;
}

}  // namespace os::posix

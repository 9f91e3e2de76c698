#pragma once
// Unix-domain socket files in the shared folders of the machine root, reached through open
// descriptors (/proc/self/fd/N): the address is short whatever the root's length, and no
// name is looked up again on the way, so another account cannot swap a folder or plant a
// symlink between a check and its use.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string_view>

namespace os::posix {

class SocketAddress {
 public:
  // `leaf` in the folder open as `dir_fd`; an empty leaf is the file open as `dir_fd` itself
  // (a descriptor of OpenSocketFile).
  SocketAddress(int dir_fd, std::string_view leaf);

  // False (errno set) when the address does not fit.
  bool ok() const { return length_ != 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return length_; }

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

// The socket file `name` in the folder `dir_fd`, opened as O_PATH without following a symlink:
// its descriptor, or -1 with errno (ELOOP for a symlink, ENOTSOCK for anything but a socket).
int OpenSocketFile(int dir_fd, const char* name);

// Binds `fd` to a new socket file `leaf` in `dir_fd` with `mode`: bound in a private folder
// of its own, given its mode there and only then renamed into place, so that nothing is ever
// chmod-ed where another account may write and the file never has its name with another
// mode. A `backlog` above 0 makes it listen before the rename: a client that finds the name
// is never refused, which would tell it nobody serves there. 0, or the errno (EEXIST when
// `leaf` is taken); after a failure `fd` may be bound already, so another try needs a new
// socket.
int BindSocketFile(int fd, int dir_fd, const char* leaf, mode_t mode, int backlog = 0);

}  // namespace os::posix

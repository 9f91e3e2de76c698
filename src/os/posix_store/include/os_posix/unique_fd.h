#pragma once
// An owned file descriptor (-1: none), closed like every other handle kind. close(2) sets only
// errno, so nothing of the thread's last error needs keeping around it.
#include <unistd.h>

#include "os/handle.h"

namespace os::posix {

struct FdTraits {
  using Type = int;
  static constexpr int kEmpty = -1;
  static constexpr bool Owns(int fd) { return fd != -1; }
  static void Close(int fd) { ::close(fd); }
};

using UniqueFd = UniqueAny<FdTraits>;

}  // namespace os::posix

#pragma once
// An owned file descriptor (-1: none), closed like every other handle kind.
#include <unistd.h>

#include "os/handle.h"

namespace os::posix {

inline void CloseFd(int fd) { ::close(fd); }

using UniqueFd = UniqueAny<HandleTraits<int, &CloseFd, -1>>;

}  // namespace os::posix

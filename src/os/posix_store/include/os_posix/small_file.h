#pragma once
// Files read whole that another program or account may have put in place (settings, the
// hardware description): a FIFO or a device there must neither block the reader nor stream
// into its memory, and a file over the bound is refused rather than read.
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "os/error.h"

namespace os::posix {

// Ample for an INI or description file.
inline constexpr std::size_t kMaxSmallFile = 1u << 20;

// open(2) with `flags` that never waits for a FIFO's writer or a device (O_NONBLOCK, O_NOCTTY,
// O_CLOEXEC added); -1 with errno as open sets it.
int OpenWithoutWaiting(const std::string& path, int flags, mode_t mode = 0);

// 5 unless the open file is a regular one (its status in *st).
ErrorCode CheckRegular(int fd, struct stat* st);

// The regular file's bytes from its start: 223 when it holds more than kMaxSmallFile.
ErrorCode ReadSmallFile(int fd, std::string* out);

}  // namespace os::posix

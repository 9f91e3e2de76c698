#include "os_posix/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os_posix/errno_code.h"

namespace os::posix {

int OpenWithoutWaiting(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
}

ErrorCode CheckRegular(int fd, struct stat* st) {
  if (::fstat(fd, st) != 0) return ErrorFromErrno(errno);
  return S_ISREG(st->st_mode) ? kErrorSuccess : kErrorAccessDenied;
}

ErrorCode ReadSmallFile(int fd, std::string* out) {
  out->clear();
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kMaxSmallFile)) {
    return kErrorFileTooLarge;
  }
  char buf[16384];
  // One byte past the bound tells a file that grew meanwhile from one that fits.
  for (off_t at = 0;;) {
    const std::size_t room = kMaxSmallFile + 1 - out->size();
    const ssize_t n = ::pread(fd, buf, room < sizeof buf ? room : sizeof buf, at);
    if (n == 0) return kErrorSuccess;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    out->append(buf, static_cast<std::size_t>(n));
    at += n;
    if (out->size() > kMaxSmallFile) {
      out->clear();
      return kErrorFileTooLarge;
    }
  }
}

}  // namespace os::posix

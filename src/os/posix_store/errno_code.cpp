#include "os_posix/errno_code.h"

#include <cerrno>

namespace os::posix {

ErrorCode ErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case EEXIST: return kErrorAlreadyExists;
    case ETIMEDOUT: return kErrorTimeout;
    case EAGAIN: return kErrorNotEnoughQuota;
    default: return 31;  // ERROR_GEN_FAILURE: a device attached to the system is not functioning
  }
}

}  // namespace os::posix

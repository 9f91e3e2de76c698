#pragma once
// The Win32 code of an errno value: what the stand-in's calls report (os::ErrorFromErrno of the
// posix backend is this mapping).
#include "os/error.h"

namespace os::posix {

ErrorCode ErrorFromErrno(int err);

}  // namespace os::posix

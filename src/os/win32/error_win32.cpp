/*
 * Passes the thread's last error through; every errno becomes 31.
 */
#include <windows.h>

#include "os/error.h"

namespace os {

ErrorCode GetLastError() { return ::GetLastError(); }
void SetLastError(ErrorCode code) { ::SetLastError(code); }
ErrorCode ErrorFromErrno(int) { return 31; }

}  // namespace os

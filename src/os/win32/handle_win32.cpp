/*
 * Closes a kernel object handle and reports whether that succeeded.
 */
#include <windows.h>

#include "os/handle.h"

namespace os {

bool CloseHandle(RawHandle handle) {
  return ::CloseHandle(reinterpret_cast<HANDLE>(handle)) != FALSE;
}

}  // namespace os

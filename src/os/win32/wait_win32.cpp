#include <windows.h>

#include "os/wait.h"

namespace os {

std::uint32_t WaitForSingleObject(RawHandle object, std::uint32_t timeout_ms) {
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(object), timeout_ms);
}

std::uint32_t WaitForMultipleObjects(std::uint32_t count, const RawHandle* objects,
                                     bool wait_all, std::uint32_t timeout_ms) {
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (std::uint32_t i = 0; i < count; ++i) handles[i] = reinterpret_cast<HANDLE>(objects[i]);
  return ::WaitForMultipleObjects(count, handles, wait_all ? TRUE : FALSE, timeout_ms);
}

}  // namespace os

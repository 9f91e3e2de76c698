/*
 * Forwards event creation, signalling and waiting to Win32.
 */
#include <windows.h>

#include "os/event.h"

namespace os {

// Failure gives a null handle, not INVALID_HANDLE_VALUE.
RawHandle CreateEvent(bool manual_reset, bool initially_signalled) {
  return reinterpret_cast<RawHandle>(
      ::CreateEventW(nullptr, manual_reset ? TRUE : FALSE, initially_signalled ? TRUE : FALSE,
                     nullptr));
}

bool SetEvent(RawHandle event) { return ::SetEvent(reinterpret_cast<HANDLE>(event)) != FALSE; }

bool ResetEvent(RawHandle event) {
  return ::ResetEvent(reinterpret_cast<HANDLE>(event)) != FALSE;
}

// Returns the raw wait code: 0 means signalled, so the result must not be read as a success flag.
std::uint32_t WaitForSingleObject(RawHandle event, std::uint32_t timeout_ms) {
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(event), timeout_ms);
}

}  // namespace os

#include <windows.h>
#include <wtsapi32.h>

#include "os/session.h"

namespace os {

std::uint32_t WTSGetActiveConsoleSessionId() { return ::WTSGetActiveConsoleSessionId(); }

bool WTSQueryUserToken(std::uint32_t session_id, UniqueHandle* token) {
  HANDLE h = nullptr;
  if (!token) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!::WTSQueryUserToken(session_id, &h)) return false;
  token->reset(reinterpret_cast<RawHandle>(h));
  return true;
}

bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) {
  DWORD s = 0;
  if (!session_id) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!::ProcessIdToSessionId(process_id, &s)) return false;
  *session_id = s;
  return true;
}

}  // namespace os

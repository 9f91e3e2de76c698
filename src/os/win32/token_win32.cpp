#include <windows.h>
#include <userenv.h>

#include "os/token.h"

namespace os {

bool OpenProcessToken(RawHandle process, std::uint32_t access, UniqueHandle* token) {
  HANDLE h = nullptr;
  if (!token) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!::OpenProcessToken(reinterpret_cast<HANDLE>(process), access, &h)) return false;
  token->reset(reinterpret_cast<RawHandle>(h));
  return true;
}

bool DuplicateTokenEx(RawHandle token, std::uint32_t access, std::uint32_t impersonation_level,
                      TokenType type, UniqueHandle* duplicate) {
  HANDLE h = nullptr;
  if (!duplicate) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!::DuplicateTokenEx(reinterpret_cast<HANDLE>(token), access, nullptr,
                          static_cast<SECURITY_IMPERSONATION_LEVEL>(impersonation_level),
                          static_cast<TOKEN_TYPE>(type), &h)) {
    return false;
  }
  duplicate->reset(reinterpret_cast<RawHandle>(h));
  return true;
}

bool CreateEnvironmentBlock(std::u16string* block, RawHandle token, bool inherit) {
  void* env = nullptr;
  if (!block) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!::CreateEnvironmentBlock(&env, reinterpret_cast<HANDLE>(token), inherit ? TRUE : FALSE)) {
    return false;
  }
  const auto* p = static_cast<const char16_t*>(env);
  std::size_t n = 0;
  while (p[n] != u'\0' || p[n + 1] != u'\0') ++n;
  block->assign(p, n + 2);  // through the block's closing NUL
  ::DestroyEnvironmentBlock(env);
  return true;
}

bool ImpersonateLoggedOnUser(RawHandle token) {
  return ::ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(token)) != FALSE;
}

bool RevertToSelf() { return ::RevertToSelf() != FALSE; }

bool GetUserName(char16_t* buffer, std::uint32_t* size) {
  if (!size) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD n = *size;
  const BOOL ok = ::GetUserNameW(reinterpret_cast<wchar_t*>(buffer), &n);
  *size = n;
  return ok != FALSE;
}

}  // namespace os

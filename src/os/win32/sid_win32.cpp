#include <windows.h>
#include <sddl.h>

#include "os/sid.h"

namespace os {

bool LookupAccountName(const char16_t* system_name, const char16_t* account_name, void* sid,
                       std::uint32_t* sid_size, char16_t* domain, std::uint32_t* domain_size,
                       std::uint32_t* use) {
  if (!sid_size || !domain_size) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD s = *sid_size, d = *domain_size;
  SID_NAME_USE u = SidTypeUnknown;
  const BOOL ok = ::LookupAccountNameW(reinterpret_cast<const wchar_t*>(system_name),
                                       reinterpret_cast<const wchar_t*>(account_name), sid, &s,
                                       reinterpret_cast<wchar_t*>(domain), &d, &u);
  *sid_size = s;
  *domain_size = d;
  if (use) *use = static_cast<std::uint32_t>(u);
  return ok != FALSE;
}

std::uint32_t GetSidLengthRequired(std::uint8_t count) { return ::GetSidLengthRequired(count); }

bool InitializeSid(void* sid, const std::uint8_t (&authority)[6], std::uint8_t count) {
  SID_IDENTIFIER_AUTHORITY a;
  for (int i = 0; i < 6; ++i) a.Value[i] = authority[i];
  return ::InitializeSid(sid, &a, count) != FALSE;
}

bool ConvertSidToStringSid(const void* sid, std::u16string* text) {
  LPWSTR s = nullptr;
  if (!text) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!::ConvertSidToStringSidW(const_cast<void*>(sid), &s)) return false;
  text->assign(reinterpret_cast<const char16_t*>(s));
  ::LocalFree(s);
  return true;
}

}  // namespace os

#include <windows.h>

#include "os/event.h"
#include "security_impl.h"

namespace os {

UniqueHandle CreateEvent(bool manual_reset, bool initially_signalled) {
  return UniqueHandle(reinterpret_cast<RawHandle>(
      ::CreateEventW(nullptr, manual_reset ? TRUE : FALSE, initially_signalled ? TRUE : FALSE,
                     nullptr)));
}

UniqueHandle CreateEvent(const SecurityDescriptor* security, bool manual_reset,
                         bool initially_signalled, const std::u16string& name) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  sa.lpSecurityDescriptor =
      security && security->impl() ? security->impl()->descriptor.get() : nullptr;
  return UniqueHandle(reinterpret_cast<RawHandle>(::CreateEventW(
      &sa, manual_reset ? TRUE : FALSE, initially_signalled ? TRUE : FALSE,
      name.empty() ? nullptr : reinterpret_cast<const wchar_t*>(name.c_str()))));
}

UniqueHandle OpenEvent(std::uint32_t access, const std::u16string& name) {
  return UniqueHandle(reinterpret_cast<RawHandle>(
      ::OpenEventW(access, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()))));
}

bool SetEvent(RawHandle event) { return ::SetEvent(reinterpret_cast<HANDLE>(event)) != FALSE; }

bool ResetEvent(RawHandle event) {
  return ::ResetEvent(reinterpret_cast<HANDLE>(event)) != FALSE;
}

}  // namespace os

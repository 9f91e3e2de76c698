#include <windows.h>

#include "os/environment.h"

namespace os {

bool GetEnvironmentVariable(const char16_t* name, std::u16string* value) {
  if (!name) return false;
  const auto* n = reinterpret_cast<LPCWSTR>(name);
  std::u16string buf(64, u'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD got = ::GetEnvironmentVariableW(n, reinterpret_cast<LPWSTR>(buf.data()),
                                                static_cast<DWORD>(buf.size()));
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value->clear();
      return true;
    }
    if (got < buf.size()) {
      buf.resize(got);
      *value = std::move(buf);
      return true;
    }
    buf.resize(got);
  }
}

}  // namespace os

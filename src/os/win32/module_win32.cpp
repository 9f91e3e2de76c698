#include <windows.h>

#include "os/module.h"
#include "wide_text.h"

namespace os {

void UnloadModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

UniqueModule LoadModule(const std::string& path, std::string* reason) {
  HMODULE m = ::LoadLibraryW(win32::FromUtf8(path).c_str());
  if (!m) {
    const DWORD code = ::GetLastError();
    if (reason) {
      *reason = win32::SystemMessage(code);
      if (reason->empty()) *reason = "unknown loader error";
    }
    ::SetLastError(code);
    return UniqueModule();
  }
  return UniqueModule(m);
}

void* GetModuleExport(const UniqueModule& module, const char* name) {
  if (!module) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module.get()), name));
}

std::string ExecutablePath() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return std::string();
  return win32::ToUtf8(std::wstring_view(buf, n));
}

std::string ModuleFileName(const std::string& name) { return name + ".dll"; }

}  // namespace os

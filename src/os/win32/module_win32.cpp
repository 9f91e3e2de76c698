#include <windows.h>

#include "os/module.h"

namespace os {

void UnloadModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

UniqueModule LoadModule(const std::string& path, std::string* reason) {
  HMODULE m = ::LoadLibraryA(path.c_str());
  if (!m) {
    DWORD code = ::GetLastError();
    if (reason) {
      char* text = nullptr;
      DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
      std::string r = n ? std::string(text, n) : "unknown loader error";
      if (text) ::LocalFree(text);
      while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ')) r.pop_back();
      *reason = r;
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
  char buf[MAX_PATH * 2];
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return std::string(buf, n);
}

std::string ModuleFileName(const std::string& name) { return name + ".dll"; }

}  // namespace os

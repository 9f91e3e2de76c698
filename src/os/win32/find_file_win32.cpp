#include <windows.h>

#include "os/find_file.h"

namespace os {

static void Fill(const WIN32_FIND_DATAW& w, FindData* data) {
  if (!data) return;
  data->attributes = w.dwFileAttributes;
  data->size = (static_cast<std::uint64_t>(w.nFileSizeHigh) << 32) | w.nFileSizeLow;
  data->file_name = reinterpret_cast<const char16_t*>(w.cFileName);
}

bool FindClose(std::uintptr_t find) { return ::FindClose(reinterpret_cast<HANDLE>(find)) != FALSE; }

FindHandle FindFirstFile(const std::u16string& pattern, FindData* data, FindFields) {
  WIN32_FIND_DATAW w{};
  HANDLE h = ::FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern.c_str()), &w);
  if (h == INVALID_HANDLE_VALUE) return FindHandle();
  Fill(w, data);
  return FindHandle(reinterpret_cast<std::uintptr_t>(h));
}

bool FindNextFile(const FindHandle& find, FindData* data) {
  WIN32_FIND_DATAW w{};
  if (!::FindNextFileW(reinterpret_cast<HANDLE>(find.get()), &w)) return false;
  Fill(w, data);
  return true;
}

}  // namespace os

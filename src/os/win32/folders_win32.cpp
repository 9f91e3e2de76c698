#include <windows.h>
#include <shlobj.h>

#include "os/folders.h"

namespace os {

bool GetCommonAppDataFolder(std::u16string* path) {
  wchar_t buf[MAX_PATH] = {};
  const HRESULT hr =
      ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buf);
  if (FAILED(hr)) {
    ::SetLastError(HRESULT_CODE(hr));
    return false;
  }
  path->assign(reinterpret_cast<const char16_t*>(buf));
  return true;
}

bool GetCommonAppDataFolderA(std::string* path) {
  char buf[MAX_PATH] = {};
  const HRESULT hr =
      ::SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buf);
  if (FAILED(hr)) {
    ::SetLastError(HRESULT_CODE(hr));
    return false;
  }
  path->assign(buf);
  return true;
}

bool GetSystemDirectory(std::u16string* path) {
  wchar_t buf[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  path->assign(reinterpret_cast<const char16_t*>(buf), n);
  return true;
}

bool GetSystemDirectoryA(std::string* path) {
  char buf[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryA(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  path->assign(buf, n);
  return true;
}

bool GetSystemDriveRoot(std::u16string* path) {
  std::u16string system;
  if (!GetSystemDirectory(&system) || system.size() < 3) return false;
  *path = system.substr(0, 3);
  return true;
}

bool CreateDirectoryA(const char* path) { return ::CreateDirectoryA(path, nullptr) != FALSE; }

}  // namespace os

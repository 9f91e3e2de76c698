#include <windows.h>

#include <string>

#include "os/file.h"

namespace os {

UniqueHandle CreateFile(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                        std::uint32_t disposition, std::uint32_t flags_and_attributes) {
  std::u16string z(path);
  HANDLE h = ::CreateFileW(reinterpret_cast<LPCWSTR>(z.c_str()), access, share, nullptr,
                           disposition, flags_and_attributes, nullptr);
  return UniqueHandle(reinterpret_cast<RawHandle>(h));
}

bool ReadFile(RawHandle handle, void* buffer, std::uint32_t count, std::uint32_t* read) {
  DWORD n = 0;
  // At the end of a file this succeeds with a count of 0, so callers must look at the count as
  // well as the result.
  BOOL ok = ::ReadFile(reinterpret_cast<HANDLE>(handle), buffer, count, &n, nullptr);
  if (read) *read = n;
  return ok != FALSE;
}

bool WriteFile(RawHandle handle, const void* buffer, std::uint32_t count,
               std::uint32_t* written) {
  DWORD n = 0;
  BOOL ok = ::WriteFile(reinterpret_cast<HANDLE>(handle), buffer, count, &n, nullptr);
  if (written) *written = n;
  return ok != FALSE;
}

bool GetFileSize(RawHandle handle, std::uint64_t* size) {
  LARGE_INTEGER li;
  // On failure *size keeps its old value.
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &li)) return false;
  *size = static_cast<std::uint64_t>(li.QuadPart);
  return true;
}

bool DeleteFile(std::u16string_view path) {
  std::u16string z(path);
  return ::DeleteFileW(reinterpret_cast<LPCWSTR>(z.c_str())) != FALSE;
}


bool GetFileIdentity(std::u16string_view path, FileIdentity* identity) {
  // Backup semantics open folders as well; no access right is needed to read the identity.
  const UniqueHandle h = CreateFile(path, 0, kFileShareRead | kFileShareWrite | kFileShareDelete,
                                    kOpenExisting, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(h.get()), &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool MoveFileEx(std::u16string_view from, std::u16string_view to, std::uint32_t flags) {
  const std::u16string f(from), t(to);
  return ::MoveFileExW(reinterpret_cast<LPCWSTR>(f.c_str()), reinterpret_cast<LPCWSTR>(t.c_str()),
                       flags) != FALSE;
}

}  // namespace os

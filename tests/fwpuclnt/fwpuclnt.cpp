// A stand-in for the filtering platform's user-mode library, for the tests under Wine only
// (Wine's own aborts in FwpmGetAppIdFromFileName0). It answers as Windows does: the file's
// full path in the kernel's device form, lower case, as a NUL-terminated wide string.
#include <windows.h>

#include <string>

namespace {

struct Blob {
  UINT32 size;
  UINT8* data;
};

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* file_name,
                                                                         Blob** app_id) {
  if (!file_name || !app_id) return ERROR_INVALID_PARAMETER;
  wchar_t full[MAX_PATH * 4];
  const DWORD n = ::GetFullPathNameW(file_name, MAX_PATH * 4, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) return ERROR_INVALID_PARAMETER;
  const DWORD attributes = ::GetFileAttributesW(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  if (n < 3 || full[1] != L':' || full[2] != L'\\') return ERROR_INVALID_PARAMETER;
  std::wstring device = L"\\device\\harddiskvolume1" + std::wstring(full + 2);
  ::CharLowerBuffW(&device[0], static_cast<DWORD>(device.size()));
  const SIZE_T bytes = (device.size() + 1) * sizeof(wchar_t);
  Blob* blob = static_cast<Blob*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(Blob) + bytes));
  if (!blob) return ERROR_NOT_ENOUGH_MEMORY;
  blob->size = static_cast<UINT32>(bytes);
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  ::CopyMemory(blob->data, device.c_str(), bytes);
  *app_id = blob;
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) void WINAPI FwpmFreeMemory0(void** p) {
  if (!p || !*p) return;
  ::HeapFree(::GetProcessHeap(), 0, *p);
  *p = nullptr;
}

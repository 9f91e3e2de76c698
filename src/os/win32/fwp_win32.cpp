#include <windows.h>
#include <fwpmu.h>

#include "os/fwp.h"

namespace os {

static_assert(sizeof(FwpByteBlob) == sizeof(FWP_BYTE_BLOB), "the blob is FWP_BYTE_BLOB");

std::uint32_t FwpmGetAppIdFromFileName0(const char16_t* file_name, FwpByteBlob** app_id) {
  FWP_BYTE_BLOB* blob = nullptr;
  const DWORD rc =
      ::FwpmGetAppIdFromFileName0(reinterpret_cast<const wchar_t*>(file_name), &blob);
  if (app_id) *app_id = rc == ERROR_SUCCESS ? reinterpret_cast<FwpByteBlob*>(blob) : nullptr;
  return rc;
}

void FwpmFreeMemory0(FwpByteBlob** app_id) {
  if (!app_id || !*app_id) return;
  void* p = *app_id;
  ::FwpmFreeMemory0(&p);
  *app_id = nullptr;
}

}  // namespace os

#pragma once
// The filtering platform's application identifier of an executable, shaped like
// FwpmGetAppIdFromFileName0 / FwpmFreeMemory0: a blob whose data is the executable's path in
// the kernel's device form ("\device\harddiskvolume1\program files\...\app.exe"), lower
// case, as a NUL-terminated wide string.
//
// posix: the device form of the file's real path (symbolic links resolved): the volume
// "\device\harddiskvolume1", then the path with backslashes, in lower case like Windows.
#include <cstdint>

namespace os {

// The layout of FWP_BYTE_BLOB.
struct FwpByteBlob {
  std::uint32_t size;
  std::uint8_t* data;
};

// 0, or a Win32 code (2 when there is no such file); `*app_id` belongs to the caller.
std::uint32_t FwpmGetAppIdFromFileName0(const char16_t* file_name, FwpByteBlob** app_id);

// Releases what FwpmGetAppIdFromFileName0 gave and sets `*app_id` to null.
void FwpmFreeMemory0(FwpByteBlob** app_id);

}  // namespace os

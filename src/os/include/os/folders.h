#pragma once
// Machine-wide folders. win32: the shell's and the system's own. posix: places under the
// machine root, laid out as on a Windows system drive:
//   <root>/drive_c                     the system drive's root (its filesystem gives the
//                                      volume serial of C:, see os/volume.h)
//   <root>/drive_c/ProgramData         the common application-data folder
//   <root>/drive_c/Windows/System32    the system directory
// Narrow forms are in the ANSI code page (UTF-8 on posix).
#include <string>

#include "os/error.h"

#ifdef _WIN32
#undef GetSystemDirectory
#undef CreateDirectory
#endif

namespace os {

// The shell folder CSIDL_COMMON_APPDATA (35), created if missing. False with the last error
// when it cannot be had.
bool GetCommonAppDataFolder(std::u16string* path);
bool GetCommonAppDataFolderA(std::string* path);

// The system directory, as GetSystemDirectory gives it (never created by this layer).
bool GetSystemDirectory(std::u16string* path);
bool GetSystemDirectoryA(std::string* path);

// The root of the drive the system lives on, with its separator: "C:\" on win32 (the first
// three characters of the system directory), "<root>/drive_c/" on posix.
bool GetSystemDriveRoot(std::u16string* path);

// CreateDirectoryA with default security; false with the last error (183 when it exists,
// 3 when a parent is missing).
bool CreateDirectoryA(const char* path);

}  // namespace os

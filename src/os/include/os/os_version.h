#pragma once
// The version of the running system.
//
// posix: the stand-in reports Windows 6.1.7601 on the NT platform (what a fresh Wine prefix
// reports, so that both builds' tests see one version).
#include <cstdint>

#ifdef _WIN32
#undef GetVersionEx
#endif

namespace os {

inline constexpr std::uint32_t kVerPlatformWin32Nt = 2;

struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platform_id = 0;
};

// GetVersionExA. Under a compatibility shim it may report less than the system is.
bool GetVersionEx(OsVersion* version);

// RtlGetVersion of the ntdll.dll already loaded in the process, asked with an extended record
// (284 bytes): the system's true version. False when the module or the export is missing or
// the call returns a non-zero status.
bool RtlGetVersion(OsVersion* version);

}  // namespace os

#include "os/os_version.h"

namespace os {
namespace {
constexpr OsVersion kStandInVersion{6, 1, 7601, kVerPlatformWin32Nt};
}

bool GetVersionEx(OsVersion* version) {
  *version = kStandInVersion;
  return true;
}

bool RtlGetVersion(OsVersion* version) {
  *version = kStandInVersion;
  return true;
}

}  // namespace os

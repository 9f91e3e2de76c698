#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/volume.h"
#include "os_posix/hardware.h"
#include "os_posix/machine_root.h"

namespace os {

bool GetVolumeSerialNumber(const char* root, std::uint32_t* serial) {
  const std::string r = root ? root : "";
  if (r != "c:\\" && r != "C:\\" && r != "c:/" && r != "C:/") {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  const posix::Hardware hw = posix::CurrentHardware();
  if (hw.described) {
    if (!hw.volume_serial) {
      SetLastError(kErrorPathNotFound);
      return false;
    }
    *serial = *hw.volume_serial;
    return true;
  }
  // The filesystem that holds, or will hold, the drive's root.
  std::string path = posix::MachineRoot() + "/drive_c";
  while (::access(path.c_str(), F_OK) != 0) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      path.assign(1, slash == 0 ? '/' : '.');
      break;
    }
    path.resize(slash);
  }
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  *serial = static_cast<std::uint32_t>(st.f_fsid);
  return true;
}

}  // namespace os

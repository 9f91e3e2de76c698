// The system folders as places under the machine root (layout in os/folders.h).
#include <sys/stat.h>

#include <cerrno>

#include "os/folders.h"
#include "os_posix/machine_root.h"
#include "os_posix/utf8.h"

namespace os {
namespace {
std::string DriveRoot() { return posix::MachineRoot() + "/drive_c"; }
}  // namespace

bool GetCommonAppDataFolderA(std::string* path) {
  const std::string folder = DriveRoot() + "/ProgramData";
  if (const ErrorCode rc = posix::CreateDirectories(folder)) {
    SetLastError(rc);
    return false;
  }
  *path = folder;
  return true;
}

bool GetCommonAppDataFolder(std::u16string* path) {
  std::string narrow;
  if (!GetCommonAppDataFolderA(&narrow)) return false;
  *path = posix::FromUtf8(narrow);
  return true;
}

bool GetSystemDirectoryA(std::string* path) {
  *path = DriveRoot() + "/Windows/System32";
  return true;
}

bool GetSystemDirectory(std::u16string* path) {
  *path = posix::FromUtf8(DriveRoot() + "/Windows/System32");
  return true;
}

bool GetSystemDriveRoot(std::u16string* path) {
  *path = posix::FromUtf8(DriveRoot() + "/");
  return true;
}

bool CreateDirectoryA(const char* path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  if (::mkdir(native.c_str(), 0755) != 0) {
    SetLastError(errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace os

/*
 * Finds the directory that holds the machine-wide state and creates directory paths. An unset or
 * empty environment variable selects the default.
 */
#include "machine_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace os::posix {

std::string MachineRoot() {
  const char* root = std::getenv("ZIVEDI_ROOT");
  if (root && *root) return root;
  return "/var/lib/zivedi";
}

ErrorCode CreateDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return kErrorPathNotFound;
  // Parents first; a component that another process makes at the same time is no error.
  for (std::string::size_type pos = 1; pos <= path.size(); ++pos) {
    // Stops at each slash and at the end: "/a/b" gives "/a", then "/a/b".
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // The umask can narrow mkdir's mode, so chmod sets it in full, on newly made directories only.
    if (::mkdir(part.c_str(), mode) == 0) {
      ::chmod(part.c_str(), mode);
      continue;
    }
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return err == EEXIST ? kErrorPathNotFound : ErrorFromErrno(err);
  }
  return kErrorSuccess;
}

}  // namespace os::posix

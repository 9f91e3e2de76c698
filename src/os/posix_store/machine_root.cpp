/*
 * Finds the folder used as the machine root, makes it and folders below it, and opens or lists
 * them. MachineRoot picks the path. CreateDirectories has PrepareMachineRoot settle the root
 * before it makes anything below, and OpenSharedFolder, when asked to create, calls
 * CreateDirectories and then walks down by descriptor, checking folders below its root with
 * IsTrustedFolder. MachineRootProblem turns an error code into text for the user.
 */
#include "os_posix/machine_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "os_posix/errno_code.h"

namespace os::posix {
namespace {

constexpr const char kDefaultRoot[] = "/var/lib/zivedi";

// An empty ZIVEDI_ROOT counts as unset, as in MachineRoot, so the two agree on where the root came
// from.
bool Explicit() {
  const char* root = std::getenv("ZIVEDI_ROOT");
  return root && *root;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; trailing slashes must be gone first, since
// "/a/" would give "/a".
std::string Parent(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// stat follows links, so a link to a folder passes. *err tells a missing path (ENOENT) from
// something that is not a folder (ENOTDIR).
bool IsDirectory(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  *err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return *err == 0;
}

}  // namespace

std::string MachineRoot() {
  const char* root = std::getenv("ZIVEDI_ROOT");
  if (root && *root) return root;
  return kDefaultRoot;
}

ErrorCode PrepareMachineRoot() {
  const std::string root = WithoutTrailingSlashes(MachineRoot());
  int err = 0;
  if (IsDirectory(root, &err)) return kErrorSuccess;
  if (err == ENOTDIR) return kErrorDirectory;
  if (err != ENOENT) return ErrorFromErrno(err);
  // Only a root named by ZIVEDI_ROOT is made here, and only its last level; the default root must
  // already exist.
  if (!Explicit() || !IsDirectory(Parent(root), &err)) return kErrorPathNotFound;
  if (::mkdir(root.c_str(), 0755) == 0 || (errno == EEXIST && IsDirectory(root, &err))) {
    return kErrorSuccess;
  }
  return errno == EEXIST ? kErrorDirectory : ErrorFromErrno(errno);
}

ErrorCode CreateDirectories(const std::string& path, mode_t mode) {
  const std::string root = WithoutTrailingSlashes(MachineRoot());
  const std::string target = WithoutTrailingSlashes(path);
  // The slash in the comparison keeps siblings out: with root "/r", "/r/a" passes and "/r2" does
  // not.
  if (target != root && target.compare(0, root.size() + 1, root + "/") != 0) {
    return kErrorInvalidParameter;
  }
  const ErrorCode rc = PrepareMachineRoot();
  if (rc != kErrorSuccess) return rc;
  // Each level below the root; one that another process makes at the same time is no error.
  for (std::string::size_type pos = root.size() + 1; pos <= target.size(); ++pos) {
    if (pos != target.size() && target[pos] != '/') continue;
    // For root "/r" and target "/r/a/b" this is "/r/a", then "/r/a/b"; a target equal to the root
    // never gets here.
    const std::string part = target.substr(0, pos);
    // The umask cuts the mode given to mkdir, so a new folder has it set again; one already there
    // keeps its own.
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

bool IsTrustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  // Write access for group or others passes only with the sticky bit, as in mode 01777, where
  // users cannot remove or rename each other's entries.
  return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// On success the caller owns the returned descriptor; on -1 *error holds the reason.
int OpenSharedFolder(const std::string& root, const std::string& relative, mode_t mode,
                     bool create, ErrorCode* error) {
  if (create) {
    if (ErrorCode rc = CreateDirectories(root); rc != kErrorSuccess) {
      *error = rc;
      return -1;
    }
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno);
    return -1;
  }
  std::string::size_type begin = 0;
  while (begin < relative.size()) {
    std::string::size_type end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    // Each name is made and opened relative to the folder already open, so renaming a parent
    // midway does not redirect the walk.
    const bool made = create && ::mkdirat(fd, name.c_str(), mode) == 0;
    if (create && !made && errno != EEXIST) {
      *error = ErrorFromErrno(errno);
      ::close(fd);
      return -1;
    }
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      // A symlink (ELOOP) or something else than a folder is nothing to go through.
      *error = err == ENOENT ? (begin >= relative.size() ? kErrorFileNotFound : kErrorPathNotFound)
               : err == ELOOP || err == ENOTDIR ? kErrorAccessDenied
                                                : ErrorFromErrno(err);
      return -1;
    }
    fd = next;
    struct stat st;
    if (made && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
      ::fchmod(fd, mode);  // past the umask
    }
    if (::fstat(fd, &st) != 0 || !IsTrustedFolder(st)) {
      *error = kErrorAccessDenied;
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

bool ListFolder(int dir_fd, std::string_view suffix, std::vector<std::string>* names) {
  // A description of its own: a dup would share the folder's read position.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    // fdopendir takes over fd only when it succeeds; after a failure it is still ours to close.
    if (fd >= 0) ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view file(e->d_name);
    // Names are added to what the list already holds, and a file called exactly like the suffix is
    // left out.
    if (file.size() > suffix.size() && file.ends_with(suffix)) names->emplace_back(file);
  }
  ::closedir(d);
  return true;
}

std::string MachineRootProblem(ErrorCode rc, const std::string& error_text) {
  const bool by_env = Explicit();
  const std::string root = MachineRoot();
  const std::string named = "the machine root " + root + (by_env ? " (ZIVEDI_ROOT)" : "");
  const std::string hint = by_env ? "" : "; set ZIVEDI_ROOT to a folder of your own";
  if (rc == kErrorPathNotFound && !by_env) {
    return named + " does not exist (an installation makes it)" + hint;
  }
  if (rc == kErrorPathNotFound) {
    return named + " cannot be made: its parent folder " +
           Parent(WithoutTrailingSlashes(root)) + " does not exist";
  }
  if (rc == kErrorDirectory) return named + " is not a folder" + hint;
  return named + " is not usable: " + error_text + hint;
}

}  // namespace os::posix

/*
 * Finds the root directory, creates it under narrow conditions and builds directory trees below
 * it. The environment is read again on each call and nothing is cached, so two calls can see
 * different roots. CreateDirectories runs PrepareMachineRoot before it makes any level, and
 * CheckMachineRoot turns that function's result code into text for a person. A missing root is
 * made only when ZIVEDI_ROOT names it and its parent exists; the default root has to be there
 * already.
 */
#include "machine_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "os/machine_root.h"

namespace os::posix {
namespace {

constexpr const char kDefaultRoot[] = "/var/lib/zivedi";

bool Explicit() {
  const char* root = std::getenv("ZIVEDI_ROOT");
  return root && *root;
}

// The size check keeps the root directory itself: "/a//" becomes "/a", while "//" stops at "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/srv/z" gives "/srv" and "/z" gives "/"; a bare "z" gives ".", so a relative root is checked
// against the working directory.
std::string Parent(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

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
  if (!Explicit() || !IsDirectory(Parent(root), &err)) return kErrorPathNotFound;
  // Another process may make the root after the check above, so EEXIST counts as success once the
  // path proves to be a directory.
  if (::mkdir(root.c_str(), 0755) == 0 || (errno == EEXIST && IsDirectory(root, &err))) {
    return kErrorSuccess;
  }
  return errno == EEXIST ? kErrorDirectory : ErrorFromErrno(errno);
}

ErrorCode CreateDirectories(const std::string& path, mode_t mode) {
  const std::string root = WithoutTrailingSlashes(MachineRoot());
  const std::string target = WithoutTrailingSlashes(path);
  // The appended slash keeps siblings out: with root "/a", "/a/b" passes but "/ab" is refused.
  if (target != root && target.compare(0, root.size() + 1, root + "/") != 0) {
    return kErrorInvalidParameter;
  }
  const ErrorCode rc = PrepareMachineRoot();
  if (rc != kErrorSuccess) return rc;
  // Each level below the root; one that another process makes at the same time is no error.
  for (std::string::size_type pos = root.size() + 1; pos <= target.size(); ++pos) {
    // With root "/a" and target "/a/b/c" the cuts fall at 4 and 6, making "/a/b" and then
    // "/a/b/c".
    if (pos != target.size() && target[pos] != '/') continue;
    const std::string part = target.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) {
      ::chmod(part.c_str(), mode);
      continue;
    }
    // Saved first, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return err == EEXIST ? kErrorPathNotFound : ErrorFromErrno(err);
  }
  return kErrorSuccess;
}

}  // namespace os::posix

namespace os {

bool CheckMachineRoot(std::string* problem) {
  const ErrorCode rc = posix::PrepareMachineRoot();
  if (rc == kErrorSuccess) return true;
  const bool by_env = posix::Explicit();
  const std::string root = posix::MachineRoot();
  const std::string named = "the machine root " + root + (by_env ? " (ZIVEDI_ROOT)" : "");
  const std::string hint = by_env ? "" : "; set ZIVEDI_ROOT to a folder of your own";
  if (rc == kErrorPathNotFound && !by_env) {
    *problem = named + " does not exist (an installation makes it)" + hint;
  } else if (rc == kErrorPathNotFound) {
    *problem = named + " cannot be made: its parent folder " +
               posix::Parent(posix::WithoutTrailingSlashes(root)) + " does not exist";
  } else if (rc == kErrorDirectory) {
    *problem = named + " is not a folder" + hint;
  } else {
    *problem = named + " is not usable: " + ErrorText(rc) + hint;
  }
  return false;
}

}  // namespace os

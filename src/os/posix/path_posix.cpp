// The shell's path functions over posix paths: '/' is the root, both '\' and '/' separate.
#include <sys/stat.h>

#include <cerrno>

#include <vector>

#include "os/module.h"
#include "os/path.h"
#include "os_posix/utf8.h"

namespace os {
namespace {

bool IsSep(char16_t c) { return c == u'/' || c == u'\\'; }

// "." and ".." resolved; ".." never climbs above the root, and a relative path keeps the ".."
// it cannot resolve. A trailing separator stays.
std::u16string Canonicalize(const std::u16string& path) {
  const bool absolute = !path.empty() && IsSep(path.front());
  const bool trailing = path.size() > 1 && IsSep(path.back());
  std::vector<std::u16string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i])) ++i;
    std::size_t end = i;
    while (end < path.size() && !IsSep(path[end])) ++end;
    if (end > i) {
      std::u16string part = path.substr(i, end - i);
      if (part == u"..") {
        // "a/../../b" drops "a" at the first ".." and keeps the second, giving "../b"; a kept ".."
        // is not popped by a later one, so "../.." stays whole.
        if (!parts.empty() && parts.back() != u"..") {
          parts.pop_back();
        } else if (!absolute) {
          parts.push_back(std::move(part));
        }
      } else if (part != u".") {
        parts.push_back(std::move(part));
      }
    }
    i = end;
  }
  std::u16string out = absolute ? u"/" : u"";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(u'/');
    out += parts[k];
  }
  // With no parts left the root stands alone, so "/a/../" gives "/" and not "//".
  if (trailing && !parts.empty()) out.push_back(u'/');
  return out;
}

// Asks the kernel about a copy of the path with '\' turned into '/'. Symbolic links are followed,
// so a link whose target is gone counts as missing.
bool Stat(const std::u16string& path, struct stat* st) {
  if (path.empty()) return false;
  std::u16string p = path;
  for (char16_t& c : p) {
    if (c == u'\\') c = u'/';
  }
  return ::stat(posix::ToUtf8(p).c_str(), st) == 0;
}

}  // namespace

// A file that starts with a separator replaces dir: "/a" and "/b" give "/b", while "/a" and "b"
// give "/a/b". The result is built apart from *out, so out may point at dir or file.
bool PathCombine(std::u16string* out, const std::u16string& dir, const std::u16string& file) {
  if (!out) return false;
  std::u16string joined;
  if (file.empty() || !IsSep(file.front())) {
    joined = dir;
    if (!joined.empty() && !file.empty() && !IsSep(joined.back())) joined.push_back(u'/');
  }
  joined += file;
  std::u16string result = Canonicalize(joined);
  if (result.empty() && (dir.empty() || file.empty())) result = u"/";
  if (result.size() >= kMaxPath || dir.size() >= kMaxPath || file.size() >= kMaxPath) {
    out->clear();
    return false;
  }
  *out = std::move(result);
  return true;
}

// Leading separators of more are skipped, or PathCombine would take it as absolute and drop *path.
// PathCombine clears its output on failure, so the local result keeps *path unchanged then.
bool PathAppend(std::u16string* path, const std::u16string& more) {
  if (!path) return false;
  std::size_t skip = 0;
  while (skip < more.size() && IsSep(more[skip])) ++skip;
  std::u16string result;
  if (!PathCombine(&result, *path, more.substr(skip))) return false;
  *path = std::move(result);
  return true;
}

// Cuts at the last separator: "/a/b" becomes "/a", "a/b/" becomes "a/b", and a bare "a" becomes
// empty with true returned. False means there was nothing to remove: null, empty or the root
// alone.
bool PathRemoveFileSpec(std::u16string* path) {
  if (!path || path->empty()) return false;
  std::u16string& p = *path;
  std::size_t last = std::u16string::npos;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (IsSep(p[i])) last = i;
  }
  if (last == std::u16string::npos) {
    p.clear();
    return true;
  }
  if (last == 0) {
    // The root stays; "/a" becomes "/".
    if (p.size() == 1) {
      p = u"/";
      return false;
    }
    p = u"/";
    return true;
  }
  p.resize(last);
  for (char16_t& c : p) {
    if (c == u'\\') c = u'/';
  }
  return true;
}

bool PathFileExists(const std::u16string& path) {
  struct stat st;
  return Stat(path, &st);
}

bool PathIsDirectory(const std::u16string& path) {
  struct stat st;
  return Stat(path, &st) && S_ISDIR(st.st_mode);
}

// An empty result stands for a path of kMaxPath units or more; HostExecutableDirectory hands it on
// unchanged.
std::u16string HostExecutablePath() {
  std::u16string p = posix::FromUtf8(ExecutablePath());
  if (p.size() >= kMaxPath) return std::u16string();
  return p;
}

std::u16string HostExecutableDirectory() {
  std::u16string p = HostExecutablePath();
  if (!p.empty()) PathRemoveFileSpec(&p);
  return p;
}

ErrorCode SHCreateDirectoryEx(const std::u16string& path) {
  if (path.empty() || !IsSep(path.front())) return kErrorBadPathname;
  if (path.size() >= kMaxPath - 12) return kErrorFilenameExcedRange;
  const std::string native = posix::ToUtf8(Canonicalize(path));
  struct stat st;
  if (::stat(native.c_str(), &st) == 0) return kErrorAlreadyExists;
  // Every level from the root down; the ones that exist are passed.
  for (std::size_t end = native.find('/', 1);; end = native.find('/', end + 1)) {
    const std::string level = native.substr(0, end);
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      return err == ENOENT || err == ENOTDIR ? kErrorPathNotFound
             : err == ENAMETOOLONG           ? kErrorFilenameExcedRange
                                             : ErrorFromErrno(err);
    }
    if (::stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
    if (end == std::string::npos || end + 1 >= native.size()) return kErrorSuccess;
  }
}

}  // namespace os

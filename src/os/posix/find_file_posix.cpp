#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "os/find_file.h"
#include "os_posix/fold_case.h"
#include "os_posix/utf8.h"

namespace os {
namespace {

struct Find {
  DIR* dir = nullptr;
  std::u16string pattern;  // folded
  bool every = false;      // "*.*" or "*": no name needs folding
  bool kinds = false;      // FindFields::kKinds
  ~Find() {
    if (dir) ::closedir(dir);
  }
};

// Windows' wildcards on folded names: "*" any run, "?" one character; "*.*" is everything.
bool Matches(const std::u16string& pattern, const std::u16string& name) {
  if (pattern == u"*.*" || pattern == u"*") return true;
  std::size_t p = 0, n = 0, star = std::u16string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool NextMatch(Find& f, FindData* data) {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(f.dir);
    if (!e) {
      SetLastError(errno ? ErrorFromErrno(errno) : kErrorNoMoreFiles);
      return false;
    }
    const std::u16string name = posix::FromUtf8(e->d_name);
    if (!f.every && !Matches(f.pattern, posix::Fold(name))) continue;
    FindData d;
    d.file_name = name;
    if (f.kinds && (e->d_type == DT_DIR || e->d_type == DT_REG)) {
      // The listing tells the kind: a status per entry would double the cost of a tree walk.
      d.attributes |= e->d_type == DT_DIR ? kFileAttributeDirectory : kFileAttributeArchive;
    } else {
      struct stat st;
      const int dfd = ::dirfd(f.dir);
      // One status per entry: only a link needs its target's as well.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // went away meanwhile
      if (S_ISLNK(st.st_mode)) {
        d.attributes |= kFileAttributeReparsePoint;
        if (::fstatat(dfd, e->d_name, &st, 0) != 0) st.st_mode = S_IFREG;  // dangling
      }
      if (S_ISDIR(st.st_mode)) {
        d.attributes |= kFileAttributeDirectory;
      } else {
        d.size = static_cast<std::uint64_t>(st.st_size);
        d.attributes |= kFileAttributeArchive;
      }
      if (!f.kinds && !(st.st_mode & S_IWUSR)) d.attributes |= kFileAttributeReadOnly;
    }
    if (!name.empty() && name[0] == u'.' && name != u"." && name != u"..") {
      d.attributes |= kFileAttributeHidden;
    }
    if (data) *data = std::move(d);
    return true;
  }
}

}  // namespace

bool FindClose(std::uintptr_t find) {
  if (find == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  delete reinterpret_cast<Find*>(find);
  return true;
}

FindHandle FindFirstFile(const std::u16string& pattern, FindData* data, FindFields fields) {
  std::u16string path = pattern;
  for (char16_t& c : path) {
    if (c == u'\\') c = u'/';
  }
  const std::size_t slash = path.rfind(u'/');
  const std::u16string dir = slash == std::u16string::npos ? u"." : (slash == 0 ? u"/" : path.substr(0, slash));
  auto f = std::make_unique<Find>();
  f->pattern = posix::Fold(slash == std::u16string::npos ? path : path.substr(slash + 1));
  f->every = f->pattern == u"*.*" || f->pattern == u"*";
  f->kinds = fields == FindFields::kKinds;
  if (f->pattern.empty()) {
    SetLastError(kErrorFileNotFound);
    return FindHandle();
  }
  f->dir = ::opendir(posix::ToUtf8(dir).c_str());
  if (!f->dir) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(errno));
    return FindHandle();
  }
  if (!NextMatch(*f, data)) {
    if (GetLastError() == kErrorNoMoreFiles) SetLastError(kErrorFileNotFound);
    return FindHandle();
  }
  return FindHandle(reinterpret_cast<std::uintptr_t>(f.release()));
}

bool FindNextFile(const FindHandle& find, FindData* data) {
  if (!find.valid()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return NextMatch(*reinterpret_cast<Find*>(find.get()), data);
}

}  // namespace os

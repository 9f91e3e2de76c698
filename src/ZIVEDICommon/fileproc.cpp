#include "ZIVEDICommon/fileproc.h"

#include "os/path.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\fileproc";

// The text up to and including the later of the last '\' and the last '/'.
std::u16string UpToLastSeparator(const std::u16string& path) {
  const std::size_t last = path.find_last_of(u"\\/");
  if (last == std::u16string::npos) {
    os::SetLastError(kErrorNoPathSeparator);
    return std::u16string();
  }
  return path.substr(0, last + 1);
}

}  // namespace

std::u16string GetPathDir(const char16_t* path) {
  TraceScope scope(kUnit, u"GetPathDir", __LINE__);
  if (!path || !*path) return std::u16string();
  return UpToLastSeparator(path);
}

std::u16string GetParentDir(const char16_t* path) {
  TraceScope scope(kUnit, u"GetParentDir", __LINE__);
  if (!path || !*path) return std::u16string();
  std::u16string dir = path;
  if (dir.back() == u'\\' || dir.back() == u'/') dir.pop_back();
  return UpToLastSeparator(dir);
}

bool IsDirExists(const char16_t* path) {
  TraceScope scope(kUnit, u"IsDirExists", __LINE__);
  if (!path || !*path) {
    os::SetLastError(kErrorNoPathSeparator);
    return false;
  }
  return os::PathIsDirectory(path);
}

bool CreateDirTree(const char16_t* path) {
  TraceScope scope(kUnit, u"CreateDirTree", __LINE__);
  if (!path || !*path) return false;
  if (IsDirExists(path)) return true;
  if (os::SHCreateDirectoryEx(path) == 0) return true;
  const std::u16string parent = GetParentDir(path);
  if (parent.empty()) return false;
  if (!CreateDirTree(parent.c_str())) return false;
  return os::SHCreateDirectoryEx(path) == 0;
}

}  // namespace zivedi

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>

#include "os/path.h"

namespace os {
namespace {

// The pointer lasts only as long as s; a temporary such as Native(dir) lives until the end of the
// call it is passed to.
LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

// The shell's functions know only '\'.
std::u16string Native(std::u16string s) {
  std::replace(s.begin(), s.end(), u'/', u'\\');
  return s;
}

}  // namespace

// Failure clears *out, whereas PathAppend leaves its path as it was.
bool PathCombine(std::u16string* out, const std::u16string& dir, const std::u16string& file) {
  if (!out) return false;
  // The shell reads at most MAX_PATH characters of each input; longer ones cannot fit.
  if (dir.size() >= kMaxPath || file.size() >= kMaxPath) {
    out->clear();
    return false;
  }
  wchar_t buf[MAX_PATH] = {};
  if (!::PathCombineW(buf, W(Native(dir)), W(Native(file)))) {
    out->clear();
    return false;
  }
  out->assign(reinterpret_cast<const char16_t*>(buf));
  return true;
}

bool PathAppend(std::u16string* path, const std::u16string& more) {
  if (!path || path->size() >= kMaxPath || more.size() >= kMaxPath) return false;
  // The zeros terminate the path, as the copy below brings no terminator.
  wchar_t buf[MAX_PATH] = {};
  std::u16string p = Native(*path);
  std::copy(p.begin(), p.end(), buf);
  if (!::PathAppendW(buf, W(Native(more)))) return false;
  path->assign(reinterpret_cast<const char16_t*>(buf));
  return true;
}

bool PathRemoveFileSpec(std::u16string* path) {
  if (!path) return false;
  std::u16string p = Native(*path);
  std::u16string buf = p;
  // The shell shortens the text in place and buf keeps its old size, so assigning from c_str()
  // stops at the new end: C:/app/x.exe becomes C:\app.
  const bool removed = ::PathRemoveFileSpecW(reinterpret_cast<LPWSTR>(buf.data())) != FALSE;
  path->assign(buf.c_str());
  return removed;
}

bool PathFileExists(const std::u16string& path) { return ::PathFileExistsW(W(Native(path))); }

bool PathIsDirectory(const std::u16string& path) {
  return ::PathIsDirectoryW(W(Native(path))) != FALSE;
}

std::u16string HostExecutablePath() {
  wchar_t buf[MAX_PATH] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  // A result of MAX_PATH means the path was cut.
  if (n == 0 || n >= MAX_PATH) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(buf), n);
}

std::u16string HostExecutableDirectory() {
  std::u16string p = HostExecutablePath();
  if (!p.empty()) PathRemoveFileSpec(&p);
  return p;
}

ErrorCode SHCreateDirectoryEx(const std::u16string& path) {
  return static_cast<ErrorCode>(::SHCreateDirectoryExW(nullptr, W(Native(path)), nullptr));
}

}  // namespace os

#pragma once
// Shell-style path helpers over UTF-16 paths. Both '\' and '/' separate; results use the
// native separator ('\' on win32, '/' on posix). Results are limited to 260 characters with
// the NUL (MAX_PATH), as the shell's functions are.
//
// posix: a path is absolute when it starts with a separator; there are no drive letters.
#include <string>

#include "os/error.h"

// <windows.h> maps these names to their A/W variants; in a file that includes both, the
// layer's functions keep their own names.
#ifdef _WIN32
#undef PathCombine
#undef PathAppend
#undef PathRemoveFileSpec
#undef PathFileExists
#undef PathIsDirectory
#undef SHCreateDirectoryEx
#endif

namespace os {

inline constexpr std::size_t kMaxPath = 260;

// The separator of the helpers' results.
#ifdef _WIN32
inline constexpr char16_t kNativePathSeparator = u'\\';
#else
inline constexpr char16_t kNativePathSeparator = u'/';
#endif

// `dir` and `file` joined and canonicalised ("." and ".." resolved); an absolute `file`
// replaces `dir`. False, with `out` emptied, when the result would not fit.
bool PathCombine(std::u16string* out, const std::u16string& dir, const std::u16string& file);

// Appends `more` to `path` as one more level (a leading separator of `more` does not make it
// absolute) and canonicalises. False, with `path` unchanged, when the result would not fit.
bool PathAppend(std::u16string* path, const std::u16string& more);

// Removes the last element and its separator ("C:\a\b.txt" -> "C:\a", a root stays a root).
// False when nothing was removed.
bool PathRemoveFileSpec(std::u16string* path);

// True when the path names an existing file or directory.
bool PathFileExists(const std::u16string& path);

// True when the path names an existing directory.
bool PathIsDirectory(const std::u16string& path);

// Creates the folder `path` (absolute) with every missing parent. 0, or 183 when it exists
// already, 161 for a relative path, 206 when it is too long (248 characters or more), 3 when a
// file stands on the way, 5 access denied.
ErrorCode SHCreateDirectoryEx(const std::u16string& path);

// The running program's own file (GetModuleFileName of the process), and its directory.
// Empty when it cannot be told or does not fit in 260 characters.
std::u16string HostExecutablePath();
std::u16string HostExecutableDirectory();

}  // namespace os

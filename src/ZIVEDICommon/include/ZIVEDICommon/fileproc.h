#pragma once
// Folder helpers of the file download. Both '\' and '/' separate.
#include <string>

#include "os/error.h"

namespace zivedi {

// Set as the last error when a path has no separator where one is needed, or is empty.
inline constexpr os::ErrorCode kErrorNoPathSeparator = 20100001;

// The text up to and including the last separator; empty (and the last error above) without one.
std::u16string GetPathDir(const char16_t* path);

// The parent of a folder path (one trailing separator ignored), with its trailing separator.
std::u16string GetParentDir(const char16_t* path);

bool IsDirExists(const char16_t* path);

// True when the folder exists afterwards; missing parents are created.
bool CreateDirTree(const char16_t* path);

}  // namespace zivedi

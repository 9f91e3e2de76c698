#pragma once
// Directory enumeration shaped like FindFirstFileW / FindNextFileW, with an owning find
// handle (FindClose).
//
// posix: the pattern's last component is matched without regard to case, "*" any run and
// "?" one character, "*.*" every name (as on Windows, also one without a dot); "." and ".."
// are listed like on Windows; the order is the directory's own. A symbolic link is listed
// with its target's kind and FILE_ATTRIBUTE_REPARSE_POINT (a dangling one as a file).
// Errors: 3 folder missing, 2 nothing matched, 5 unreadable folder.
#include <cstdint>
#include <string>

#include "os/handle.h"

#ifdef _WIN32
#undef FindFirstFile
#undef FindNextFile
#endif

namespace os {

inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

struct FindData {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::u16string file_name;
};

bool FindClose(std::uintptr_t find);

using FindHandle = UniqueAny<HandleTraits<std::uintptr_t, &FindClose, std::uintptr_t{0}>>;

// What the caller needs of each entry. kKinds: names and the directory, link and hidden
// attributes only. posix then takes an entry's kind from the directory listing and asks for its
// status only where the listing cannot tell (a link, a file system that does not say), so
// `size` and the read-only attribute are left out; Windows lists everything at no cost and
// reports it all either way.
enum class FindFields { kAll, kKinds };

// The first entry matching `pattern` ("C:\dir\*.*"); an empty handle with the last error
// when nothing matched or the folder cannot be read.
FindHandle FindFirstFile(const std::u16string& pattern, FindData* data,
                         FindFields fields = FindFields::kAll);

// The next entry; false with 18 after the last one.
bool FindNextFile(const FindHandle& find, FindData* data);

}  // namespace os

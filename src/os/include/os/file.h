#pragma once
// Files, shaped like CreateFileW / ReadFile / WriteFile. Paths are UTF-16 in the native form
// (the path helpers produce it). CreateFile returns the handle's owner; on the posix backend
// ReadFile and WriteFile work on every handle that carries bytes (files and pipes).
#include <cstdint>
#include <string_view>

#include "os/handle.h"

#ifdef _WIN32
#undef CreateFile
#undef DeleteFile
#undef MoveFileEx
#endif

namespace os {

inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;

inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kFileShareDelete = 0x4;

// Creation dispositions.
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;

inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

inline constexpr ErrorCode kErrorFileExists = 80;

// Opens or creates `path`. Returns the handle, or one holding kInvalidHandle with the last
// error: 2 no such file, 3 no such folder on the way, 5 access denied (also for a folder), 80
// kCreateNew on an existing file. kCreateAlways and kOpenAlways succeed on an existing file with last error 183,
// as on Windows; otherwise success leaves the last error 0.
UniqueHandle CreateFile(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                        std::uint32_t disposition, std::uint32_t flags_and_attributes);

// Blocks until at least one byte arrived (pipes) or up to `count` bytes were read (files).
// True with *read = 0 at the end of a file; false with the last error otherwise (109 when the
// other end of a pipe is gone).
bool ReadFile(RawHandle handle, void* buffer, std::uint32_t count, std::uint32_t* read);

// Writes `count` bytes, or reports how many went out before the failure.
bool WriteFile(RawHandle handle, const void* buffer, std::uint32_t count,
               std::uint32_t* written);

// The size of an open file; false with the last error for a handle that is no file.
bool GetFileSize(RawHandle handle, std::uint64_t* size);

bool DeleteFile(std::u16string_view path);

// What tells one file or folder from every other on the machine, whatever path leads to it:
// the volume's serial number and the file index (posix: device and inode).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
  bool operator<(const FileIdentity& o) const {
    return volume != o.volume ? volume < o.volume : index < o.index;
  }
};

// The identity of what `path` leads to, through any links on the way; folders too. False with
// the last error (2, 3, 5).
bool GetFileIdentity(std::u16string_view path, FileIdentity* identity);

inline constexpr std::uint32_t kMoveFileReplaceExisting = 0x1;

// Renames `from` to `to` within one volume in one step; with kMoveFileReplaceExisting an
// existing file `to` is replaced (never a folder: 5), else that fails with 183.
bool MoveFileEx(std::u16string_view from, std::u16string_view to, std::uint32_t flags);

}  // namespace os

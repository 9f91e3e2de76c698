#pragma once
// The registry, shaped like the Win32 functions of the same names. Every function returns the
// registry's result code (0, 2 key or value missing, 5 access denied, 6 bad key, 87 bad
// parameter, 234 buffer too small, 259 no more items, 1018 key deleted) and, like Windows,
// leaves the thread's last error alone.
//
// win32: the real API; a 32-bit module sees the 32-bit view of a 64-bit machine.
// posix: hives of our own under the machine root (<root>/registry/HKEY_LOCAL_MACHINE.reg,
// HKEY_USERS.reg and one file per account, in the text of a .reg export). HKEY_CURRENT_USER is
// HKEY_USERS\<SID of the process's effective user>, HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes (the per-user half of the merged view is left out).
// Writes replace a hive file atomically. Unlike Windows, key names with a lone surrogate or a
// line break and keys deeper than 512 levels are refused with 87 (the text cannot keep them).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/error.h"
#include "os/handle.h"

// <windows.h> maps these names to their A/W variants; in a file that includes both, the
// layer's functions keep their own names.
#ifdef _WIN32
#undef RegOpenKeyEx
#undef RegCreateKeyEx
#undef RegQueryValueEx
#undef RegSetValueEx
#undef RegDeleteValue
#undef RegDeleteKey
#undef RegDeleteTree
#undef RegEnumValue
#undef RegEnumKey
#undef SHGetValue
#endif

namespace os {

using RegKey = std::uintptr_t;

inline constexpr RegKey kHkeyClassesRoot = 0x80000000u;
inline constexpr RegKey kHkeyCurrentUser = 0x80000001u;
inline constexpr RegKey kHkeyLocalMachine = 0x80000002u;
inline constexpr RegKey kHkeyUsers = 0x80000003u;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

inline constexpr ErrorCode kErrorKeyDeleted = 1018;

ErrorCode RegCloseKey(RegKey key);

// Owns an opened key (never one of the predefined roots).
using UniqueRegKey = UniqueAny<HandleTraits<RegKey, &RegCloseKey, RegKey{0}>>;

// Opens `subkey` (null or empty: the key itself, opened again) below `key`.
ErrorCode RegOpenKeyEx(RegKey key, const char16_t* subkey, std::uint32_t access,
                       UniqueRegKey* result);

// Opens `subkey`, creating it and any missing parent. `created` tells which happened.
ErrorCode RegCreateKeyEx(RegKey key, const char16_t* subkey, std::uint32_t access,
                         UniqueRegKey* result, bool* created = nullptr);

// A value's type and data (name null or empty: the key's default value). Without `data`,
// `size` receives the data's size; with it, `size` is the buffer's size in and the data's
// size out, and a buffer too small gives 234 with the needed size (the buffer's content is
// then undefined). Strings come as stored: no NUL is added.
ErrorCode RegQueryValueEx(RegKey key, const char16_t* name, std::uint32_t* type, void* data,
                          std::uint32_t* size);

ErrorCode RegSetValueEx(RegKey key, const char16_t* name, std::uint32_t type, const void* data,
                        std::uint32_t size);

ErrorCode RegDeleteValue(RegKey key, const char16_t* name);

// Deletes `subkey` of `key`, which must have no subkeys of its own (5 otherwise).
ErrorCode RegDeleteKey(RegKey key, const char16_t* subkey);

// Deletes `subkey` (null: every subkey and value of `key`) with everything below it.
ErrorCode RegDeleteTree(RegKey key, const char16_t* subkey);

// The index-th subkey's name, in the registry's order; 259 past the last.
ErrorCode RegEnumKey(RegKey key, std::uint32_t index, std::u16string* name);

// The index-th value; 259 past the last.
ErrorCode RegEnumValue(RegKey key, std::uint32_t index, std::u16string* name,
                       std::uint32_t* type, std::vector<std::uint8_t>* data);

// The shell's reader: opens `subkey` for querying and reads one value. REG_EXPAND_SZ data
// comes with its environment variables expanded, as REG_SZ.
ErrorCode SHGetValue(RegKey key, const char16_t* subkey, const char16_t* value,
                     std::uint32_t* type, void* data, std::uint32_t* size);

// Writes a string value with its NUL.
inline ErrorCode RegSetStringValue(RegKey key, const char16_t* name, const std::u16string& text,
                                   std::uint32_t type = kRegSz) {
  return RegSetValueEx(key, name, type, text.c_str(),
                       static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t)));
}

inline ErrorCode RegSetDwordValue(RegKey key, const char16_t* name, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value),
                                 static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 24)};
  return RegSetValueEx(key, name, kRegDword, bytes, 4);
}

}  // namespace os

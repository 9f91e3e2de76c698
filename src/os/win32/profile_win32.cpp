/*
 * Forwards INI file reads and writes to the Win32 profile functions, in wide and ANSI forms.
 */
#include <windows.h>

#include "os/profile.h"

namespace os {
namespace {
LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }
}  // namespace

// Returns the number of characters copied, without the terminator; longer text is cut to fit. A
// null section or key fetches a list of names instead, each ended by a zero.
std::uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key,
                                      const char16_t* default_value, char16_t* buffer,
                                      std::uint32_t size, const char16_t* file) {
  return ::GetPrivateProfileStringW(W(section), W(key), W(default_value),
                                    reinterpret_cast<LPWSTR>(buffer), size, W(file));
}

// A null value deletes the key, and a null key deletes the whole section.
bool WritePrivateProfileString(const char16_t* section, const char16_t* key,
                               const char16_t* value, const char16_t* file) {
  return ::WritePrivateProfileStringW(W(section), W(key), W(value), W(file)) != FALSE;
}

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t size, const char* file) {
  return ::GetPrivateProfileStringA(section, key, default_value, buffer, size, file);
}

// A file name without a directory refers to the Windows directory, not the current one.
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file) {
  return ::WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

}  // namespace os

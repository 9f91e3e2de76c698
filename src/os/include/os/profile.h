#pragma once
// Profile (INI) files, shaped like GetPrivateProfileString / WritePrivateProfileString.
// Sections and keys are found without regard to case; a value comes trimmed of surrounding
// blanks and of one pair of enclosing quotes. A result that does not fit is cut to the buffer
// (size - 1 characters and a NUL; for the lists of names, size - 2 and two NULs).
//
// win32: the real functions. posix: our own reader and writer; a file without a byte-order
// mark is UTF-8 (the posix build's ANSI code page), one with a UTF-16LE mark is UTF-16LE.
// A write changes only the lines it must and replaces the file atomically.
#include <cstdint>

// <windows.h> maps these names to their A/W variants; in a file that includes both, the
// layer's functions keep their own names.
#ifdef _WIN32
#undef GetPrivateProfileString
#undef WritePrivateProfileString
#endif

namespace os {

// section null: every section name; key null: every key of the section. Each name ends with a
// NUL and the list with a second one. The result is the count written without the last NUL.
// A missing file gives the default and sets the last error to 2.
std::uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key,
                                      const char16_t* default_value, char16_t* buffer,
                                      std::uint32_t size, const char16_t* file);

// key null deletes the section, value null deletes the key. A missing file is created (its
// folder is not). False with the last error set on failure.
bool WritePrivateProfileString(const char16_t* section, const char16_t* key,
                               const char16_t* value, const char16_t* file);

// The narrow forms: text in the ANSI code page, file name too.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t size, const char* file);
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file);

}  // namespace os

/*
 * Forwards text conversions to the Win32 functions of the same names.
 */
#include <windows.h>

#include "os/codepage.h"

namespace os {

// The pointer casts below need units of equal size.
static_assert(sizeof(char16_t) == sizeof(WCHAR));

int MultiByteToWideChar(std::uint32_t code_page, std::uint32_t flags, const char* src,
                        int src_len, char16_t* dst, int dst_capacity) {
  return ::MultiByteToWideChar(code_page, flags, src, src_len, reinterpret_cast<LPWSTR>(dst),
                               dst_capacity);
}

int WideCharToMultiByte(std::uint32_t code_page, std::uint32_t flags, const char16_t* src,
                        int src_len, char* dst, int dst_capacity) {
  // The last two arguments stay null, as Windows requires for UTF-8; use of a default character
  // goes unreported.
  return ::WideCharToMultiByte(code_page, flags, reinterpret_cast<LPCWSTR>(src), src_len, dst,
                               dst_capacity, nullptr, nullptr);
}

}  // namespace os

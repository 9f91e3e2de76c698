#pragma once
// The system's text conversions, shaped like WideCharToMultiByte / MultiByteToWideChar.
// Lengths are counts of units; a negative source length means "up to and including the NUL".
// A destination capacity of 0 measures. Results are counts, or 0 with the last error set:
// 87 bad parameter or code page, 122 destination too small, 1004 bad flags, 1113 invalid input
// when kMbErrInvalidChars / kWcErrInvalidChars asked for failure instead of replacement.
//
// Supported code pages: 65001 (UTF-8) both ways, 936 (GBK as Windows defines it) to UTF-16.
// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart; a lone surrogate becomes
// EF BF BD. In 936 an invalid or truncated double byte becomes '?'.
#include <cstdint>

namespace os {

// The ANSI code page of the process (CP_ACP); on posix it is UTF-8, as every modern locale is.
inline constexpr std::uint32_t kCodePageAnsi = 0;
// The ANSI code page of the calling thread's locale (CP_THREAD_ACP); UTF-8 on posix as well.
inline constexpr std::uint32_t kCodePageThreadAnsi = 3;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;
inline constexpr std::uint32_t kCodePageGbk = 936;

inline constexpr std::uint32_t kMbPrecomposed = 0x01;
inline constexpr std::uint32_t kMbErrInvalidChars = 0x08;
inline constexpr std::uint32_t kWcErrInvalidChars = 0x80;

inline constexpr std::uint32_t kErrorInvalidFlags = 1004;

int MultiByteToWideChar(std::uint32_t code_page, std::uint32_t flags, const char* src,
                        int src_len, char16_t* dst, int dst_capacity);

// No default character: code page 65001 has none.
int WideCharToMultiByte(std::uint32_t code_page, std::uint32_t flags, const char16_t* src,
                        int src_len, char* dst, int dst_capacity);

}  // namespace os

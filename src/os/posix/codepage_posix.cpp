// Our own conversions with the results Windows gives, invalid input included.
#include <cstddef>
#include <cstring>

#include "gbk_table.h"
#include "os/codepage.h"
#include "os/error.h"
#include "os_posix/utf8.h"

namespace os {
namespace {

// Lets a caller leave with the error in one statement. 0 cannot be mistaken for success, because
// input is never empty by the time a pass runs and any input yields at least one output unit.
int Fail(ErrorCode code) {
  SetLastError(code);
  return 0;
}

// Code page 936: 0x00..0x7F as is, 0x80 the euro sign, 0xFF U+F8F5, 0x81..0xFE lead bytes.
// A lead byte with an invalid trail byte becomes one '?' for both bytes, except before a NUL,
// which stays; a lead byte at the end becomes '?'. Each input byte yields at most one unit.
template <bool kWrite>
posix::Conversion GbkPass(const unsigned char* s, std::size_t n, char16_t* d, std::size_t cap,
                          bool stop_on_invalid) {
  posix::Conversion p;
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < n) {
    unsigned char b = s[i];
    char16_t c;
    if (b < 0x80) {
      c = b;
      ++i;
    } else if (b == 0x80) {
      c = 0x20AC;
      ++i;
    } else if (b == 0xFF) {
      c = 0xF8F5;
      ++i;
    } else {
      c = 0;
      if (i + 1 < n) {
        unsigned char t = s[i + 1];
        if (t >= detail::kGbkTrailFirst && t <= detail::kGbkTrailLast)
          c = detail::kGbkDoubleByte[b - detail::kGbkLeadFirst][t - detail::kGbkTrailFirst];
        i += t == 0 ? 1 : 2;
      } else {
        i += 1;
      }
      if (c == 0) {
        p.invalid = true;
        if (stop_on_invalid) return p;
        c = u'?';
      }
    }
    if constexpr (kWrite) {
      if (cap == o) {
        p.overflow = true;
        p.count = o;
        return p;
      }
      d[o] = c;
    }
    ++o;
  }
  p.count = o;
  return p;
}

posix::Conversion DecodeGbk(const unsigned char* s, std::size_t n, char16_t* d, std::size_t cap,
                            bool stop_on_invalid) {
  return d ? GbkPass<true>(s, n, d, cap, stop_on_invalid)
           : GbkPass<false>(s, n, nullptr, 0, stop_on_invalid);
}

// Measures (capacity 0) or converts into dst; a full destination fails with 122 after
// writing what fit, as Windows does.
template <class In, class Out>
int Run(posix::Conversion (*convert)(const In*, std::size_t, Out*, std::size_t, bool),
        const In* src, std::size_t n, Out* dst, int capacity, bool stop_on_invalid) {
  const posix::Conversion p =
      capacity == 0 ? convert(src, n, nullptr, 0, stop_on_invalid)
                    : convert(src, n, dst, static_cast<std::size_t>(capacity), stop_on_invalid);
  if (p.invalid && stop_on_invalid) return Fail(kErrorNoUnicodeTranslation);
  if (p.overflow) return Fail(kErrorInsufficientBuffer);
  if (p.count > 0x7FFFFFFF) return Fail(kErrorInvalidParameter);
  return static_cast<int>(p.count);
}

}  // namespace

int MultiByteToWideChar(std::uint32_t code_page, std::uint32_t flags, const char* src,
                        int src_len, char16_t* dst, int dst_capacity) {
  if (!src || src_len == 0 || dst_capacity < 0 || (!dst && dst_capacity > 0) ||
      (dst && static_cast<const void*>(dst) == static_cast<const void*>(src)))
    return Fail(kErrorInvalidParameter);
  std::size_t n = src_len < 0 ? std::strlen(src) + 1 : static_cast<std::size_t>(src_len);
  const auto* in = reinterpret_cast<const unsigned char*>(src);
  bool stop = (flags & kMbErrInvalidChars) != 0;
  if (code_page == kCodePageAnsi || code_page == kCodePageThreadAnsi) code_page = kCodePageUtf8;
  switch (code_page) {
    case kCodePageUtf8:
      if (flags & ~kMbErrInvalidChars) return Fail(kErrorInvalidFlags);
      return Run(posix::DecodeUtf8, in, n, dst, dst_capacity, stop);
    case kCodePageGbk:
      // Precomposed, composite and glyph characters change nothing in this code page.
      if (flags & ~(kMbPrecomposed | 0x02u | 0x04u | kMbErrInvalidChars))
        return Fail(kErrorInvalidFlags);
      return Run(DecodeGbk, in, n, dst, dst_capacity, stop);
    default:
      return Fail(kErrorInvalidParameter);
  }
}

int WideCharToMultiByte(std::uint32_t code_page, std::uint32_t flags, const char16_t* src,
                        int src_len, char* dst, int dst_capacity) {
  if (!src || src_len == 0 || dst_capacity < 0 || (!dst && dst_capacity > 0) ||
      (dst && static_cast<const void*>(dst) == static_cast<const void*>(src)))
    return Fail(kErrorInvalidParameter);
  std::size_t n;
  if (src_len < 0) {
    n = 0;
    while (src[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<std::size_t>(src_len);
  }
  if (code_page != kCodePageUtf8 && code_page != kCodePageAnsi &&
      code_page != kCodePageThreadAnsi)
    return Fail(kErrorInvalidParameter);
  if (flags & ~kWcErrInvalidChars) return Fail(kErrorInvalidFlags);
  bool stop = (flags & kWcErrInvalidChars) != 0;
  return Run(posix::EncodeUtf8, src, n, reinterpret_cast<unsigned char*>(dst), dst_capacity, stop);
}

}  // namespace os

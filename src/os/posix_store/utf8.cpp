#include "os_posix/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace os::posix {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Room for `units` more output units; without kWrite there is always room.
#define ZIVEDI_ROOM(units)                          \
  do {                                              \
    if constexpr (kWrite) {                         \
      if (cap - o < (units)) {                      \
        p.overflow = true;                          \
        p.count = o;                                \
        return p;                                   \
      }                                             \
    }                                               \
  } while (0)

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
template <bool kWrite>
Conversion Decode(const unsigned char* s, std::size_t n, char16_t* d, std::size_t cap,
                  bool stop_on_invalid) {
  Conversion p;
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < n) {
#if defined(__SSE2__)
    while (n - i >= 16 && (!kWrite || cap - o >= 16)) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
      if constexpr (kWrite) {
        __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + o), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + o + 8), _mm_unpackhi_epi8(v, zero));
      }
      if (mask == 0) {
        i += 16;
        o += 16;
        continue;
      }
      unsigned ascii = static_cast<unsigned>(__builtin_ctz(mask));
      i += ascii;
      o += ascii;
      break;
    }
#else
    while (n - i >= 8 && (!kWrite || cap - o >= 8)) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      if constexpr (kWrite)
        for (int k = 0; k < 8; ++k) d[o + k] = s[i + k];
      i += 8;
      o += 8;
    }
#endif
    // One character, or one invalid subpart, at a time until ASCII comes back.
    while (i < n) {
      unsigned char b = s[i];
      if (b < 0x80) {
        ZIVEDI_ROOM(1);
        if constexpr (kWrite) d[o] = b;
        ++i;
        ++o;
        if (n - i >= 16) break;
        continue;
      }
      std::size_t left = n - i;
      if (b >= 0xE0 && b <= 0xEF) {
        unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = b == 0xED ? 0x9F : 0xBF;
        if (left >= 2 && s[i + 1] >= lo && s[i + 1] <= hi) {
          if (left >= 3 && IsContinuation(s[i + 2])) {
            ZIVEDI_ROOM(1);
            if constexpr (kWrite)
              d[o] = static_cast<char16_t>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) |
                                           (s[i + 2] & 0x3F));
            i += 3;
            ++o;
            continue;
          }
          i += 2;
        } else {
          i += 1;
        }
      } else if (b >= 0xC2 && b <= 0xDF) {
        if (left >= 2 && IsContinuation(s[i + 1])) {
          ZIVEDI_ROOM(1);
          if constexpr (kWrite)
            d[o] = static_cast<char16_t>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
          i += 2;
          ++o;
          continue;
        }
        i += 1;
      } else if (b >= 0xF0 && b <= 0xF4) {
        unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
        if (left >= 2 && s[i + 1] >= lo && s[i + 1] <= hi) {
          if (left >= 3 && IsContinuation(s[i + 2])) {
            if (left >= 4 && IsContinuation(s[i + 3])) {
              ZIVEDI_ROOM(2);
              if constexpr (kWrite) {
                char32_t c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                             ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
                c -= 0x10000;
                d[o] = static_cast<char16_t>(0xD800 + (c >> 10));
                d[o + 1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
              }
              i += 4;
              o += 2;
              continue;
            }
            i += 3;
          } else {
            i += 2;
          }
        } else {
          i += 1;
        }
      } else {
        // A stray continuation byte, C0, C1 or F5..FF.
        i += 1;
      }
      p.invalid = true;
      if (stop_on_invalid) return p;
      ZIVEDI_ROOM(1);
      if constexpr (kWrite) d[o] = kReplacement;
      ++o;
    }
  }
  p.count = o;
  return p;
}

// Encodes UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
template <bool kWrite>
Conversion Encode(const char16_t* s, std::size_t n, unsigned char* d, std::size_t cap,
                  bool stop_on_invalid) {
  Conversion p;
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < n) {
#if defined(__SSE2__)
    while (n - i >= 8 && (!kWrite || cap - o >= 8)) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) break;
      if constexpr (kWrite)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + o), _mm_packus_epi16(v, v));
      i += 8;
      o += 8;
    }
    if (i == n) break;
#endif
    char16_t c = s[i];
    if (c < 0x80) {
      ZIVEDI_ROOM(1);
      if constexpr (kWrite) d[o] = static_cast<unsigned char>(c);
      ++i;
      ++o;
    } else if (c < 0x800) {
      ZIVEDI_ROOM(2);
      if constexpr (kWrite) {
        d[o] = static_cast<unsigned char>(0xC0 | (c >> 6));
        d[o + 1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      }
      ++i;
      o += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 &&
               s[i + 1] <= 0xDFFF) {
      ZIVEDI_ROOM(4);
      if constexpr (kWrite) {
        char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        d[o] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        d[o + 1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        d[o + 2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        d[o + 3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      }
      i += 2;
      o += 4;
    } else {
      if (c >= 0xD800 && c <= 0xDFFF) {
        p.invalid = true;
        if (stop_on_invalid) return p;
        c = kReplacement;
      }
      ZIVEDI_ROOM(3);
      if constexpr (kWrite) {
        d[o] = static_cast<unsigned char>(0xE0 | (c >> 12));
        d[o + 1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        d[o + 2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      }
      ++i;
      o += 3;
    }
  }
  p.count = o;
  return p;
}

#undef ZIVEDI_ROOM

}  // namespace

Conversion DecodeUtf8(const unsigned char* s, std::size_t n, char16_t* d, std::size_t cap,
                      bool stop_on_invalid) {
  return d ? Decode<true>(s, n, d, cap, stop_on_invalid)
           : Decode<false>(s, n, nullptr, 0, stop_on_invalid);
}

Conversion EncodeUtf8(const char16_t* s, std::size_t n, unsigned char* d, std::size_t cap,
                      bool stop_on_invalid) {
  return d ? Encode<true>(s, n, d, cap, stop_on_invalid)
           : Encode<false>(s, n, nullptr, 0, stop_on_invalid);
}

// Room enough for any input: a unit is at most three bytes, a byte at most one unit.
std::string ToUtf8(std::u16string_view s) {
  std::string out(s.size() * 3, '\0');
  if (s.empty()) return out;
  const Conversion c = EncodeUtf8(s.data(), s.size(), reinterpret_cast<unsigned char*>(out.data()),
                                  out.size(), false);
  out.resize(c.count);
  return out;
}

std::u16string FromUtf8(std::string_view s) {
  std::u16string out(s.size(), u'\0');
  if (s.empty()) return out;
  const Conversion c = DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                                  out.data(), out.size(), false);
  out.resize(c.count);
  return out;
}

}  // namespace os::posix

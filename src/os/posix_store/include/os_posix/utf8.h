#pragma once
// UTF-8 <-> UTF-16 for the posix stand-in's file names and file texts, with the results
// Windows gives (os/codepage.h's code page 65001 is this codec); and the UTF-16LE bytes of
// files that Windows writes in UTF-16.
#include <cstddef>
#include <string>
#include <string_view>

namespace os::posix {

// One pass of the codec: the units written (or, without a destination, those it would
// write), whether any input was invalid, and whether the destination was full before the end.
struct Conversion {
  std::size_t count = 0;
  bool invalid = false;
  bool overflow = false;
};

// UTF-8 to UTF-16, each maximal invalid subpart U+FFFD; `stop_on_invalid` stops at the first
// one instead (`invalid` set, nothing replaced). A null `d` measures.
Conversion DecodeUtf8(const unsigned char* s, std::size_t n, char16_t* d, std::size_t cap,
                      bool stop_on_invalid);
// UTF-16 to UTF-8, a lone surrogate EF BF BD (or a stop, as above).
Conversion EncodeUtf8(const char16_t* s, std::size_t n, unsigned char* d, std::size_t cap,
                      bool stop_on_invalid);

std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);

// Bytes as UTF-16LE units; an odd last byte is dropped.
inline std::u16string FromUtf16Le(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return out;
}

inline void AppendUtf16Le(std::u16string_view s, std::string* out) {
  for (char16_t c : s) {
    out->push_back(static_cast<char>(c & 0xFF));
    out->push_back(static_cast<char>(c >> 8));
  }
}

inline bool HasUtf16LeMark(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
}

}  // namespace os::posix

#pragma once
// UTF-8 <-> UTF-16 for the posix backend's file names and file texts, with the replacements
// of os/codepage.h; and the UTF-16LE bytes of files that Windows writes in UTF-16.
#include <string>
#include <string_view>

#include "os/codepage.h"

namespace os::posix {

inline std::string ToUtf8(std::u16string_view s) {
  if (s.empty()) return std::string();
  std::string out(s.size() * 3, '\0');
  const int n = WideCharToMultiByte(kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

inline std::u16string FromUtf8(std::string_view s) {
  if (s.empty()) return std::u16string();
  std::u16string out(s.size(), u'\0');
  const int n = MultiByteToWideChar(kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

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

#pragma once
// UTF-8 <-> UTF-16 for the posix backend's file names and file texts, with the replacements
// of os/codepage.h.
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

}  // namespace os::posix

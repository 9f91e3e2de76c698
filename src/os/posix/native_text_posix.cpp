/*
 * Converts text between UTF-16 and UTF-8 by calling the code page function twice, first to measure
 * the result and then to fill a string of that size.
 */
#include "native_text.h"

#include "os/codepage.h"

namespace os::posix {

std::string ToUtf8(std::u16string_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()),
                              nullptr, 0);
  // The input length is passed explicitly, so n counts no NUL; the string keeps its own after the
  // n bytes.
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                      n);
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()),
                              nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                      n);
  return out;
}

}  // namespace os::posix

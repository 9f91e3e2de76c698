#pragma once
// Letter case over ASCII alone, as the C locale's tolower and toupper (and _wcsicmp) see it:
// every other character stays as it is. For names and protocol words, never for people's text.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zivedi {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }
// The C locale's isspace: blank, tab, newline, vertical tab, form feed, carriage return.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c;
}
constexpr char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

namespace ascii_detail {

template <class Text>
Text Mapped(Text text, bool upper) {
  for (auto& c : text) c = upper ? AsciiUpper(c) : AsciiLower(c);
  return text;
}

template <class View>
bool EqualNoCase(View a, View b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace ascii_detail

inline std::string ToAsciiLower(std::string text) {
  return ascii_detail::Mapped(std::move(text), false);
}
inline std::u16string ToAsciiLower(std::u16string text) {
  return ascii_detail::Mapped(std::move(text), false);
}
inline std::string ToAsciiUpper(std::string text) {
  return ascii_detail::Mapped(std::move(text), true);
}
inline std::u16string ToAsciiUpper(std::u16string text) {
  return ascii_detail::Mapped(std::move(text), true);
}

inline bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  return ascii_detail::EqualNoCase(a, b);
}
inline bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  return ascii_detail::EqualNoCase(a, b);
}

inline bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsAsciiNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace zivedi

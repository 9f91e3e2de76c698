#pragma once
// Text conversions between wide (UTF-16) strings and byte strings, and Base64.
// None of them throws or reports an error: input the system refuses gives an empty result.
// Invalid input is replaced the way Windows does (U+FFFD for UTF-8, '?' for code page 936).
#include <cstddef>
#include <cstdint>
#include <string>

namespace zivedi {

// The UTF-8 form of every character of `wide`, NULs included.
std::string WstringToUtf8String(const std::u16string& wide);

// `utf8` decoded as UTF-8, every byte included.
std::u16string Utf8StringToWstring(const std::string& utf8);

// Writes the Base64 text (standard alphabet, '=' padding, no line breaks) of `count` bytes and a
// NUL into `dst`, which must hold 4 * ceil(count / 3) + 1 bytes. A count of 0 or below writes
// only the NUL.
void Base64Encode(std::int32_t count, const unsigned char* src, char* dst);

// The number of bytes Base64Encode writes for `count` bytes, NUL included.
constexpr std::size_t Base64EncodedSize(std::int32_t count) {
  return count <= 0 ? 1 : 4 * ((static_cast<std::size_t>(count) + 2) / 3) + 1;
}

// `count` bytes of UTF-8 (resp. code page 936) into `out`. No bytes or a count of 0 empties
// `out`; if memory runs out `out` is left as it was.
void Utf8ToWstring(const char* bytes, std::size_t count, std::u16string& out);
void Gb2312ToWstring(const char* bytes, std::size_t count, std::u16string& out);

}  // namespace zivedi

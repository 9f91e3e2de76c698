#include "support/text.h"

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "os/codepage.h"

namespace zivedi {
namespace {

bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

namespace {

// Both string conversions: measure, then convert into a result of exactly that size. A
// refusal, or a second pass that disagrees with the first, gives the empty string.
template <class Out, class In, class Convert>
Out ConvertInTwoPasses(const In& in, Convert convert) {
  if (in.empty() || !FitsInt(in.size())) return {};
  const int len = static_cast<int>(in.size());
  const int needed = convert(in.data(), len, nullptr, 0);
  if (needed <= 0) return {};
  try {
    // The result itself is the one buffer: no copy after the second pass. Its constructor
    // checks max_size(), so the byte size cannot wrap into a short buffer.
    Out out(static_cast<std::size_t>(needed), typename Out::value_type{});
    if (convert(in.data(), len, out.data(), needed) != needed) return {};
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string WstringToUtf8String(const std::u16string& wide) {
  return ConvertInTwoPasses<std::string>(
      wide, [](const char16_t* src, int len, char* dst, int cap) {
        return os::WideCharToMultiByte(os::kCodePageUtf8, 0, src, len, dst, cap);
      });
}

std::u16string Utf8StringToWstring(const std::string& utf8) {
  return ConvertInTwoPasses<std::u16string>(
      utf8, [](const char* src, int len, char16_t* dst, int cap) {
        return os::MultiByteToWideChar(os::kCodePageUtf8, 0, src, len, dst, cap);
      });
}

void Utf8ToWstring(const char* bytes, std::size_t count, std::u16string& out) {
  if (!bytes || count == 0) {
    out.clear();
    return;
  }
  if (!FitsInt(count)) {
    out.clear();
    return;
  }
  // Every byte yields at most one UTF-16 unit, so count units always suffice.
  std::unique_ptr<char16_t[]> buf(new (std::nothrow) char16_t[count + 1]());
  if (!buf) return;
  int got = os::MultiByteToWideChar(os::kCodePageUtf8, 0, bytes, static_cast<int>(count),
                                    buf.get(), static_cast<int>(count));
  try {
    out.assign(buf.get(), got > 0 ? static_cast<std::size_t>(got) : 0);
  } catch (const std::exception&) {
  }
}

void Gb2312ToWstring(const char* bytes, std::size_t count, std::u16string& out) {
  if (!bytes || count == 0 || !FitsInt(count)) {
    out.clear();
    return;
  }
  const int len = static_cast<int>(count);
  const int needed =
      os::MultiByteToWideChar(os::kCodePageGbk, os::kMbPrecomposed, bytes, len, nullptr, 0);
  if (needed <= 0) {
    out.clear();
    return;
  }
  const std::size_t size = static_cast<std::size_t>(needed) + 4;
  std::unique_ptr<char16_t[]> buf(new (std::nothrow) char16_t[size]());
  if (!buf) return;
  int got = os::MultiByteToWideChar(os::kCodePageGbk, os::kMbPrecomposed, bytes, len, buf.get(),
                                    static_cast<int>(size));
  try {
    out.assign(buf.get(), got > 0 ? static_cast<std::size_t>(got) : 0);
  } catch (const std::exception&) {
  }
}

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits of input: half the lookups of a 64-entry table.
struct CharPair {
  char c[2];
};
constexpr std::array<CharPair, 4096> MakePairs() {
  std::array<CharPair, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) t[i] = {{kAlphabet[i >> 6], kAlphabet[i & 63]}};
  return t;
}
constexpr std::array<CharPair, 4096> kPairs = MakePairs();

inline void PutPair(char* dst, unsigned bits12) { std::memcpy(dst, kPairs[bits12].c, 2); }

}  // namespace

void Base64Encode(std::int32_t count, const unsigned char* src, char* dst) {
  if (count <= 0) {
    *dst = '\0';
    return;
  }
  std::size_t n = static_cast<std::size_t>(count);
  std::size_t i = 0;
  // Six bytes per step through one 8-byte load, while 8 bytes are there to read.
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    w >>= 16;
    PutPair(dst, static_cast<unsigned>(w >> 36) & 0xFFF);
    PutPair(dst + 2, static_cast<unsigned>(w >> 24) & 0xFFF);
    PutPair(dst + 4, static_cast<unsigned>(w >> 12) & 0xFFF);
    PutPair(dst + 6, static_cast<unsigned>(w) & 0xFFF);
    i += 6;
    dst += 8;
  }
  while (n - i >= 3) {
    unsigned v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    PutPair(dst, v >> 12);
    PutPair(dst + 2, v & 0xFFF);
    i += 3;
    dst += 4;
  }
  if (n - i == 1) {
    unsigned b0 = src[i];
    dst[0] = kAlphabet[b0 >> 2];
    dst[1] = kAlphabet[(b0 & 3) << 4];
    dst[2] = '=';
    dst[3] = '=';
    dst += 4;
  } else if (n - i == 2) {
    unsigned b0 = src[i];
    unsigned b1 = src[i + 1];
    dst[0] = kAlphabet[b0 >> 2];
    dst[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    dst[2] = kAlphabet[(b1 & 15) << 2];
    dst[3] = '=';
    dst += 4;
  }
  *dst = '\0';
}

}  // namespace zivedi

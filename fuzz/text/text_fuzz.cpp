// Random bytes through every conversion. Invariants: UTF-8 decoding yields at most one unit per
// byte and never a lone surrogate; valid UTF-16 round-trips through UTF-8; 936 yields at most
// one unit per byte; Base64 has the exact length and only alphabet characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/text.h"

namespace {

bool IsValidUtf16(const std::u16string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);

  std::u16string wide;
  zivedi::Utf8ToWstring(bytes, size, wide);
  Check(wide.size() <= size);
  Check(IsValidUtf16(wide));
  Check(zivedi::Utf8StringToWstring(std::string(bytes, size)) == wide);
  // Decoding replaced what was invalid, so the round trip is exact from here on.
  Check(zivedi::Utf8StringToWstring(zivedi::WstringToUtf8String(wide)) == wide);

  std::u16string gbk;
  zivedi::Gb2312ToWstring(bytes, size, gbk);
  Check(gbk.size() <= size);

  // The bytes taken as UTF-16: any unit sequence encodes; lone surrogates become U+FFFD.
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const std::string utf8 = zivedi::WstringToUtf8String(units);
  Check(utf8.size() <= units.size() * 3);
  Check(IsValidUtf16(zivedi::Utf8StringToWstring(utf8)));

  const auto n = static_cast<std::int32_t>(size);
  std::vector<char> b64(zivedi::Base64EncodedSize(n));
  zivedi::Base64Encode(n, data, b64.data());
  Check(std::strlen(b64.data()) + 1 == b64.size());
  Check(std::strspn(b64.data(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
        b64.size() - 1);
  return 0;
}

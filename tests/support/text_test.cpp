#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "os/codepage.h"
#include "os/error.h"
#include "support/ascii.h"
#include "support/text.h"

namespace {

using namespace std::string_literals;
using zivedi::Base64Encode;
using zivedi::Gb2312ToWstring;
using zivedi::Utf8StringToWstring;
using zivedi::Utf8ToWstring;
using zivedi::WstringToUtf8String;

// Writes four digits and a space per code unit, so a failure shows surrogates and NULs too. The
// trailing space also separates the value from the next word in the messages.
std::string Hex(const std::u16string& s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

std::string Hex(const std::string& s) {
  std::string out;
  char buf[8];
  // The unsigned type matters: where char is signed, 0xE4 would widen to a negative int and print
  // as FFFFFFE4, which does not even fit buf.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Kept to one letter so that a row can be read as a count of replacements.
constexpr char16_t R = 0xFFFD;

// Invalid UTF-8: one U+FFFD per maximal invalid subpart. `wine` holds what Wine 8 gives where it
// differs; the win32 tests run under Wine, so there either result passes.
struct Utf8Case {
  const char* what;
  // Rows split a literal where a hex digit follows an escape, because \xBF directly followed by a
  // would be read as one longer escape. Rows with a NUL inside need the s suffix to keep their
  // length.
  std::string in;
  std::u16string want;
  std::u16string wine = {};
};

// A lead byte with the valid continuations after it is one subpart, so E4 B8 cut short gives one
// U+FFFD. A second byte outside the lead's range ends the subpart after the lead: in E0 80 80 the
// first 80 is below A0, so the lead and the two stray bytes give three. Counting E0 80 as one
// subpart gives the two in the other column.
const std::vector<Utf8Case>& Utf8Cases() {
  static const std::vector<Utf8Case> cases = {
      {"embedded NUL", "a\0b"s, u"a\0b"s},
      {"two-byte max", "\xDF\xBF", u"\u07FF"},
      {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"BOM is kept", "\xEF\xBB\xBF" "a", u"\uFEFFa"},
      {"supplementary", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stray continuation", "\x80", {R}},
      {"stray continuations", "a\x80\xBF" "b", {u'a', R, R, u'b'}},
      {"C0 overlong", "\xC0\x80", {R, R}},
      {"C1 overlong", "\xC1\xBF", {R, R}},
      {"F5 lead", "\xF5\x80\x80\x80", {R, R, R, R}},
      {"five-byte form", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
      {"FE and FF", "\xFE\xFF", {R, R}},
      {"truncated two-byte at end", "\xC2", {R}},
      {"two-byte cut by ASCII", "\xC2" "A", {R, u'A'}},
      {"truncated three-byte at end", "a\xE4\xB8", {u'a', R}},
      {"truncated three-byte then valid", "\xE4\xB8\xE4\xB8\xAD", {R, u'\u4E2D'}},
      {"three-byte cut by ASCII", "\xE0\xA0" "A", {R, u'A'}},
      {"truncated four-byte", "\xF0\x9F\x98", {R}},
      {"four-byte cut by ASCII", "\xF1\x80\x80" "A", {R, u'A'}},
      // Wine counts a lead byte with an out-of-range second byte as one subpart.
      {"E0 overlong", "\xE0\x80\x80", {R, R, R}, {R, R}},
      {"E0 9F overlong", "\xE0\x9F\x80", {R, R, R}, {R, R}},
      {"encoded high surrogate", "\xED\xA0\x80", {R, R, R}, {R, R}},
      {"encoded low surrogate", "\xED\xBF\xBF", {R, R, R}, {R, R}},
      {"encoded surrogate pair", "\xED\xA0\x80\xED\xB0\x80", {R, R, R, R, R, R}, {R, R, R, R}},
      {"F0 overlong", "\xF0\x8F\xBF\xBF", {R, R, R, R}, {R, R, R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, {R, R, R}},
  };
  return cases;
}

bool Matches(const std::u16string& got, const Utf8Case& c) {
  if (got == c.want) return true;
#ifdef _WIN32
  // An empty wine column means that no second result is accepted. Without the empty() test, a
  // conversion that returned nothing would pass in those rows.
  if (!c.wine.empty() && got == c.wine) return true;
#endif
  return false;
}

TEST(Utf8Decode, InvalidInputIsReplacedAsWindowsDoes) {
  for (const Utf8Case& c : Utf8Cases()) {
    EXPECT_TRUE(Matches(Utf8StringToWstring(c.in), c))
        << c.what << ": got " << Hex(Utf8StringToWstring(c.in)) << "want " << Hex(c.want);
    std::u16string out = u"stale";
    Utf8ToWstring(c.in.data(), c.in.size(), out);
    EXPECT_TRUE(Matches(out, c)) << c.what << " (counted): got " << Hex(out);
  }
}

TEST(Utf8Decode, InvalidInputInsideLongAsciiRunsKeepsItsPlace) {
  // The ASCII fast path reads blocks; a bad byte at every offset of a block must still be seen.
  for (std::size_t pos = 0; pos < 40; ++pos) {
    std::string in(40, 'x');
    in[pos] = '\xC3';  // lead without its continuation: 'x' follows
    std::u16string want(40, u'x');
    want[pos] = R;
    EXPECT_EQ(Utf8StringToWstring(in), want) << "bad byte at " << pos;
    // Reuses the slot for a valid character: E4 replaces the bad byte and two bytes are inserted
    // after it. The input grows to 42 bytes while the result stays at 40 code units.
    in[pos] = '\xE4';
    in.insert(pos + 1, "\xB8\xAD");
    want[pos] = u'\u4E2D';
    EXPECT_EQ(Utf8StringToWstring(in), want) << "CJK at " << pos;
  }
}

TEST(Utf8Decode, FailsOnInvalidInputWhenAsked) {
  SCOPED_TRACE("MB_ERR_INVALID_CHARS");
  for (const char* bad : {"\xC0\x80", "a\xE4\xB8", "\xED\xA0\x80"}) {
    os::SetLastError(0);
    // A null buffer of size 0 asks for the length alone, and the flag must make even that fail, so
    // a caller learns of bad input before it allocates. strlen is enough here because none of the
    // inputs contains a NUL.
    EXPECT_EQ(os::MultiByteToWideChar(os::kCodePageUtf8, os::kMbErrInvalidChars, bad,
                                      static_cast<int>(std::strlen(bad)), nullptr, 0),
              0)
        << Hex(std::string(bad));
    EXPECT_EQ(os::GetLastError(), os::kErrorNoUnicodeTranslation);
  }
  // Valid input is not affected by the flag. The length is given as 2, so the NUL is not part of
  // the result.
  char16_t out[4];
  EXPECT_EQ(os::MultiByteToWideChar(os::kCodePageUtf8, os::kMbErrInvalidChars, "ok", 2, out, 4),
            2);
}

struct Utf16Case {
  const char* what;
  std::u16string in;
  std::string want;
};

TEST(Utf8Encode, LoneSurrogatesBecomeReplacementCharacters) {
  // Pairing goes from left to right. In D800 D800 DC00 the first unit has no partner and is
  // replaced, and the other two form U+10000, which is F0 90 80 80. Noncharacters such as U+FFFF
  // are encoded like any other code point.
  const Utf16Case cases[] = {
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high", {char16_t(0xD800)}, "\xEF\xBF\xBD"},
      {"lone low", {char16_t(0xDC00)}, "\xEF\xBF\xBD"},
      {"high between ASCII", {u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},
      {"low before high", {char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high before a pair", {char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
       "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"noncharacters and boundaries", {u'a', 0, u'b', 0xFFFF, 0xFFFE, 0x7FF, 0x800},
       "a\0b\xEF\xBF\xBF\xEF\xBF\xBE\xDF\xBF\xE0\xA0\x80"s},
  };
  for (const Utf16Case& c : cases)
    EXPECT_EQ(Hex(WstringToUtf8String(c.in)), Hex(c.want)) << c.what;

  // The array has no terminator, so the count of 2 has to be passed. It ends in a high surrogate,
  // which leaves the pair incomplete at the end of the input.
  const char16_t lone[] = {u'a', 0xD800};
  os::SetLastError(0);
  EXPECT_EQ(os::WideCharToMultiByte(os::kCodePageUtf8, os::kWcErrInvalidChars, lone, 2, nullptr, 0),
            0);
  EXPECT_EQ(os::GetLastError(), os::kErrorNoUnicodeTranslation);
}

TEST(Utf8Encode, LongMixedTextRoundTrips) {
  // Random valid UTF-16 (ASCII runs, BMP, pairs) through both conversions and back.
  std::mt19937 rng(1234);
  // The generator has a fixed seed, so a failing round can be repeated. n counts picks and not
  // code units, because the default case appends two.
  for (int round = 0; round < 50; ++round) {
    std::u16string in;
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      switch (rng() % 4) {
        case 0:
        case 1: in += static_cast<char16_t>(rng() % 0x80); break;
        case 2: {
          // Gives 0x80 to 0xFFFE. Values in the surrogate range are swapped for an ordinary
          // character, since a lone half would come back as U+FFFD and break the round trip.
          char16_t c = static_cast<char16_t>(0x80 + rng() % (0xFFFF - 0x80));
          if (c >= 0xD800 && c <= 0xDFFF) c = 0x4E2D;
          in += c;
          break;
        }
        default: {
          // Covers U+10000 to U+10FFFF and splits it into a pair. For U+1F600 the offset is
          // 0xF600: its upper part 0x3D gives D83D and its low ten bits 0x200 give DE00.
          char32_t cp = 0x10000 + rng() % 0x100000;
          in += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          in += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
      }
    }
    const std::string utf8 = WstringToUtf8String(in);
    // n can be 0, so empty input has to give empty output, and text must not vanish in the
    // conversion.
    EXPECT_EQ(utf8.empty(), in.empty());
    EXPECT_EQ(Utf8StringToWstring(utf8), in) << "round " << round;
  }
}

TEST(TextConversions, EmptyAndEmbeddedNul) {
  EXPECT_EQ(WstringToUtf8String(u""), "");
  EXPECT_EQ(Utf8StringToWstring(""), u"");
  EXPECT_EQ(WstringToUtf8String(u"a\0\u4E2D"s), "a\0\xE4\xB8\xAD"s);
  EXPECT_EQ(Utf8StringToWstring("a\0\xE4\xB8\xAD"s), u"a\0\u4E2D"s);

  std::u16string out = u"stale";
  // A null source with a count, or a count of zero with a real source, must yield an empty string
  // instead of keeping the old text.
  Utf8ToWstring(nullptr, 5, out);
  EXPECT_EQ(out, u"");
  out = u"stale";
  Utf8ToWstring("abc", 0, out);
  EXPECT_EQ(out, u"");
  out = u"stale";
  Gb2312ToWstring(nullptr, 3, out);
  EXPECT_EQ(out, u"");
  out = u"stale";
  Gb2312ToWstring("abc", 0, out);
  EXPECT_EQ(out, u"");
  // The count decides, not a terminator.
  Utf8ToWstring("a\0b\0", 4, out);
  // Four bytes give four code units, with the last NUL kept as content.
  EXPECT_EQ(out, u"a\0b\0"s);
}

// The system calls' contract that the text functions rely on.
TEST(CodePage, MeasuresAndReportsErrorsLikeWindows) {
  char16_t w[8];
  char b[8];
  EXPECT_EQ(os::MultiByteToWideChar(os::kCodePageUtf8, 0, "abc", 3, nullptr, 0), 3);
  EXPECT_EQ(os::MultiByteToWideChar(os::kCodePageUtf8, 0, "abc", -1, w, 8), 4)
      << "a negative length counts the NUL";
  EXPECT_EQ(w[3], u'\0');
  // One code unit needs three bytes in UTF-8, so a caller cannot size the buffer by the number of
  // code units.
  EXPECT_EQ(os::WideCharToMultiByte(os::kCodePageUtf8, 0, u"\u4E2D", 1, nullptr, 0), 3);

  struct Outcome {
    int result;
    os::ErrorCode error;
  };
  // The table below makes all its calls while it is being initialized, before the loop looks at
  // any row. Each helper therefore clears, calls and reads the last error in one go, or a later
  // call would overwrite it.
  auto mb = [](std::uint32_t cp, const char* s, int n, char16_t* d, int c) {
    os::SetLastError(0);
    const int r = os::MultiByteToWideChar(cp, 0, s, n, d, c);
    return Outcome{r, os::GetLastError()};
  };
  auto wc = [](const char16_t* s, int n, char* d, int c) {
    os::SetLastError(0);
    const int r = os::WideCharToMultiByte(os::kCodePageUtf8, 0, s, n, d, c);
    return Outcome{r, os::GetLastError()};
  };
  // A null destination measures when its size is 0, but with size 5 it is an invalid parameter.
  // The buffers that are too small lack real space: U+1F600 needs four bytes and gets two, and the
  // 936 row holds two characters for one unit.
  const struct {
    const char* what;
    Outcome got;
    os::ErrorCode want;
  } cases[] = {
      {"too small", mb(os::kCodePageUtf8, "abc", 3, w, 2), os::kErrorInsufficientBuffer},
      {"zero length", mb(os::kCodePageUtf8, "abc", 0, w, 8), os::kErrorInvalidParameter},
      {"null source", mb(os::kCodePageUtf8, nullptr, 3, w, 8), os::kErrorInvalidParameter},
      {"null destination", mb(os::kCodePageUtf8, "abc", 3, nullptr, 5), os::kErrorInvalidParameter},
      {"unknown code page", mb(12345, "abc", 3, w, 8), os::kErrorInvalidParameter},
      {"936 too small", mb(os::kCodePageGbk, "\xD6\xD0\xCE\xC4", 4, w, 1),
       os::kErrorInsufficientBuffer},
      {"wide too small", wc(u"\U0001F600", 2, b, 2), os::kErrorInsufficientBuffer},
      {"wide zero length", wc(u"a", 0, b, 8), os::kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    // 0 is the failure result throughout, so just the last error tells the causes apart.
    EXPECT_EQ(c.got.result, 0) << c.what;
    EXPECT_EQ(c.got.error, c.want) << c.what;
  }
}

// Code page 936.
struct GbkCase {
  const char* what;
  std::string in;
  std::u16string want;
};

TEST(Gbk, DecodesAsWindowsCodePage936) {
  // A lead byte claims the byte after it, and an invalid pair gives one question mark: 81 30 81 30
  // becomes two, not four. A NUL is the exception and survives after a lead. The user-defined rows
  // of 94 codes run on without a gap: 13 rows are 1222 codes, from U+E000 at AAA1 to U+E4C5 at
  // FEFE, and A140 continues at U+E4C6.
  const GbkCase cases[] = {
      {"ASCII and Chinese", "\xD6\xD0\xCE\xC4" "abc" "\xCF\xC2\xD4\xD8",
       u"\u4E2D\u6587abc\u4E0B\u8F7D"},
      {"greeting", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7", u"\u4F60\u597D\uFF0C\u4E16\u754C"},
      {"GBK extension", "\x81\x40", u"\u4E02"},
      {"ideographic space", "\xA1\xA1", u"\u3000"},
      {"euro byte", "\x80", u"\u20AC"},
      {"FF byte", "a\xFF", u"a\uF8F5"},
      {"embedded NUL", "a\0b"s, u"a\0b"s},
      {"invalid trail byte takes both bytes", "\x81\x20" "b", u"?b"},
      {"trail 7F", "\x81\x7F", u"?"},
      {"trail FF", "\xA1\xFF", u"?"},
      {"trail below 40", "\x81\x30\x81\x30", u"??"},
      {"NUL after a lead byte stays", "\x81\0a"s, u"?\0a"s},
      {"lone lead byte at the end", "a\x81", u"a?"},
      {"user-defined area AAA1", "\xAA\xA1", u"\uE000"},
      {"user-defined area F8A1..FEFE", "\xFE\xFE", u"\uE4C5"},
      {"user-defined area A140", "\xA1\x40", u"\uE4C6"},
      {"first hole", "\xA2\xAB", u"\uE766"},
      {"hole A6D9", "\xA6\xD9", u"\uE78D"},
      {"hole D7FE", "\xD7\xFE", u"\uE814"},
      {"last hole", "\xFE\xA0", u"\uE864"},
  };
  for (const GbkCase& c : cases) {
    std::u16string out = u"stale";
    Gb2312ToWstring(c.in.data(), c.in.size(), out);
    EXPECT_EQ(Hex(out), Hex(c.want)) << c.what;
  }
}

TEST(Gbk, EveryByteAndDoubleByteMatchesWindows) {
  // FNV-1a over the result of every single byte and every two-byte string with a lead byte of
  // 0x80..0xFF, taken from the real code page: one digest stands for 33,024 conversions.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Feeds the low byte first by arithmetic, so the digest does not depend on the byte order of the
  // machine.
  auto feed16 = [&](unsigned x) {
    for (unsigned b : {x & 0xFF, x >> 8}) {
      h ^= b;
      h *= 0x100000001b3ull;
    }
  };
  char16_t out[4];
  for (unsigned b = 0; b < 256; ++b) {
    const char s[1] = {static_cast<char>(b)};
    int n = os::MultiByteToWideChar(os::kCodePageGbk, os::kMbPrecomposed, s, 1, out, 4);
    // The count is hashed before the units, so that results of different lengths cannot run
    // together into the same byte stream.
    feed16(static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) feed16(out[i]);
  }
  for (unsigned lead = 0x80; lead < 256; ++lead) {
    for (unsigned trail = 0; trail < 256; ++trail) {
      // The trail byte may be 0 and there is no terminator, so the length is passed as 2.
      const char s[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      int n = os::MultiByteToWideChar(os::kCodePageGbk, os::kMbPrecomposed, s, 2, out, 4);
      feed16(static_cast<unsigned>(n));
      // The number of units varies: a valid pair gives one, while a lead of 0x80 is a character by
      // itself and leaves the second byte to be decoded separately.
      for (int i = 0; i < n; ++i) feed16(out[i]);
    }
  }
  // A mismatch tells that some conversion differs but not which one; the table in the test before
  // this one names single cases.
  EXPECT_EQ(h, 0xf099b09de1210afcull);
}

TEST(Gbk, FailsOnInvalidInputWhenAsked) {
  // One input has a bad trail byte and the other has none. Without the flag both decode to a
  // question mark; with it the call has to fail.
  for (const char* bad : {"\x81\x20", "\x81"}) {
    os::SetLastError(0);
    EXPECT_EQ(os::MultiByteToWideChar(os::kCodePageGbk, os::kMbPrecomposed | os::kMbErrInvalidChars,
                                      bad, static_cast<int>(std::strlen(bad)), nullptr, 0),
              0);
    EXPECT_EQ(os::GetLastError(), os::kErrorNoUnicodeTranslation) << Hex(std::string(bad));
  }
}

// Base64, checked against an independent decoder.
std::string DecodeBase64(const std::string& text, bool* ok) {
  // Returns -1 for whatever is outside the alphabet, so a line break or a misplaced padding sign
  // makes the decoding fail.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  *ok = text.size() % 4 == 0;
  std::string out;
  for (std::size_t i = 0; *ok && i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding may stand only in the last two places of the final group. Once one was seen, pad
      // makes any other character fail, so "Zg=A" is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad || (v[k] = value(c)) < 0) {
        *ok = false;
      }
    }
    // Must come before v is used, because a refused character can leave its entry unset.
    if (!*ok) break;
    // Four values of 6 bits make 24 bits, or three bytes. "Zg==" has 25 and 32, giving 0x660000:
    // the top byte is 0x66, the letter f, and the 16 bits below are zero as the final check
    // demands. "Zh==" would leave 0x1000 there and be refused.
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
    // Padding bits must be zero in canonical output.
    if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF))) *ok = false;
  }
  return out;
}

// Encodes into a buffer of exactly the documented size plus a guard byte.
std::string Encode(const std::string& bytes) {
  const auto n = static_cast<std::int32_t>(bytes.size());
  // Base64EncodedSize already includes the NUL, and the extra byte is the guard. For n = 1 the
  // buffer has 6 bytes: four characters, the NUL at index 4 and the guard at index 5.
  std::vector<char> dst(zivedi::Base64EncodedSize(n) + 1, '#');
  Base64Encode(n, reinterpret_cast<const unsigned char*>(bytes.data()), dst.data());
  EXPECT_EQ(dst.back(), '#') << "wrote past 4*ceil(n/3)+1 bytes for n=" << n;
  EXPECT_EQ(dst[dst.size() - 2], '\0') << "no NUL at the end for n=" << n;
  // Reads up to the first NUL, so one written too early shows up as a short result in the callers.
  return std::string(dst.data());
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD\xFC\xFB\xFA\xF9", "//79/Pv6+Q=="},
  };
  // The last row reaches both / and +, the two characters outside letters and digits. Its 7 bytes
  // leave one for the final group, hence two padding signs.
  for (const auto& [in, want] : cases) EXPECT_EQ(Encode(in), want) << "input " << Hex(in);
}

TEST(Base64, EveryLengthDecodesBackWithoutLineBreaks) {
  std::mt19937 rng(99);
  std::vector<std::size_t> lengths;
  // A run of lengths meets the three remainders modulo 3 again and again, including 0, where the
  // text is empty.
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {57u, 7677u, 65535u, 1000003u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    std::string in(n, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    const std::string text = Encode(in);
    // (n + 2) / 3 rounds up to whole groups: n = 4 gives 2 groups and 8 characters.
    ASSERT_EQ(text.size(), 4 * ((n + 2) / 3)) << "n=" << n;
    ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos) << "line break for n=" << n;
    bool ok = false;
    const std::string back = DecodeBase64(text, &ok);
    ASSERT_TRUE(ok) << "not canonical Base64 for n=" << n;
    ASSERT_EQ(back, in) << "n=" << n;
    // A remainder of 1 gives two padding signs and a remainder of 2 gives one, so the second to
    // last character decides between them. The size test comes first because n = 0 gives an empty
    // text.
    ASSERT_EQ(text.size() >= 2 && text[text.size() - 2] == '=', n % 3 == 1) << "n=" << n;
    ASSERT_EQ(!text.empty() && text.back() == '=', n % 3 != 0) << "n=" << n;
  }
}

TEST(Base64, SizesOfTheCommandLine) {
  // Both lengths are multiples of 3 and need no padding: 57 / 3 * 4 is 76, and 7677 / 3 * 4 is
  // 10236.
  EXPECT_EQ(Encode(std::string(57, 'x')).size(), 76u);
  EXPECT_EQ(Encode(std::string(7677, 'x')).size(), 10236u);
}

TEST(Base64, CountZeroOrBelowWritesOnlyTheNul) {
  // INT32_MIN has no positive counterpart in 32 bits, so it would expose a size computed before
  // the sign is tested. The untouched second byte shows that nothing follows the NUL.
  for (std::int32_t n : {0, -1, INT32_MIN}) {
    char dst[3] = {'#', '#', '#'};
    Base64Encode(n, reinterpret_cast<const unsigned char*>("abc"), dst);
    EXPECT_EQ(dst[0], '\0') << n;
    EXPECT_EQ(dst[1], '#') << n;
  }
}

}  // namespace

// Only ASCII letters change case: the names compared this way (browsers, files, HTTP fields)
// compare like _wcsicmp in the C locale, where "\u00C4" and "\u00E4" differ.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(zivedi::ToAsciiUpper(u"explorer.EXE @[`{\u00E4\u0430"), u"EXPLORER.EXE @[`{\u00E4\u0430");
  EXPECT_EQ(zivedi::ToAsciiLower(std::string("Content-LENGTH: @[`{")), "content-length: @[`{");
  struct Case {
    std::u16string a, b;
    bool equal;
  } const cases[] = {
      {u"Chrome.EXE", u"chrome.exe", true}, {u"\u00C4.exe", u"\u00E4.exe", false},
      {u"@", u"`", false},                  {u"[", u"{", false},
      {u"a", u"ab", false},                 {u"", u"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zivedi::EqualsAsciiNoCase(c.a, c.b), c.equal) << zivedi::WstringToUtf8String(c.a);
  }
  EXPECT_TRUE(zivedi::StartsWithAsciiNoCase("Content-Length: 5", "content-length:"));
  EXPECT_FALSE(zivedi::StartsWithAsciiNoCase("Content", "content-length:"));
}

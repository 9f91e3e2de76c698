/*
 * Checks the UTF-16 formatter in three forms: Format returns a string, FormatCount the length, and
 * FormatTo fills a caller's buffer. Plain literals go through FormatStringFor, which ties the
 * format to its argument types, while RuntimeFormat accepts formats that do not fit and leaves the
 * odd conversions as text. Tables hold the results and loops compare them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/format.h"

namespace {

using namespace std::string_literals;
using zivedi::Format;
using zivedi::FormatCount;
using zivedi::FormatTo;
using zivedi::RuntimeFormat;

// Spells everything outside printable ASCII as a backslash, u and four hex digits, so an embedded
// NUL or a Chinese character stays visible in a failure message.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

struct Case {
  std::u16string got;
  std::size_t counted;
  std::u16string want;
};

// Runs both functions on the same arguments, so every row also tests that the count equals the
// length produced.
template <class... Args>
Case Make(std::u16string want, zivedi::FormatStringFor<Args...> fmt, const Args&... args) {
  return {Format(fmt, args...), FormatCount(fmt, args...), std::move(want)};
}

TEST(Format, ConversionsFlagsAndWidths) {
  // The s suffix keeps the full length, so the NUL is part of the text and %s has to print beyond
  // it.
  const std::u16string owned = u"own\0ed"s;
  const char16_t* null_text = nullptr;
  // Integers are read as 32 bits: -1 under %u is 4294967295, and 0xFFFFFFFF under %d is -1. A
  // short of -1 is widened with its sign first. Width includes the sign, so -42 under %05d is
  // -0042, and the minus flag overrides zero padding.
  const Case cases[] = {
      Make(u"plain", u"plain"),
      Make(u"100%", u"100%%"),
      Make(u"0 -5 42", u"%d %i %d", 0, -5, 42),
      Make(u"-2147483648 2147483647", u"%d %d", INT_MIN, INT_MAX),
      Make(u"4294967295 4294967295", u"%u %u", UINT32_MAX, -1),
      Make(u"-1", u"%d", 0xFFFFFFFFu),
      Make(u"5", u"%d", std::int64_t{0x100000005}),  // a 32-bit argument: the low half
      Make(u"4294967295 65535", u"%u %d", short{-1}, std::uint16_t{0xFFFF}),
      Make(u"ff FF ffffffff", u"%x %X %x", 255, 255, -1),
      Make(u"05 ABC 0000beef", u"%02X %02X %08x", 5, 0xABC, 0xBEEF),
      Make(u"AB", u"%02X", static_cast<unsigned char>(0xAB)),
      Make(u"[   7][7   ][-0042][-42  ]", u"[%4d][%-4d][%05d][%-05d]", 7, 7, -42, -42),
      Make(u"[-2147483648]", u"[%011d]", INT_MIN),
      Make(u"abc|own\0ed|view|(null)"s, u"%s|%s|%s|%s", u"abc", owned,
           std::u16string_view(u"view"), null_text),
      Make(u"[  abc][abc  ][ (null)]", u"[%5s][%-5s][%7s]", u"abc", u"abc", null_text),
      Make(u"Z \u4E2D 4E2D", u"%c %c %04X", u'Z', u'\u4E2D', u'\u4E2D'),
      Make(u"errorid=122 wide", u"errorid=%lu %ls", 122u, u"wide"),
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(c.got), Narrow(c.want));
    EXPECT_EQ(c.counted, c.got.size()) << Narrow(c.want);
  }
}

TEST(FormatTo, TruncatesAtCapacityAndSaysSo) {
  const struct {
    std::size_t capacity;
    int result;
    std::u16string text;
  } cases[] = {
      {9, 8, u"abcdefg8"},  // exact fit: 8 characters and the NUL
      {8, -1, u"abcdefg"},
      {6, -1, u"abcde"},
      {1, -1, u""},
  };
  // Capacity includes the NUL. The text has 8 characters, so 9 fits and returns 8, while 8 keeps 7
  // characters, still terminated, and returns -1.
  for (const auto& c : cases) {
    char16_t buf[16];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(FormatTo(buf, c.capacity, u"%s%d", u"abcdefg", 8), c.result) << c.capacity;
    EXPECT_EQ(std::u16string(buf), c.text) << c.capacity;
    EXPECT_EQ(buf[c.capacity], u'#') << "wrote past capacity " << c.capacity;
  }
  char16_t untouched[2] = {u'#', u'#'};
  // With capacity 0 there is no room even for the NUL, so the buffer must stay as it was.
  EXPECT_EQ(FormatTo(untouched, 0, u"x"), -1);
  EXPECT_EQ(untouched[0], u'#');
  char16_t empty[1] = {u'#'};
  EXPECT_EQ(FormatTo(empty, 1, u""), 0);
  EXPECT_EQ(empty[0], u'\0');
}

TEST(RuntimeFormat, MismatchPrintsTheConversionLiterally) {
  const struct {
    std::u16string got;
    std::u16string want;
  } cases[] = {
      {Format(RuntimeFormat(u"%d and %s"), 5), u"5 and %s"},
      {Format(RuntimeFormat(u"%s|%d"), 5, u"x"), u"%s|%d"},  // wrong kinds still use them up
      {Format(RuntimeFormat(u"%c"), 65), u"%c"},
      {Format(RuntimeFormat(u"%q %5.2f %"), 1), u"%q %5.2f %"},
      {Format(RuntimeFormat(u"%-08X|"), 0xAB), u"AB      |"},
      {Format(RuntimeFormat(u"%05s"), u"ab"), u"   ab"},
      {Format(RuntimeFormat(u"only"), 1, 2), u"only"},
      {Format(RuntimeFormat(static_cast<const char16_t*>(nullptr)), 1), u""},
      {Format(RuntimeFormat(u"%99999999999d"), 1), std::u16string(4095, u' ') + u"1"},
  };
  // The row with the huge width expects 4096 characters, 4095 spaces and the digit: the width is
  // capped there instead of overflowing.
  for (const auto& c : cases) EXPECT_EQ(Narrow(c.got), Narrow(c.want));
  // The second %d has no argument and is counted as text: "1%d" is 3 characters.
  EXPECT_EQ(FormatCount(RuntimeFormat(u"%d%d"), 1), 3u);
}

}  // namespace

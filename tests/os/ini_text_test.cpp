// The posix INI text's index: lookups find what a scan from the top would, and reading every
// key of a long file stays within the fuzzer's time limit (this test's ctest TIMEOUT).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "os_posix/ini_text.h"

namespace {

namespace ini = os::posix::ini;

std::u16string Value(const ini::File& f, std::u16string_view section, std::u16string_view key) {
  return ini::Find(f, section, key).value_or(u"<none>");
}

TEST(IniText, TheIndexFindsWhatTheFirstMatchingLineSays) {
  const ini::File f = ini::Parse(
      "orphan=before any section\r\n"
      "[Main]\r\n"
      "a=1\r\n"
      "A=shadowed\r\n"
      "[main]\r\n"
      "b=in the second Main\r\n"
      "[\xD0\x9F\xD1\x80\xD0\xBE]\r\n"  // Cyrillic, folded
      "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87=\"quoted\"\r\n"
      "[bad\xFF]\r\n"
      "k\xFE=escaped bytes\r\n"
      "[Last]\r\n"
      "z=end");
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* want;
  } cases[] = {
      {u"main", u"a", u"1"},
      {u"MAIN", u"A", u"1"},
      {u"Main", u"b", u"<none>"},  // only the first section of a name counts
      {u"", u"orphan", u"<none>"},
      {u"\x43F\x420\x41E", u"\x41A\x41B\x42E\x427", u"quoted"},
      {u"bad\xFFFD", u"k\xFFFD", u"escaped bytes"},
      {u"last", u"Z", u"end"},
      {u"Missing", u"a", u"<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Value(f, c.section, c.key), c.want)
        << "case " << (&c - cases);
  }
  EXPECT_EQ(ini::SectionNames(f),
            (std::vector<std::u16string>{u"Main", u"main", u"\x41F\x440\x43E", u"bad\xFFFD",
                                         u"Last"}));
  EXPECT_EQ(ini::KeyNames(f, u"MAIN"), (std::vector<std::u16string>{u"a", u"A"}));
}

// Writes move lines: the index follows them.
TEST(IniText, TheIndexFollowsWrites) {
  ini::File f = ini::Parse("[One]\nx=1\n[Two]\ny=2\n[Three]\nz=3\n");
  const std::u16string k = u"w", v = u"new";
  ASSERT_TRUE(ini::Write(&f, u"One", &k, &v));   // a line inserted before the others
  ASSERT_TRUE(ini::Write(&f, u"Two", nullptr, nullptr));  // a section taken out
  ASSERT_TRUE(ini::Write(&f, u"Four", &k, &v));  // a section added at the end
  EXPECT_EQ(Value(f, u"One", u"w"), u"new");
  EXPECT_EQ(Value(f, u"One", u"x"), u"1");
  EXPECT_EQ(Value(f, u"Two", u"y"), u"<none>");
  EXPECT_EQ(Value(f, u"three", u"z"), u"3");
  EXPECT_EQ(Value(f, u"Four", u"w"), u"new");
  EXPECT_EQ(ini::SectionNames(f), (std::vector<std::u16string>{u"One", u"Three", u"Four"}));
  EXPECT_EQ(ini::Serialize(f), "[One]\nx=1\nw=new\n[Three]\nz=3\n\n[Four]\nw=new\n");
}

// The file that took the fuzzer past its limit: 12,000 sections of one key each, every key
// read, then one written and read back.
TEST(IniText, EveryKeyOfTwelveThousandSections) {
  constexpr int kSections = 12000;
  std::string text;
  for (int i = 0; i < kSections; ++i) {
    text += "[" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
  }
  ini::File f = ini::Parse(text);
  ASSERT_EQ(f.sections.size(), static_cast<std::size_t>(kSections));
  for (std::size_t i = 0; i < f.sections.size(); ++i) {
    const ini::Section& s = f.sections[i];
    ASSERT_TRUE(s.begin == 2 * i && s.end == 2 * i + 2 &&
                s.keys == std::vector<std::size_t>{2 * i + 1})
        << "section " << i << " has lines " << s.begin << ".." << s.end;
  }
  const std::vector<std::u16string> sections = ini::SectionNames(f);
  ASSERT_EQ(sections.size(), static_cast<std::size_t>(kSections));
  int found = 0;
  for (const std::u16string& s : sections) {
    for (const std::u16string& k : ini::KeyNames(f, s)) {
      if (ini::Find(f, s, k) == s) ++found;
    }
  }
  EXPECT_EQ(found, kSections);
  const std::u16string key = u"FuzzKey", value = u"fuzz value";
  ASSERT_TRUE(ini::Write(&f, u"6000", &key, &value));
  const ini::File again = ini::Parse(ini::Serialize(f));
  EXPECT_EQ(Value(again, u"6000", u"FuzzKey"), u"fuzz value");
  EXPECT_EQ(Value(again, u"11999", u"k"), u"11999");
}

}  // namespace

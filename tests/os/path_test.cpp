// The shell's path helpers on both builds. Cases are written with '\' and a root "R:\"; on
// posix the root is "/" and the separator '/'.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "os/path.h"
#include "sandbox.h"

namespace {

using zivedi::testing::TempDir;

std::u16string Native(std::u16string s) {
#ifdef _WIN32
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, u"R:\\") == 0) {
      out += u"C:\\";
      // Together with the loop's own step this skips the three characters of the root.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
#else
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Near the end of the string fewer than three characters are left to compare, which simply
    // gives no match.
    if (s.compare(i, 3, u"R:\\") == 0) {
      out += u"/";
      i += 2;
    } else {
      out.push_back(s[i] == u'\\' ? u'/' : s[i]);
    }
  }
  return out;
#endif
}

// Cuts each unit to one byte, enough for the ASCII cases; used for failure messages only.
std::string Show(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(Path, CombineJoinsAndResolvesDots) {
  struct Case {
    std::u16string dir, file, want;
  };
  // Dots are resolved on the text: in the third case ".." drops Korvel.exe as if it were a folder,
  // and surplus ".." stop at the root.
  const Case cases[] = {
      {u"R:\\Korvel", u"BHO\\config.ini", u"R:\\Korvel\\BHO\\config.ini"},
      {u"R:\\Korvel\\", u"BHO\\config.ini", u"R:\\Korvel\\BHO\\config.ini"},
      {u"R:\\Korvel\\Korvel.exe", u"..\\korvel.exe", u"R:\\Korvel\\korvel.exe"},
      {u"R:\\a\\b\\c", u"..\\..\\d", u"R:\\a\\d"},
      {u"R:\\a\\.\\b", u".\\c", u"R:\\a\\b\\c"},
      {u"R:\\a", u"..\\..\\..\\b", u"R:\\b"},
      {u"R:\\a", u"", u"R:\\a"},
  };
  for (const Case& c : cases) {
    std::u16string out;
    // The second part goes in with its backslashes on both builds, so the helper itself must
    // convert them.
    EXPECT_TRUE(os::PathCombine(&out, Native(c.dir), c.file)) << Show(c.dir) << " + " << Show(c.file);
    EXPECT_EQ(out, Native(c.want)) << Show(c.dir) << " + " << Show(c.file);
  }
  // Either separator goes in.
  std::u16string out;
  ASSERT_TRUE(os::PathCombine(&out, Native(u"R:\\a"), u"b/c"));
  EXPECT_EQ(out, Native(u"R:\\a\\b\\c"));
}

TEST(Path, CombineRefusesWhatDoesNotFitInMaxPath) {
  const std::u16string dir = Native(u"R:\\") + std::u16string(240, u'd');
  const std::size_t fits = 259 - dir.size() - 1;  // 259 characters and the NUL
  std::u16string out = u"previous";
  EXPECT_TRUE(os::PathCombine(&out, dir, std::u16string(fits, u'f')));
  EXPECT_EQ(out.size(), 259u);
  EXPECT_FALSE(os::PathCombine(&out, dir, std::u16string(fits + 1, u'f')));
  // A refused join empties the output instead of leaving the 259 characters of the call before.
  EXPECT_EQ(out, u"");
}

TEST(Path, AppendAndRemoveFileSpec) {
  std::u16string p = Native(u"R:\\Host\\bin\\zivedi-host.exe");
  EXPECT_TRUE(os::PathRemoveFileSpec(&p));
  EXPECT_EQ(p, Native(u"R:\\Host\\bin"));
  EXPECT_TRUE(os::PathAppend(&p, u"..\\Program\\Korvel.exe"));
  EXPECT_EQ(p, Native(u"R:\\Host\\Program\\Korvel.exe"));
  // A leading separator does not make the appended part absolute.
  p = Native(u"R:\\a");
  EXPECT_TRUE(os::PathAppend(&p, u"\\b"));
  EXPECT_EQ(p, Native(u"R:\\a\\b"));

  struct Case {
    std::u16string in, want;
    bool removed;
  };
  // The result tells whether anything was cut. A trailing separator counts as a cut, the root
  // stays whole, and a bare file name leaves an empty string.
  const Case cases[] = {
      {u"R:\\a\\b", u"R:\\a", true},
      {u"R:\\a\\", u"R:\\a", true},
      {u"R:\\a", u"R:\\", true},
      {u"R:\\", u"R:\\", false},
      {u"file.txt", u"", true},
  };
  for (const Case& c : cases) {
    std::u16string s = Native(c.in);
    EXPECT_EQ(os::PathRemoveFileSpec(&s), c.removed) << Show(c.in);
    EXPECT_EQ(s, Native(c.want)) << Show(c.in);
  }
}

TEST(Path, ExistsAndIsDirectory) {
  TempDir dir;
  { std::ofstream(dir.path() / "file.txt") << "x"; }
  EXPECT_TRUE(os::PathFileExists(dir.U16("file.txt")));
  EXPECT_TRUE(os::PathFileExists(dir.U16()));
  EXPECT_FALSE(os::PathFileExists(dir.U16("absent.txt")));
  // An empty path does not stand for the current folder.
  EXPECT_FALSE(os::PathFileExists(u""));
  EXPECT_TRUE(os::PathIsDirectory(dir.U16()));
  EXPECT_FALSE(os::PathIsDirectory(dir.U16("file.txt")));
  // The other separator names the same file.
  std::u16string other = dir.U16("file.txt");
  // Flips each separator, so on posix the whole path arrives with backslashes.
  for (char16_t& c : other) c = c == u'\\' ? u'/' : (c == u'/' ? u'\\' : c);
  EXPECT_TRUE(os::PathFileExists(other));
}

TEST(Path, HostExecutableIsThisTest) {
  const std::u16string exe = os::HostExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(os::PathFileExists(exe));
  const std::u16string dir = os::HostExecutableDirectory();
  EXPECT_TRUE(os::PathIsDirectory(dir));
  EXPECT_EQ(exe.compare(0, dir.size(), dir), 0);
  // Ties the test to its binary's name, which must contain this text.
  EXPECT_NE(exe.find(u"os_test"), std::u16string::npos);
}

}  // namespace

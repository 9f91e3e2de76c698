// Profile files on both builds: the system's functions under Wine, our own on posix, over the
// same files.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "os/error.h"
#include "os/profile.h"
#include "sandbox.h"

namespace {

using zivedi::testing::TempDir;

// Binary mode keeps every CR LF and odd byte as given. The stream closes when the function
// returns, so the bytes are in the file before the call under test opens it.
void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Also binary, so comparisons are byte for byte. A file that cannot be opened reads as an empty
// string, not as an error.
std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the result by the returned count, not up to the first NUL, so a wrong count shows as a
// wrong string. A null `def` is passed on as it is.
std::u16string Get(const std::u16string& file, const char16_t* section, const char16_t* key,
                   const char16_t* def = u"", std::uint32_t size = 1024,
                   std::uint32_t* count = nullptr) {
  // Filled with '#' so that characters the call counted but did not write stand out in the result.
  // The extra element lies past the size the call is told.
  std::vector<char16_t> buf(size + 1, u'#');
  const std::uint32_t n = os::GetPrivateProfileString(section, key, def, buf.data(), size, file.c_str());
  if (count) *count = n;
  return std::u16string(buf.data(), n);
}

// Each line of [Monitor] stands for one reading rule: blanks around a name and value, paired and
// unpaired quotes, more than one '=', an empty value, a commented key and a name given twice in
// different case. "Language" is in the two other sections only, so a search that runs past its
// section would be noticed.
const char kSettings[] =
    "; the download manager's settings\r\n"
    "[General]\r\n"
    "Language=en\r\n"
    "\r\n"
    "[Monitor]\r\n"
    "FilterSitesForUI=*.mail.example.com||*.webmail.example.org||\r\n"
    "  ConfigBrowsers  =  chrome.exe||firefox.exe  \r\n"
    "Quoted=\"  kept blanks  \"\r\n"
    "Single='x'\r\n"
    "Half=\"open\r\n"
    "Equals=a=b=c\r\n"
    "NoValue\r\n"
    "Empty=\r\n"
    ";Commented=yes\r\n"
    "Twice=first\r\n"
    "twice=second\r\n"
    "\r\n"
    "[Other]\r\n"
    "Language=de\r\n";

TEST(Profile, ValuesAsWindowsGivesThem) {
  TempDir dir;
  WriteBytes(dir.path() / "config.ini", kSettings);
  const std::u16string file = dir.U16("config.ini");
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* def;
    std::u16string want;
  };
  // Section and key match in any case, and the first of two like names wins. Blanks around a value
  // go first, then one pair of quotes, so "  kept blanks  " keeps its inner blanks while the
  // unpaired quote of "open stays. Only the first '=' splits, which gives a=b=c. A key that is
  // there but empty gives the empty string, not the default; a default loses its trailing blanks,
  // and a null one counts as empty.
  const Case cases[] = {
      {u"Monitor", u"FilterSitesForUI", u"", u"*.mail.example.com||*.webmail.example.org||"},
      {u"monitor", u"filtersitesforui", u"", u"*.mail.example.com||*.webmail.example.org||"},
      {u"MONITOR", u"ConfigBrowsers", u"", u"chrome.exe||firefox.exe"},
      {u"Monitor", u"Quoted", u"", u"  kept blanks  "},
      {u"Monitor", u"Single", u"", u"x"},
      {u"Monitor", u"Half", u"", u"\"open"},
      {u"Monitor", u"Equals", u"", u"a=b=c"},
      {u"Monitor", u"Empty", u"dflt", u""},
      {u"Monitor", u"Commented", u"dflt", u"dflt"},
      {u"Monitor", u"Twice", u"", u"first"},
      {u"Monitor", u"Language", u"none", u"none"},
      {u"Other", u"Language", u"", u"de"},
      {u"Absent", u"Language", u"fallback", u"fallback"},
      {u"Monitor", u"Absent", u"trailing blanks   ", u"trailing blanks"},
      {u"Monitor", u"Absent", nullptr, u""},
  };
  for (const Case& c : cases) {
    std::uint32_t count = 0;
    EXPECT_EQ(Get(file, c.section, c.key, c.def, 1024, &count), c.want)
        << "section and key " << std::string(c.key, c.key + 0);
    // The count leaves out the closing NUL: 1 for "x", 0 for the empty value.
    EXPECT_EQ(count, c.want.size());
  }
}

TEST(Profile, MissingFileGivesTheDefaultAndFileNotFound) {
  TempDir dir;
  // Cleared first, so that an error left by an earlier call cannot pass for the one expected here.
  os::SetLastError(0);
  EXPECT_EQ(Get(dir.U16("absent.ini"), u"Monitor", u"ConfigBrowsers", u"dflt"), u"dflt");
  EXPECT_EQ(os::GetLastError(), os::kErrorFileNotFound);
}

// The size includes the closing NUL, so a buffer of N characters holds at most N - 1 of the value,
// and the returned count is that of the cut text.
TEST(Profile, LongValuesAreCutAtTheBuffer) {
  TempDir dir;
  const std::string value(2000, 'v');
  WriteBytes(dir.path() / "long.ini", "[Monitor]\r\nFilterSitesForUI=" + value + "\r\n");
  const std::u16string file = dir.U16("long.ini");
  std::uint32_t count = 0;
  EXPECT_EQ(Get(file, u"Monitor", u"FilterSitesForUI", u"", 1024, &count),
            std::u16string(1023, u'v'));
  EXPECT_EQ(count, 1023u);
  // The exact fit: 2000 characters and the NUL fill 2001, and nothing is cut.
  EXPECT_EQ(Get(file, u"Monitor", u"FilterSitesForUI", u"", 2001, &count),
            std::u16string(2000, u'v'));
  // Room for the NUL alone: an empty string and a count of 0.
  EXPECT_EQ(Get(file, u"Monitor", u"FilterSitesForUI", u"", 1, &count), u"");
  EXPECT_EQ(count, 0u);
  // The default is cut the same way.
  EXPECT_EQ(Get(file, u"Monitor", u"Absent", u"abcdef", 4, &count), u"abc");
}

TEST(Profile, NameListsEndWithTwoNuls) {
  TempDir dir;
  WriteBytes(dir.path() / "config.ini", kSettings);
  const std::u16string file = dir.U16("config.ini");
  // Read without Get, because the checks look at one character beyond the returned count, the
  // list's second NUL.
  char16_t buf[64];
  std::uint32_t n = os::GetPrivateProfileString(nullptr, nullptr, u"", buf, 64, file.c_str());
  // The count takes in each name's own NUL but not the last one: 8 + 8 + 6 = 22, so n + 1 = 23
  // characters show the whole list.
  EXPECT_EQ(std::u16string(buf, n + 1), std::u16string(u"General\0Monitor\0Other\0\0", 23));
  // Cut: size - 2 characters and two NULs.
  n = os::GetPrivateProfileString(nullptr, nullptr, u"", buf, 11, file.c_str());
  // 11 - 2 = 9: "General" and its NUL take 8, which leaves one character of "Monitor".
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::u16string(buf, 11), std::u16string(u"General\0M\0\0", 11));
  // A section with a null key lists that section's key names, in the same form: 8 characters and a
  // NUL make n = 9.
  n = os::GetPrivateProfileString(u"Other", nullptr, u"", buf, 64, file.c_str());
  EXPECT_EQ(std::u16string(buf, n + 1), std::u16string(u"Language\0\0", 10));
}

TEST(Profile, Utf16FileIsRead) {
  TempDir dir;
  // The byte order mark of little-endian UTF-16; the loop below then puts the low byte of each
  // unit first, so U+6D4F becomes 4F 6D.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : std::u16string(u"[Monitor]\r\nConfigBrowsers=\u6D4F\u89C8\u5668.exe\r\n")) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  WriteBytes(dir.path() / "wide.ini", bytes);
  EXPECT_EQ(Get(dir.U16("wide.ini"), u"Monitor", u"ConfigBrowsers"), u"\u6D4F\u89C8\u5668.exe");
}

TEST(Profile, WritingOneKeyKeepsTheRestOfTheFile) {
  TempDir dir;
  const auto path = dir.path() / "config.ini";
  const std::u16string file = dir.U16("config.ini");
  WriteBytes(path,
             "; comment\r\n[Monitor]\r\nConfigBrowsers=old\r\nKeep = as is \r\n\r\n[Other]\r\nx=1\r\n");
  // Section and key are given in lower case: the existing line must be found and changed, with the
  // file's own spelling kept, and no second key added.
  ASSERT_TRUE(os::WritePrivateProfileString(u"monitor", u"configbrowsers", u"new", file.c_str()));
#ifndef _WIN32
  // Wine writes the whole file in its own layout; ours changes only the line it must.
  EXPECT_EQ(ReadBytes(path),
            "; comment\r\n[Monitor]\r\nConfigBrowsers=new\r\nKeep = as is \r\n\r\n[Other]\r\nx=1\r\n");
#endif
  ASSERT_TRUE(os::WritePrivateProfileString(u"Monitor", u"Added", u"v", file.c_str()));
  EXPECT_EQ(Get(file, u"Monitor", u"Added"), u"v");
  // Still there after two writes, and read without the blanks that its line keeps in the file.
  EXPECT_EQ(Get(file, u"Monitor", u"Keep"), u"as is");
  EXPECT_EQ(Get(file, u"Other", u"x"), u"1");
  ASSERT_TRUE(os::WritePrivateProfileString(u"New", u"k", u"1", file.c_str()));
  EXPECT_EQ(Get(file, u"New", u"k"), u"1");
  // Deleting a key, then a section.
  ASSERT_TRUE(os::WritePrivateProfileString(u"Monitor", u"Keep", nullptr, file.c_str()));
  EXPECT_EQ(Get(file, u"Monitor", u"Keep", u"gone"), u"gone");
  ASSERT_TRUE(os::WritePrivateProfileString(u"Other", nullptr, nullptr, file.c_str()));
  EXPECT_EQ(Get(file, u"Other", u"x", u"gone"), u"gone");
  EXPECT_EQ(Get(file, u"Monitor", u"ConfigBrowsers"), u"new");
  // rfind from position 0 can only match at the start, so this checks that the comment is still
  // the first line after all the edits.
  EXPECT_EQ(ReadBytes(path).rfind("; comment\r\n", 0), 0u);
}

// Bytes that are not valid in the file's encoding, and line breaks of every kind, around the
// one line a write changes or adds. Wine writes the whole file in its own layout, so there only
// the values are checked.
TEST(Profile, LinesAWriteDoesNotTouchStayByteForByte) {
  const std::string latin1 = "City=K\xF6ln\r\n", gbk = "Name=\xB1\xB1\xBE\xA9\r\n";
  // Goes unit by unit with no conversion, so a lone surrogate such as 0xD800 reaches the file as
  // the bytes 00 D8.
  auto le = [](std::u16string_view text) {
    std::string bytes;
    for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return bytes;
  };
  const std::string utf16_head = "\xFF\xFE" + le(u"[S]\r\nx=\xD800\r\n");
  struct Case {
    const char* what;
    std::string before;
    const char16_t* section;
    const char16_t* key;
    // Besides the untouched lines this pins what a write adds: a changed line keeps its own kind
    // of break (LF stays LF), a last line without a break gets CR LF before the new key, and a new
    // section is set off by a blank line.
    std::string after;  // posix
  } cases[] = {
      {"Latin-1 and GBK lines beside a changed key",
       "[General]\r\n" + latin1 + gbk + "Language=en\r\n",
       u"General", u"Language", "[General]\r\n" + latin1 + gbk + "Language=v\r\n"},
      {"Latin-1 and GBK lines before an added key",
       "[General]\r\n" + latin1 + gbk, u"General", u"Added",
       "[General]\r\n" + latin1 + gbk + "Added=v\r\n"},
      {"a section name with a byte that is not UTF-8, and a new section",
       "[Caf\xE9]\r\nx=1\r\n", u"New", u"k", "[Caf\xE9]\r\nx=1\r\n\r\n[New]\r\nk=v\r\n"},
      {"overlong, surrogate and cut-off sequences in a UTF-8 file with a mark",
       "\xEF\xBB\xBF[S]\r\na=\xC0\xAF\xED\xA0\x80\r\nk=old\r\nz=\xE4\xB8", u"S", u"k",
       "\xEF\xBB\xBF[S]\r\na=\xC0\xAF\xED\xA0\x80\r\nk=v\r\nz=\xE4\xB8"},
      {"a character beyond U+FFFF (its low half in the escapes' range) beside a bad byte",
       "[S]\r\nw=\xF0\x90\x82\x80\xFF\r\nk=old\r\n", u"S", u"k",
       "[S]\r\nw=\xF0\x90\x82\x80\xFF\r\nk=v\r\n"},
      {"LF, CR LF and a last line without a break",
       "[S]\nkeep=1 \r\nk=old\n[T]\ny=2", u"S", u"k", "[S]\nkeep=1 \r\nk=v\n[T]\ny=2"},
      {"a key added after a last line without a break",
       "[S]\r\nx=1", u"S", u"k", "[S]\r\nx=1\r\nk=v\r\n"},
      {"UTF-16 with a lone surrogate and an odd last byte",
       utf16_head + le(u"k=o\r\n") + "!", u"S", u"k", utf16_head + le(u"k=v\r\n") + "!"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no case sees the file of the one before.
    TempDir dir;
    const auto path = dir.path() / "config.ini";
    const std::u16string file = dir.U16("config.ini");
    WriteBytes(path, c.before);
    ASSERT_TRUE(os::WritePrivateProfileString(c.section, c.key, u"v", file.c_str())) << c.what;
    EXPECT_EQ(Get(file, c.section, c.key), u"v") << c.what;
#ifndef _WIN32
    EXPECT_EQ(ReadBytes(path), c.after) << c.what;
#endif
  }
#ifndef _WIN32
  // What the bytes read as is what it was before: each bad run as U+FFFD.
  TempDir dir;
  WriteBytes(dir.path() / "config.ini", "[General]\r\n" + latin1);
  EXPECT_EQ(Get(dir.U16("config.ini"), u"General", u"City"), u"K\uFFFDln");
#endif
}

TEST(Profile, WritingMakesANewFileButNoFolder) {
  TempDir dir;
  const std::u16string file = dir.U16("fresh.ini");
  ASSERT_TRUE(os::WritePrivateProfileString(u"peerid", u"rand", u"A1Z", file.c_str()));
  EXPECT_EQ(Get(file, u"peerid", u"rand"), u"A1Z");
  // A missing file is made, a missing folder is not. Which error that gives is left open: the next
  // check asks only that it is not 0.
  EXPECT_FALSE(os::WritePrivateProfileString(u"peerid", u"rand", u"A1Z",
                                             dir.U16("no-such-folder/fresh.ini").c_str()));
  EXPECT_NE(os::GetLastError(), 0u);
}

TEST(Profile, NarrowFunctionsRoundTrip) {
  TempDir dir;
  const std::string file = (dir.path() / "pub_store.dat").string();
  ASSERT_TRUE(os::WritePrivateProfileStringA("peerid", "computer", "0A1B2C", file.c_str()));
  // Eight bytes hold the six characters and the NUL. The last read passes 4 as the size instead
  // and gets three characters, cut as in the wide function.
  char buf[8] = {};
  EXPECT_EQ(os::GetPrivateProfileStringA("PEERID", "Computer", "", buf, sizeof buf, file.c_str()), 6u);
  EXPECT_STREQ(buf, "0A1B2C");
  EXPECT_EQ(os::GetPrivateProfileStringA("peerid", "rand", "000", buf, sizeof buf, file.c_str()), 3u);
  EXPECT_STREQ(buf, "000");
  EXPECT_EQ(os::GetPrivateProfileStringA("peerid", "computer", "", buf, 4, file.c_str()), 3u);
  EXPECT_STREQ(buf, "0A1");
}

#ifndef _WIN32
// Waits, at most `ms`, for the child; its exit code, or -1 (killed) when the time ran out.
int WaitChild(pid_t child, int ms) {
  // Counts its own sleeps of 10 ms, not the clock, so the real wait can be somewhat longer than
  // `ms`.
  for (int waited = 0; waited < ms; waited += 10) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // Death by a signal becomes 128 plus its number, for example 137 for SIGKILL, so it cannot
      // be taken for an exit code of 0.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped by now, so it holds no lock and leaves no zombie.
  return -1;
}

TEST(Profile, WritersInEightProcessesLoseNothing) {
  TempDir dir;
  const std::u16string file = dir.U16("shared.ini");
  constexpr int kWriters = 8, kKeys = 50;
  // A starting gate: nobody writes to it, and read returns at end of file once every copy of the
  // write end is closed. That is why each child closes its own copy before it reads.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the rest of the test a second time
    // in this process.
    if (child == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start at once, when the parent closes its end
      // The exit code carries the number of failed writes; at most 50, it fits the 8 bits that
      // wait passes on.
      int failed = 0;
      for (int k = 0; k < kKeys; ++k) {
        const std::string name = std::to_string(w) + "-" + std::to_string(k);
        const std::u16string key(name.begin(), name.end());
        // Each key has its own name as its value, so a read can tell whether the value landed
        // under the right key.
        if (!os::WritePrivateProfileString(u"Keys", key.c_str(), key.c_str(), file.c_str())) ++failed;
      }
      ::_exit(failed);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t child : children) EXPECT_EQ(WaitChild(child, 60000), 0) << "writes failed in a writer";
  std::vector<char16_t> names(64 * 1024);
  const std::uint32_t n = os::GetPrivateProfileString(u"Keys", nullptr, u"", names.data(),
                                                      static_cast<std::uint32_t>(names.size()),
                                                      file.c_str());
  int keys = 0;
  // Each name's NUL is within n and the list's closing one is not, so the NULs counted are the
  // names.
  for (std::uint32_t i = 0; i < n; ++i) keys += names[i] == 0;
  // 8 * 50 = 400. Two writers that both read the old file and then wrote it back would leave
  // fewer.
  EXPECT_EQ(keys, kWriters * kKeys);
  EXPECT_EQ(Get(file, u"Keys", u"7-49"), u"7-49");
}

TEST(Profile, ALockHeldByAnotherAccountFailsTheWriteInTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the lock as another account";
  TempDir dir;
  // The other account must be able to enter the folder and, with 0644 below, read the file, or it
  // could not open it to take the lock.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir.path() / "config.ini";
  WriteBytes(path, "[S]\r\nk=old\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // `ready` tells the parent that the lock is held; `done` keeps the child, and so its lock, alive
  // until the parent closes its end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reading is all the account may do with the file, and enough to lock it.
    ::close(ready[0]);
    ::close(done[1]);
    if (::setuid(65534) != 0) ::_exit(100);
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The lock lasts as long as this descriptor stays open, here until the child exits.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(101);
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // If the child exits early, read returns 0 because the parent has closed its own write end, so
  // the test fails here and does not hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other account could not lock the file";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(os::WritePrivateProfileString(u"S", u"k", u"new", dir.U16("config.ini").c_str()));
  EXPECT_EQ(os::GetLastError(), os::kErrorSharingViolation);
  // The child keeps the lock through all these checks, so the write can return only by giving up.
  // The bound shows that it does not wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(ReadBytes(path), "[S]\r\nk=old\r\n");
  ::close(done[1]);
  EXPECT_EQ(WaitChild(child, 10000), 0);
}

// Another account puts a FIFO (no writer: an open that waits never returns), a device or a
// huge file where a settings file is read, in a folder it may write: each reads as no file,
// at once, and a write fails the same way. Each case runs in a child that an alarm ends.
TEST(Profile, AFifoADeviceOrAHugeFileIsNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant the files as another account";
  TempDir dir;
  // Writable by everyone, with the sticky bit, like a shared temporary folder, so the other
  // account can plant its files there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string head = "[Monitor]\r\nKey=planted\r\n";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> plant;  // as the other account
    const char16_t* want;
    // Expected of both the read and the write. kErrorSuccess marks the one case where the write
    // must succeed.
    os::ErrorCode error;
  } cases[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, u"dflt",
       os::kErrorAccessDenied},
      {"device", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       u"dflt", os::kErrorAccessDenied},
      {"over 1 MiB",
       [&](const std::string& p) {
         WriteBytes(p, head);
         // Grows the file with zero bytes to 1048577, one past the limit. The last case stops at
         // 1048576, which is still read, zeros and all.
         return ::truncate(p.c_str(), (1 << 20) + 1) == 0;
       },
       u"dflt", os::kErrorFileTooLarge},
      {"1 MiB",
       [&](const std::string& p) {
         WriteBytes(p, head);
         return ::truncate(p.c_str(), 1 << 20) == 0;
       },
       u"planted", os::kErrorSuccess},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / c.name).string();
    const std::u16string file = dir.U16(c.name);
    const pid_t planter = ::fork();
    // The group is changed first: once the user ID is given up, the process may no longer change
    // its group.
    if (planter == 0) {
      ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && c.plant(path) ? 0 : 1);
    }
    ASSERT_EQ(WaitChild(planter, 10000), 0) << c.name << ": the other account could not plant it";
    // Only the planter gave up its rights, so this child reads and writes as root; a refusal is
    // then not a matter of file permissions.
    const pid_t reader = ::fork();
    if (reader == 0) {
      ::alarm(10);
      if (Get(file, u"Monitor", u"Key", u"dflt") != c.want) ::_exit(1);
      // The last error is compared only where a failure is expected; after a good read its value
      // says nothing here.
      if (c.error != os::kErrorSuccess && os::GetLastError() != c.error) ::_exit(2);
      const bool wrote = os::WritePrivateProfileString(u"Monitor", u"Key", u"new", file.c_str());
      if (c.error == os::kErrorSuccess) ::_exit(wrote ? 0 : 3);
      ::_exit(!wrote && os::GetLastError() == c.error ? 0 : 4);
    }
    // 20 s is more than the child's alarm of 10 s, so a reader stuck in an open ends by SIGALRM
    // and shows here as 128 plus that signal's number.
    EXPECT_EQ(WaitChild(reader, 20000), 0)
        << c.name << ": 1 the value, 2 the read's error, 3/4 the write, -1 or a signal: it hung";
  }
}
#endif

}  // namespace

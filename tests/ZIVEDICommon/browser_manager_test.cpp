// The application locator over a sandbox system drive and registry (posix: the machine root;
// win32: a folder of its own on C:\ and keys of their own in the Wine prefix).
#ifdef _WIN32
#include <windows.h>  // first: the os headers take back the names its macros change
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZIVEDICommon/BrowserManager.h"
#include "ZIVEDICommon/ClientManagerText.h"
#include "ZIVEDICommon/browser_config.h"
#include "os/find_file.h"
#include "os/path.h"
#include "os/registry.h"
#include "sandbox.h"
#include "support/text.h"
#include "trace_text.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "os/session.h"
#include "os/token.h"
#endif

namespace {

namespace fs = std::filesystem;
using zivedi::testing::MessagesAt;
using zivedi::testing::TraceCapture;

// Strings are compared as UTF-8 so that a failed expectation prints readable text instead of a
// list of UTF-16 code units.
std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }

#ifdef _WIN32
constexpr char16_t kSep = u'\\';
#else
constexpr char16_t kSep = u'/';
#endif

// Substring match: a test needs to give only the part of a trace line it relies on. No lines at
// all gives false.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Two random draws written in decimal, so that runs do not meet in one folder or key. Only digits
// follow the prefix, which lets the name go unescaped into paths, registry keys and the XML that
// Browsers() writes.
std::u16string RandomName(const char* prefix) {
  std::random_device rd;
  return zivedi::Utf8StringToWstring(prefix + std::to_string(rd()) + std::to_string(rd()));
}

// A folder below the system drive's root and keys below HKLM and HKCU, all removed at the end.
class Locator : public ::testing::Test {
 protected:
  // One random leaf names both the folder and the registry key. An ASSERT here ends SetUp, and the
  // test body is then not run.
  void SetUp() override {
    drive_ = zivedi::GetSystemDriveRoot();
    ASSERT_FALSE(drive_.empty());
    leaf_ = RandomName("zivedi-locator-");
    base_ = drive_ + leaf_;
    fs::create_directories(fs::path(base_));
    // Kept without a root, because tests use the same path below HKLM, HKCU and a user's hive in
    // HKEY_USERS.
    key_ = u"Software\\" + leaf_;
    os::UniqueRegKey k;
    // Only the HKLM key is made up front. The HKCU one stays absent until a test calls Set for it,
    // and the console session tests need it absent so that the lookup goes on to the console user.
    ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, key_.c_str(), os::kKeyAllAccess, &k), 0u);
  }
  // Failures of the removals go into `ec`, which nobody reads: a folder that cannot be removed
  // does not keep the registry keys from being deleted.
  void TearDown() override {
    std::error_code ec;
#ifndef _WIN32
    // A test may leave a folder that nobody can read.
    fs::permissions(fs::path(base_), fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator goes down into a folder when it is incremented, so each folder gets its
    // permissions back just before it has to be opened. An error makes it the end iterator and
    // stops the loop.
    for (auto it = fs::recursive_directory_iterator(fs::path(base_), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Setting permissions follows links, so links are left alone: some tests link to folders
      // above or outside this one, up to the drive's root.
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
#endif
    // Links are removed as links and not followed, so what they point to outside the folder stays.
    fs::remove_all(fs::path(base_), ec);
    os::RegDeleteTree(os::kHkeyLocalMachine, key_.c_str());
    os::RegDeleteTree(os::kHkeyCurrentUser, key_.c_str());
  }

  // `rel` with '/' between its parts, below the base folder, in the native form.
  std::u16string At(const std::string& rel) const {
    // An empty `rel` gives the base folder without a trailing separator. "App/browser.exe" becomes
    // App\browser.exe below it on win32 and keeps its slash elsewhere.
    std::u16string out = base_;
    if (rel.empty()) return out;
    out += kSep;
    for (char16_t c : zivedi::Utf8StringToWstring(rel)) out += c == u'/' ? kSep : c;
    return out;
  }
  // Makes the missing parent folders too. The stream is a temporary, so the file is closed before
  // the check. The ASSERT leaves only this helper: a test that calls it goes on after a failure.
  void File(const std::string& rel) {
    const fs::path p(At(rel));
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ASSERT_TRUE(fs::exists(p)) << U8(At(rel));
  }
  void Dir(const std::string& rel) { fs::create_directories(fs::path(At(rel))); }

  // Writes exactly `bytes` bytes as REG_SZ, with no terminator added and no check that they are
  // whole characters; that is how tests store malformed text. The key is created if it is missing
  // and opened otherwise.
  void SetRaw(os::RegKey root, const std::u16string& name, const void* data, std::uint32_t bytes) {
    os::UniqueRegKey k;
    ASSERT_EQ(os::RegCreateKeyEx(root, key_.c_str(), os::kKeyAllAccess, &k), 0u);
    ASSERT_EQ(os::RegSetValueEx(k.get(), name.c_str(), os::kRegSz, data, bytes), 0u);
  }
  void Set(os::RegKey root, const std::u16string& name, const std::u16string& text) {
    // The size is in bytes and includes the NUL: "text" is stored as (4 + 1) * 2 = 10 bytes. An
    // empty `name` sets the key's default value.
    SetRaw(root, name, text.c_str(), static_cast<std::uint32_t>((text.size() + 1) * 2));
  }

  // The browser configuration the locator reads, from document text.
  void Browsers(const std::string& records) {
    // Each call overwrites the same file. `records` is inserted as it is, so it must already be
    // well-formed XML. The stream is closed at the end of its statement, before the configuration
    // is read back.
    const fs::path doc = fs::path(base_) / "browser.xml";
    std::ofstream(doc) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<browserconfig><browsers>"
                       << records << "</browsers></browserconfig>\n";
    zivedi::ConfigParseError error;
    ASSERT_TRUE(zivedi::CBroserConfig::GetInstance().ReadConfigData(doc.u16string().c_str(), error))
        << error;
  }

  // As a member, the sandbox is there before SetUp asks for the system drive and is still there
  // when TearDown removes the folder and keys.
  zivedi::testing::SandboxRoot root_;
  std::u16string drive_, leaf_, base_, key_;
};

// What the filtering platform answers for an existing file: its device form, lower case.
std::u16string DeviceForm(const std::u16string& path) {
#ifdef _WIN32
  // Drops the drive letter and colon: C:\Own\B.exe leaves \Own\B.exe, which ends up as
  // \device\harddiskvolume1\own\b.exe.
  std::u16string rest = path.substr(2);
#else
  // Resolves links and throws when the file is missing, so this may be called only for files a
  // test has made.
  std::u16string rest = fs::canonical(fs::path(path)).u16string();
  for (char16_t& c : rest) if (c == u'/') c = u'\\';
#endif
  // Lowers A to Z only; other letters keep their case.
  for (char16_t& c : rest) if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return u"\\device\\harddiskvolume1" + rest;
}

// Each row is stored as a registry value under its own name and then looked up. The rows cover
// cutting a command line or icon reference down to a path, the choice between taking that path and
// searching its folder, and values that lead nowhere.
TEST_F(Locator, RegistryValuesAreCleanedAndLeadToTheBrowser) {
  File("App/browser.exe");
  File("App/uninst.exe");
  File("Own/Browser.Exe");
  File("Other/Sub/BROWSER.EXE");
  File("Folder/browser.exe");
  // Two candidates on purpose: if caps/Tool.EXE were taken for a program, the search would start
  // in caps and could answer this file instead of the one inside Tool.EXE.
  File("caps/browser.exe");
  File("caps/Tool.EXE/browser.exe");
  Dir("Empty");
  const std::u16string app = At("App/browser.exe");
  // The last row is sized to the limit: the path, a comma and 510 minus the path's length in
  // digits make 511 characters, and the NUL makes it 512. In the rows for other programs the named
  // setup.exe does not exist; only its folder matters.
  const struct {
    const char* name;
    std::u16string value;
    std::u16string expect;  // empty: not found
  } cases[] = {
      {"quoted command line", u"\"" + app + u"\" --type=x \"y\"", app},
      {"icon reference", At("Own/Browser.Exe") + u",0", At("Own/Browser.Exe")},
      {"quoted icon reference", u"\"" + app + u"\",-101", app},
      {"own executable in another case", At("Own/Browser.Exe"), At("Own/Browser.Exe")},
      {"uninstaller beside it", At("App/uninst.exe"), app},
#ifdef _WIN32
      {"unquoted uninstaller with a switch", At("App/uninst.exe") + u" /S", app},
#else
      {"unquoted uninstaller with a switch", At("App/uninst.exe") + u" -S", app},
#endif
      {"other program, found in its tree", At("Other/setup.exe"), At("Other/Sub/BROWSER.EXE")},
      {"a folder", At("Folder"), At("Folder/browser.exe")},
      {"'.EXE' in capitals is a folder", At("caps/Tool.EXE"), At("caps/Tool.EXE/browser.exe")},
      {"own name, missing file", At("Gone/browser.exe"), u""},
      {"nowhere in the tree", At("Empty/setup.exe"), u""},
      {"quotes and commas only", u"\"\",,\",", u""},
      {"no separator", u"browser.exe", u""},
      {"300 characters", At(std::string(300, 'a') + "/setup.exe"), u""},
      {"511 characters", app + u"," + std::u16string(510 - app.size(), u'9'), app},
  };
  int run = 0;
  for (const auto& c : cases) {
    const std::u16string name = zivedi::Utf8StringToWstring(c.name);
    Set(os::kHkeyLocalMachine, name, c.value);
    // Starts out filled so that the rows without a result also prove that a failed lookup empties
    // the path.
    std::u16string path = u"left over";
    const bool found = zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, name);
    EXPECT_EQ(found, !c.expect.empty()) << c.name;
    EXPECT_EQ(U8(path), U8(c.expect)) << c.name;
    ++run;
  }
  // Guards against rows lost to the conditional block in the table; a new row has to raise the
  // number.
  EXPECT_EQ(run, 15);
}

TEST_F(Locator, ValuesOfAnyLengthAndWithoutNulAreReadWithinTheirBytes) {
  File("App/browser.exe");
  const std::u16string app = At("App/browser.exe");
  std::u16string path;
  // Stored without a NUL: the text ends with the bytes.
  SetRaw(os::kHkeyLocalMachine, u"bare", app.data(), static_cast<std::uint32_t>(app.size() * 2));
  EXPECT_TRUE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, u"bare"));
  EXPECT_EQ(U8(path), U8(app));
  // 512 characters and no NUL fill the buffer exactly (nothing past it is read: ASan's
  // part); Wine, unlike Windows, wants room for a NUL and refuses the read.
  std::u16string full = app + u"," + std::u16string(511 - app.size(), u'9');
  // The path, one comma and 511 minus the path's length in digits: 512 characters whatever the
  // length of the sandbox's path.
  ASSERT_EQ(full.size(), 512u);
  SetRaw(os::kHkeyLocalMachine, u"full", full.data(), 1024);
  // The result is kept rather than expected at once, because it differs by platform; the path must
  // agree with it either way.
  const bool read_full = zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, u"full");
#ifndef _WIN32
  EXPECT_TRUE(read_full);
#endif
  EXPECT_EQ(U8(path), read_full ? U8(app) : "");
  // One more character is too long to read.
  Set(os::kHkeyLocalMachine, u"long", full);
  // Started after the reads that may differ by platform, so that the messages below come from the
  // calls that follow.
  TraceCapture trace;
  EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, u"long"));
  EXPECT_TRUE(path.empty());
  // 234 is ERROR_MORE_DATA: with its NUL the value takes 513 * 2 = 1026 bytes, two more than the
  // 1024 that still fitted above.
  EXPECT_TRUE(Contains(MessagesAt(trace, 3), "GetAppPathByRegKey RegQueryValueEx fail lRet = 234 ;name:browser.exe"));
  // An odd byte and an empty string.
  const char odd[3] = {'a', 0, 'b'};
  // Three bytes are one whole UTF-16 unit and half of another.
  SetRaw(os::kHkeyLocalMachine, u"odd", odd, 3);
  EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, u"odd"));
  // An empty name and an empty text: the default value exists and holds only a NUL, so the
  // complaint is about an empty path and not about a failed read.
  Set(os::kHkeyLocalMachine, u"", u"");
  EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, u""));
  EXPECT_TRUE(Contains(MessagesAt(trace, 3), "GetAppPathByRegKey filePath is empty!;name:browser.exe"));
}

TEST_F(Locator, RegistryFailuresSayWhatFailed) {
  File("App/browser.exe");
  Set(os::kHkeyLocalMachine, u"v", At("App/browser.exe"));
  std::u16string path;
  {
    TraceCapture trace;
    EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"hkey_local_machine", key_, u"v"));
    // The root's name is compared with its case; nothing is logged at level 3 or 2, so a caller
    // learns of it only from the return value.
    EXPECT_THAT(MessagesAt(trace, 3), ::testing::IsEmpty()) << "a root in lower case is refused silently";
    EXPECT_THAT(MessagesAt(trace, 2), ::testing::IsEmpty());
  }
  {
    TraceCapture trace;
    EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_ + u"\\none", u"v"));
    // 2 is ERROR_FILE_NOT_FOUND. The exact list shows that a failed open stops the lookup before
    // any value is queried.
    EXPECT_THAT(MessagesAt(trace, 3), ::testing::ElementsAre("GetAppPathByRegKey RegOpenKeyEx fail lRet = 2 ;name:browser.exe"));
    EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, u"absent"));
    // Searched for rather than matched exactly, since the trace still holds the line of the failed
    // open.
    EXPECT_TRUE(Contains(MessagesAt(trace, 3), "GetAppPathByRegKey RegQueryValueEx fail lRet = 2 ;name:browser.exe"));
  }
  EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"", u"HKEY_LOCAL_MACHINE", key_, u"v"));
  // The same value with all arguments right is found, so the refusals above come from the one
  // argument each of them changed.
  EXPECT_TRUE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_LOCAL_MACHINE", key_, u"v"));
}

// The first match in enumeration order wins, and a folder is searched through before the
// entries after it.
TEST_F(Locator, TreeSearchIsDepthFirstInEnumerationOrder) {
  // The match in `one` lies deeper than the one in `two`: a search level by level would answer
  // `two` whatever the order.
  File("t/one/deep/er/browser.exe");
  File("t/two/browser.exe");
  std::vector<std::u16string> order;
  os::FindData e;
  // The order of entries is up to the file system, so the test asks for it through the same
  // enumeration calls instead of assuming one.
  const os::FindHandle f = os::FindFirstFile(At("t") + kSep + u"*.*", &e);
  ASSERT_TRUE(f.valid());
  do {
    if (e.file_name != u"." && e.file_name != u"..") order.push_back(e.file_name);
  } while (os::FindNextFile(f, &e));
  // Also protects order[0] below from an empty list.
  ASSERT_EQ(order.size(), 2u);
  const std::string first = U8(order[0]);
  const std::string expect = first == "one" ? "t/one/deep/er/browser.exe" : "t/two/browser.exe";
  std::u16string found;
  // The name is asked for in another case, and the answer has the spelling on disk.
  ASSERT_TRUE(zivedi::GetFilePathByDir(At("t"), u"BROWSER.exe", found));
  EXPECT_EQ(U8(found), U8(At(expect)));
  // A trailing separator on the folder changes nothing.
  ASSERT_TRUE(zivedi::GetFilePathByDir(At("t") + kSep, u"browser.exe", found));
  EXPECT_EQ(U8(found), U8(At(expect)));

  TraceCapture trace;
  EXPECT_FALSE(zivedi::GetFilePathByDir(u"", u"browser.exe", found));
  EXPECT_FALSE(zivedi::GetFilePathByDir(At("missing"), u"browser.exe", found));
  // An existing folder without the file also gives false; no message is expected for it here.
  EXPECT_FALSE(zivedi::GetFilePathByDir(At("t"), u"other.exe", found));
  EXPECT_TRUE(Contains(MessagesAt(trace, 2), "GetFilePathByDir dir is  empty!"));
  EXPECT_TRUE(Contains(MessagesAt(trace, 2), "GetFilePathByDir dir is not exist! dir " + U8(At("missing"))));
}

TEST_F(Locator, BrowsersResolveByRecordType) {
  File("Browser/browser.exe");
  File("Reg/reg.exe");
  // The default value holds a command line with arguments, so the appReg record also goes through
  // the cleaning of registry values.
  Set(os::kHkeyLocalMachine, u"", u"\"" + At("Reg/reg.exe") + u"\" -url %1");
  const std::string leaf = U8(leaf_);
  // `nokey` points to a file that exists, so only its missing guid can be the reason for refusal.
  // Paths are written with backslashes on both platforms, with or without a leading one, and must
  // come out in native form.
  Browsers("<browser><name>path</name><type>appPath</type><proName>browser.exe</proName>"
           "<guid>{AAAA-Bb}</guid><filePath>" + leaf + "\\Browser\\browser.exe</filePath></browser>"
           "<browser><name>rooted</name><type>appPath</type><guid>{r}</guid><filePath>\\" + leaf +
           "\\Browser\\browser.exe</filePath></browser>"
           "<browser><name>gone</name><type>appPath</type><guid>{g}</guid><filePath>" + leaf +
           "\\Browser\\gone.exe</filePath></browser>"
           "<browser><name>nopath</name><type>appPath</type><guid>{n}</guid></browser>"
           "<browser><name>nokey</name><type>appPath</type><filePath>" + leaf +
           "\\Browser\\browser.exe</filePath></browser>"
           "<browser><name>reg</name><type>appReg</type><proName>reg.exe</proName><guid>{REG}</guid>"
           "<reg><regRoot>HKEY_LOCAL_MACHINE</regRoot><regKey>Software\\" + leaf + "</regKey><regName/></reg></browser>"
           "<browser><name>other</name><type>appFile</type><proName>browser.exe</proName><guid>{o}</guid>"
           "<filePath>" + leaf + "\\Browser\\browser.exe</filePath></browser>");
  // `key` is the guid in lower case and is expected even where no path is found, as for `gone`,
  // `nopath` and `other`. An empty `path` stands for a lookup that returns false.
  const struct {
    const char16_t* name;
    std::u16string key, path;
    zivedi::LocateStep step;
  } cases[] = {
      {u"path", u"{aaaa-bb}", At("Browser/browser.exe"), zivedi::LocateStep::kFound},
      {u"rooted", u"{r}", At("Browser/browser.exe"), zivedi::LocateStep::kFound},
      {u"gone", u"{g}", u"", zivedi::LocateStep::kFileMissing},
      {u"nopath", u"{n}", u"", zivedi::LocateStep::kFileMissing},
      {u"nokey", u"", u"", zivedi::LocateStep::kEmptyKey},
      {u"reg", u"{reg}", At("Reg/reg.exe"), zivedi::LocateStep::kFound},
      {u"other", u"{o}", u"", zivedi::LocateStep::kNoLookup},
      {u"unknown", u"", u"", zivedi::LocateStep::kNoRecord},
  };
  for (const auto& c : cases) {
    std::u16string key, path;
    zivedi::LocateReport report;
    EXPECT_EQ(zivedi::GetAppPathByAppName(c.name, key, path, &report), !c.path.empty()) << U8(c.name);
    EXPECT_EQ(U8(key), U8(c.key)) << U8(c.name);
    EXPECT_EQ(U8(path), U8(c.path)) << U8(c.name);
    EXPECT_EQ(report.step, c.step) << U8(c.name);

    // A non-null value that must not be dereferenced: it shows that a failed lookup sets the
    // pointer to null instead of leaving it alone.
    os::FwpByteBlob* id = reinterpret_cast<os::FwpByteBlob*>(1);
    EXPECT_EQ(zivedi::GetApplicationIdByAppName(c.name, key, &id), !c.path.empty()) << U8(c.name);
    if (c.path.empty()) {
      EXPECT_EQ(id, nullptr) << U8(c.name);
      continue;
    }
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(U8(reinterpret_cast<const char16_t*>(id->data)), U8(DeviceForm(c.path)));
    // The size counts bytes and includes the NUL: a device path of 30 characters gives 62.
    EXPECT_EQ(id->size, (DeviceForm(c.path).size() + 1) * 2);
    // The blob belongs to the caller and is freed once per row that found one; the other rows skip
    // this with a null pointer.
    os::FwpmFreeMemory0(&id);
  }

  // The failing names are looked up again under a capture of their own, this time without a
  // report, which is optional.
  TraceCapture trace;
  std::u16string key, path;
  zivedi::GetAppPathByAppName(u"nokey", key, path);
  zivedi::GetAppPathByAppName(u"unknown", key, path);
  zivedi::GetAppPathByAppName(u"gone", key, path);
  EXPECT_TRUE(Contains(MessagesAt(trace, 2), "appKey is empty!"));
  EXPECT_TRUE(Contains(MessagesAt(trace, 2), "GetConfigDataByName failed!"));
  EXPECT_TRUE(Contains(MessagesAt(trace, 2), "PathFile NOT Exists szFullPath: " + U8(At("Browser/gone.exe"))));
}

// The subscription's process line through the locator: a browser that is not found is left
// out, the others keep their order.
TEST_F(Locator, SubscriptionNamesTheBrowsersItFinds) {
  File("A/a.exe");
  File("B/b.exe");
  const std::string leaf = U8(leaf_);
  Browsers("<browser><name>a</name><type>appPath</type><guid>{A}</guid><filePath>" + leaf +
           "\\A\\a.exe</filePath></browser>"
           "<browser><name>b</name><type>appPath</type><guid>{B}</guid><filePath>" + leaf +
           "\\B\\b.exe</filePath></browser>");
  zivedi::SubscribeContext c;
  // Deliberately not the order of the configuration, where `a` comes first: the output has to
  // follow this list.
  c.m_processVector = {u"b", u"missing", u"a"};
  c.m_filtersMap = {{u"mime", {u"application/zip"}}};
  c.m_cbFieldList = {u"url"};
  c.m_fncb = [](const char16_t*) {};
  const std::u16string text = zivedi::SerializeContextToWstring(u"ch", c, zivedi::LocatorAppIdLookup());
  // Paths and keys are two lists in the same order, and `missing` must drop out of both or they
  // would no longer match up.
  const std::u16string line = u"process: path=" + DeviceForm(At("B/b.exe")) + u", " +
                              DeviceForm(At("A/a.exe")) + u"; key={b}, {a}\r\n";
  EXPECT_NE(text.find(line), std::u16string::npos) << U8(text);

  std::u16string filters;
  // The filter for `missing` goes the same way, without making the call fail.
  EXPECT_TRUE(zivedi::BuildSubUrlFilterMessage(u"ch", {{u"a", {u"x.com"}}, {u"missing", {u"y"}}},
                                               zivedi::LocatorAppIdLookup(), &filters));
  EXPECT_EQ(U8(filters), "session: ch\r\nsuburlfilter: {a}=x.com\r\n\r\n");
}

// The interactive user's own hive, opened for reading only.
TEST_F(Locator, CurrentUserKeyOpensForReadingOnly) {
#ifndef _WIN32
  os_test::ConsoleSession own(root_.root(), 0);
  ASSERT_TRUE(own.switched()) << "no console session of this account";
#endif
  Set(os::kHkeyCurrentUser, u"v", u"text");
  os::UniqueRegKey key;
  // Neither 0 nor a reason the tests expect, so the 0 checked below must have been written by the
  // call.
  std::uint32_t reason = 99;
  TraceCapture trace;
  EXPECT_EQ(zivedi::OpenCurrentUserRegKey(key_.c_str(), &reason, &key), 0);
  EXPECT_EQ(reason, 0u);
  ASSERT_TRUE(key.valid());
  char16_t buffer[16] = {};
  // The size goes in as the buffer's bytes, 32 here, not its 16 characters. The zeroed buffer
  // keeps the text terminated.
  std::uint32_t size = sizeof(buffer), type = 0;
  EXPECT_EQ(os::RegQueryValueEx(key.get(), u"v", &type, buffer, &size), 0u);
  EXPECT_EQ(U8(buffer), "text");
  const std::u16string w = u"w";
  // The write is well formed, 4 bytes for "w" and its NUL, so access denied can only come from the
  // rights the key was opened with.
  EXPECT_EQ(os::RegSetValueEx(key.get(), u"w", os::kRegSz, w.c_str(), 4), os::kErrorAccessDenied);
  EXPECT_TRUE(Contains(MessagesAt(trace, 3), "OpenCurrentUserRegKey LookupAccountName succ"));
  EXPECT_TRUE(Contains(MessagesAt(trace, 3), "OpenCurrentUserRegKey RegOpenKeyExW lRet  = 0"));

  // A missing key: the registry's answer, no reason, the handle as it was.
  EXPECT_EQ(zivedi::OpenCurrentUserRegKey((key_ + u"\\none").c_str(), &reason, &key), 2);
  EXPECT_EQ(reason, 0u);
  // `key` still holds the handle of the first call; a failed open must neither close nor replace
  // it.
  EXPECT_TRUE(key.valid());
}

// A link to a folder, as a symbolic link (win32: through the system call, which mingw's
// library does not reach).
bool LinkFolder(const std::u16string& target, const std::u16string& link) {
#ifdef _WIN32
  // The flag is needed because Windows tells links to folders from links to files. The casts are
  // between two 16-bit character types.
  return ::CreateSymbolicLinkW(reinterpret_cast<LPCWSTR>(link.c_str()),
                               reinterpret_cast<LPCWSTR>(target.c_str()),
                               SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
#else
  // Failure comes back as false instead of an exception, so that a test can skip where links
  // cannot be made.
  std::error_code ec;
  fs::create_directory_symlink(fs::path(target), fs::path(link), ec);
  return !ec;
#endif
}

// Links to folders are followed, each folder once: a browser only a link leads to is found; a
// loop and a second way to one folder are searched once; a link to the drive's root ends.
TEST_F(Locator, TreeSearchEntersLinkedFoldersOnce) {
  // Lies outside `t`, so the link made below is the only way to it.
  File("elsewhere/App/browser.exe");
  Dir("t");
  // Wine reports success and makes nothing.
  if (!LinkFolder(At("elsewhere"), At("t/link")) ||
      !fs::exists(fs::path(At("t/link/App/browser.exe")))) {
    GTEST_SKIP() << "no links to folders here";
  }
  std::u16string found;
  ASSERT_TRUE(zivedi::GetFilePathByDir(At("t"), u"browser.exe", found));
  // The answer is the path as it was walked, through the link, and not the link's target.
  EXPECT_EQ(U8(found), U8(At("t/link/App/browser.exe")));

  Dir("r/real/inner");
  // `real` can now be reached under three names in `r`, and from inside itself through `back`.
  for (const char* link : {"r/one", "r/two", "r/real/inner/back"}) {
    ASSERT_TRUE(LinkFolder(At("r/real"), At(link))) << link;
  }
  {
    TraceCapture trace;
    // A name that does not exist forces the search through the whole tree, so every folder it
    // enters shows up in the trace.
    EXPECT_FALSE(zivedi::GetFilePathByDir(At("r"), u"missing.exe", found));
    // Every folder enumerated lists "." once: r, real and inner.
    const auto errors = MessagesAt(trace, 2);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "GetFilePathByDir cFileName ."), 3);
  }
#ifndef _WIN32
  // The sandbox's drive is small; a real one is searched through the same way, once.
  fs::create_directory_symlink(fs::path(drive_), fs::path(At("r/real/root")));
  File("r/real/inner/browser.exe");
  // The link to the drive's root leads back to this very folder, so the call returns only if
  // folders already visited are recognised.
  EXPECT_FALSE(zivedi::GetFilePathByDir(At("r"), u"missing.exe", found));
  // Here the starting folder is itself a link.
  ASSERT_TRUE(zivedi::GetFilePathByDir(At("r/one"), u"browser.exe", found));
  // Only the name is checked: the link to the root offers a second way to the file, and the order
  // of entries decides which one is taken.
  EXPECT_NE(U8(found).find("browser.exe"), std::string::npos) << U8(found);
#endif
}

#ifndef _WIN32
TEST_F(Locator, NoConsoleSessionIsReasonOne) {
  os::UniqueRegKey key;
  std::uint32_t reason = 0;
  TraceCapture trace;
  // The call returns 0 although no key was opened: a caller has to look at `reason` as well before
  // it uses the handle.
  EXPECT_EQ(zivedi::OpenCurrentUserRegKey(u"Software", &reason, &key), 0);
  EXPECT_EQ(reason, 1u);
  EXPECT_FALSE(key.valid());
  // 1008 is ERROR_NO_TOKEN.
  EXPECT_TRUE(Contains(MessagesAt(trace, 3), "errorid=1008"));
  // The current user's root then has nowhere else to look.
  std::u16string path;
  // The fixture made no HKCU key, so the lookup in the own hive fails first and the console user
  // is tried next.
  EXPECT_FALSE(zivedi::GetAppPathByRegKey(path, u"a.exe", u"HKEY_CURRENT_USER", key_, u""));
  EXPECT_TRUE(Contains(MessagesAt(trace, 2),
                       "GetAppPathByRegKey OpenCurrentUserRegKey lRet = 0 ;dRet = 1 ; name = a.exe"));
}

// A console session whose user is another account (nobody), as when the host runs as a
// service: a key missing from the host's own hive is read from that user's.
class OtherConsoleUser : public Locator {
 protected:
  void SetUp() override {
    Locator::SetUp();
    console_ = std::make_unique<os_test::ConsoleSession>(root_.root());
    ASSERT_TRUE(console_->switched()) << "the session leader did not become nobody";
  }
  void TearDown() override {
    // The session ends before the base class removes the folder and keys, the reverse of the order
    // in SetUp.
    console_.reset();
    Locator::TearDown();
  }
  std::unique_ptr<os_test::ConsoleSession> console_;
};

TEST_F(OtherConsoleUser, CurrentUserKeyIsReadFromTheConsoleUsersHive) {
  File("App/browser.exe");
  {
    os::UniqueRegKey k;
    // Written straight into the other user's hive. The key stays absent from the host's own HKCU,
    // which is what sends the lookup here.
    ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyUsers, (u"S-1-5-21-0-0-0-66534\\" + key_).c_str(),
                                 os::kKeyAllAccess, &k), 0u);
    // The value names a folder, so the browser is found by searching it.
    const std::u16string v = At("App");
    ASSERT_EQ(os::RegSetStringValue(k.get(), u"InstallDir", v), 0u);
  }
  TraceCapture trace;
  std::u16string path;
  EXPECT_TRUE(zivedi::GetAppPathByRegKey(path, u"browser.exe", u"HKEY_CURRENT_USER", key_, u"InstallDir"));
  EXPECT_EQ(U8(path), U8(At("App/browser.exe")));
  EXPECT_TRUE(Contains(MessagesAt(trace, 3),
                       "OpenCurrentUserRegKey regedit  = S-1-5-21-0-0-0-66534\\" + U8(key_)));
  // The lookup takes on the console user's identity to read the hive; the process must be root
  // again afterwards.
  EXPECT_EQ(::geteuid(), 0u) << "the impersonation was not ended";
}

// Paths too long to build, a link back up the tree and a folder the searcher may not read:
// each is passed over, and the rest of the tree is still searched.
TEST_F(Locator, TreeSearchPassesOverDeepLinkedAndUnreadableFolders) {
  // Grows by 21 characters a step until the full path has at least 300. The file system accepts
  // that, so the file exists and only the length of its path keeps the search from it.
  std::string deep = "d";
  while (At(deep).size() < 300) deep += "/" + std::string(20, 'x');
  File(deep + "/browser.exe");
  std::u16string found;
  EXPECT_FALSE(zivedi::GetFilePathByDir(At("d"), u"browser.exe", found)) << U8(found);

  File("t/z/browser.exe");
  // The folder is filled before its permissions are taken away.
  Dir("t/locked/inner");
  fs::create_directory_symlink(fs::path(At("t")), fs::path(At("t/loop")));
  fs::create_directory_symlink(fs::path(At("t")), fs::path(At("t/loop2")));
  File("t/locked/inner/nope.txt");
  ::chmod(U8(At("t/locked")).c_str(), 0);
  const std::string expect = U8(At("t/z/browser.exe"));
  const std::u16string dir = At("t");
  // Run as nobody because root ignores permission bits and would simply read `locked`. The verdict
  // comes back as a number that tells not found from found in the wrong place.
  const int rc = os_test::RunInChild(
      [&] {
        std::u16string f;
        if (!zivedi::GetFilePathByDir(dir, u"browser.exe", f)) return 1;
        return U8(f) == expect ? 0 : 2;
      },
      os_test::kNobody);
  EXPECT_EQ(rc, 0) << "1 not found, 2 found elsewhere";
}
#endif

}  // namespace

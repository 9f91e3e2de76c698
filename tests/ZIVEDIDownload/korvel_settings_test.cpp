// The download manager's settings: the installation key in the registry (the Wine prefix's, or
// a posix root of the test's own) and BHO\config.ini in a folder of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ZIVEDICommon/korvel_version.h"
#include "ZIVEDIDownload/korvel_settings.h"
#include "os/registry.h"
#include "sandbox.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "trace_capture.h"
#include "trace_text.h"

namespace {

using ::testing::ElementsAre;
using zivedi::testing::SandboxRoot;
using zivedi::testing::TempDir;
using zivedi::testing::TraceCapture;

std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }

struct Line {
  std::uint8_t level;
  std::u16string operation, text;
  bool operator==(const Line&) const = default;
};

// The records of ".\KorvelTool", split.
std::vector<Line> KorvelLines(TraceCapture& capture) {
  std::vector<Line> out;
  for (const zivedi::testing::TracedLine& l : zivedi::testing::TracedLines(capture)) {
    if (l.unit != ".\\KorvelTool") continue;
    out.push_back({l.level, zivedi::Utf8StringToWstring(l.operation),
                   zivedi::Utf8StringToWstring(l.message)});
  }
  return out;
}

std::vector<std::u16string> Failures(TraceCapture& capture) {
  std::vector<std::u16string> out;
  for (const Line& l : KorvelLines(capture)) {
    if (l.level == zivedi::kTraceError) out.push_back(l.operation + u": " + l.text);
  }
  return out;
}

// The installation key is one for the whole Wine prefix: ctest runs these tests one at a time
// (RESOURCE_LOCK in the CMakeLists).
class KorvelSettings : public ::testing::Test {
 protected:
  void SetUp() override { Uninstall(); }
  void TearDown() override { Uninstall(); }

  static void Uninstall() { os::RegDeleteTree(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network"); }

  void Install(std::initializer_list<std::pair<const char16_t*, std::u16string>> values) {
    os::UniqueRegKey key;
    ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, zivedi::kKorvelInstallKey,
                                 os::kKeyAllAccess, &key),
              0u);
    for (const auto& [name, text] : values) {
      ASSERT_EQ(os::RegSetStringValue(key.get(), name, text), 0u);
    }
  }

  // LowPath names the test's folder, which holds BHO\config.ini with `text`.
  void InstallWithConfig(const std::string& text) {
    std::filesystem::create_directories(dir_.path() / "BHO");
    std::ofstream(dir_.path() / "BHO" / "config.ini", std::ios::binary) << text;
    Install({{u"LowPath", dir_.U16()}});
  }

  std::u16string ConfigPath() { return dir_.U16("BHO/config.ini"); }

  SandboxRoot sandbox_;
  TempDir dir_;
};

std::vector<std::u16string> Split(const std::u16string& text) {
  std::set<std::u16string> sites;
  zivedi::ParseFilterSitesString(text, sites);
  return {sites.begin(), sites.end()};
}

TEST_F(KorvelSettings, WithoutInstallationKeyTheBuiltInSitesAndNoBrowsers) {
  TraceCapture capture(4);
  std::u16string sites = u"previous", browsers = u"previous", path = u"previous";
  EXPECT_FALSE(zivedi::GetBHOFilterSites(sites));
  EXPECT_EQ(sites, zivedi::kBuiltinFilterSites);
  EXPECT_FALSE(zivedi::GetBHOBrowsers(browsers));
  EXPECT_EQ(browsers, u"");
  EXPECT_FALSE(zivedi::GetBHOConfigPath(path));
  EXPECT_EQ(path, u"");
  EXPECT_THAT(Failures(capture),
              ElementsAre(u"ReadRegString: SHGetValue failed!",
                          u"GetBHOConfigPath: ReadRegString failed!",
                          u"GetBHOFilterSites: GetBhoConfigPath fail!",
                          u"ReadRegString: SHGetValue failed!",
                          u"GetBHOConfigPath: ReadRegString failed!",
                          u"GetBHOBrowsers: GetBhoConfigPath fail!",
                          u"ReadRegString: SHGetValue failed!",
                          u"GetBHOConfigPath: ReadRegString failed!"));
  // Each operation enters and leaves once, the nested ones included.
  std::vector<Line> lines = KorvelLines(capture);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Line{4, u"GetBHOFilterSites", u"Enter!"}));
  EXPECT_EQ(lines[1], (Line{4, u"GetBHOConfigPath", u"Enter!"}));
  EXPECT_EQ(lines[2], (Line{4, u"ReadRegString", u"Enter!"}));
}

TEST_F(KorvelSettings, BuiltInSitesSplitIntoTheir22Patterns) {
  const std::u16string builtin = zivedi::kBuiltinFilterSites;
  EXPECT_EQ(builtin.size(), 418u);
  EXPECT_EQ(builtin.substr(builtin.size() - 41), u"m" + std::u16string(40, u'|'));
  TraceCapture capture(4);
  std::set<std::u16string> sites;
  EXPECT_TRUE(zivedi::ParseFilterSitesString(builtin, sites));
  EXPECT_EQ(sites.size(), 22u);
  for (const std::u16string& s : sites) {
    EXPECT_GE(s.size(), 9u) << U8(s);
    EXPECT_LE(s.size(), 22u) << U8(s);
    EXPECT_EQ(s.compare(0, 2, u"*."), 0) << U8(s);
    EXPECT_EQ(builtin.find(s + u"||"), builtin.find(s)) << U8(s);
  }
  // The run of '|' ends the scan without a rejected piece.
  EXPECT_THAT(Failures(capture), ElementsAre());
}

TEST_F(KorvelSettings, SettingsFileWithoutTheKeys) {
  InstallWithConfig("[Monitor]\r\nOther=1\r\n");
  TraceCapture capture(4);
  std::u16string sites, browsers = u"previous";
  EXPECT_TRUE(zivedi::GetBHOFilterSites(sites));
  EXPECT_EQ(sites, u"");
  EXPECT_FALSE(zivedi::GetBHOBrowsers(browsers));
  EXPECT_EQ(browsers, u"");
  std::set<std::u16string> set = {u"x"};
  EXPECT_FALSE(zivedi::ParseFilterSitesString(sites, set));
  EXPECT_TRUE(set.empty());
  // An empty browsers value fails without a message of its own.
  EXPECT_THAT(Failures(capture), ElementsAre(u"ParseFilterSitesString: strFilters is empty!"));
  const std::vector<Line> lines = KorvelLines(capture);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      Line{3, u"GetBHOFilterSites", u"GetBHOFilterSites strValue "}),
            lines.end());
}

TEST_F(KorvelSettings, SettingsAreReadFromTheInstallation) {
  InstallWithConfig(
      "[Monitor]\r\n"
      "FilterSitesForUI=*.mail.example.com||*.webmail.example.org\r\n"
      "ConfigBrowsers=chrome.exe||firefox.exe||\r\n");
  TraceCapture capture(4);
  std::u16string path, sites, browsers;
  ASSERT_TRUE(zivedi::GetBHOConfigPath(path));
  EXPECT_EQ(path, ConfigPath());
  EXPECT_TRUE(zivedi::GetBHOFilterSites(sites));
  EXPECT_EQ(sites, u"*.mail.example.com||*.webmail.example.org");
  EXPECT_TRUE(zivedi::GetBHOBrowsers(browsers));
  EXPECT_EQ(browsers, u"chrome.exe||firefox.exe||");
  EXPECT_THAT(Failures(capture), ElementsAre());
  const std::vector<Line> lines = KorvelLines(capture);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      Line{3, u"GetBHOBrowsers", u"GetBHOBrowsers strValue chrome.exe||firefox.exe||"}),
            lines.end());
}

TEST_F(KorvelSettings, LowPathWithoutSettingsFile) {
  Install({{u"LowPath", dir_.U16("absent")}});
  TraceCapture capture(4);
  std::u16string sites;
  EXPECT_FALSE(zivedi::GetBHOFilterSites(sites));
  EXPECT_EQ(sites, zivedi::kBuiltinFilterSites);
  EXPECT_THAT(Failures(capture), ElementsAre(u"GetBHOConfigPath: ConfigPath is not exist!",
                                             u"GetBHOFilterSites: GetBhoConfigPath fail!"));
}

TEST_F(KorvelSettings, ConfigValueArgumentsAndFile) {
  InstallWithConfig("[Monitor]\r\nFilterSitesForUI=" + std::string(1500, 'x') + "\r\n");
  TraceCapture capture(4);
  std::u16string value = u"previous";
  EXPECT_FALSE(zivedi::GetConfigValue(nullptr, u"Monitor", u"k", value));
  EXPECT_EQ(value, u"");
  const std::u16string absent = dir_.U16("absent.ini");
  EXPECT_FALSE(zivedi::GetConfigValue(absent.c_str(), u"Monitor", u"k", value));
  EXPECT_THAT(Failures(capture),
              ElementsAre(u"GetConfigValue: NULL == lpszFileName || NULL == lpszSectionName || "
                          u"NULL == lpszKeyName",
                          u"GetConfigValue: FilePath is not Exists! lpszFileName:" + absent));
  // A long value is cut where the profile reader cuts it.
  const std::u16string file = ConfigPath();
  EXPECT_TRUE(zivedi::GetConfigValue(file.c_str(), u"monitor", u"FILTERSITESFORUI", value));
  EXPECT_EQ(value, std::u16string(1023, u'x'));
  EXPECT_TRUE(zivedi::GetConfigValue(file.c_str(), u"Monitor", u"Absent", value));
  EXPECT_EQ(value, u"");
}

TEST_F(KorvelSettings, RegistryStringsUpTo255Characters) {
  Install({{u"Path", std::u16string(255, u'p')}, {u"Long", std::u16string(256, u'l')}});
  std::u16string value;
  EXPECT_TRUE(zivedi::ReadRegString(u"Path", value));
  EXPECT_EQ(value, std::u16string(255, u'p'));
  // 514 bytes do not fit the 512 offered: the value is not read at all.
  value = u"previous";
  EXPECT_FALSE(zivedi::ReadRegString(u"Long", value));
  EXPECT_EQ(value, u"");
  // Any type is taken as text.
  os::UniqueRegKey key;
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, zivedi::kKorvelInstallKey, os::kKeyAllAccess, &key), 0u);
  ASSERT_EQ(os::RegSetDwordValue(key.get(), u"Dword", 0x00420041), 0u);
  EXPECT_TRUE(zivedi::ReadRegString(u"Dword", value));
  EXPECT_EQ(value, u"AB");
}

TEST_F(KorvelSettings, InstalledVersion) {
  std::u16string version = u"previous";
  EXPECT_FALSE(zivedi::GetKorvelVersion(version));
  Install({{u"Version", u"7.9.1.5"}});
  EXPECT_TRUE(zivedi::GetKorvelVersion(version));
  EXPECT_EQ(version, u"7.9.1.5");
  // Data without a NUL is read to its end; empty data is no version.
  os::UniqueRegKey key;
  ASSERT_EQ(os::RegOpenKeyEx(os::kHkeyLocalMachine, zivedi::kKorvelInstallKey, os::kKeyAllAccess, &key), 0u);
  ASSERT_EQ(os::RegSetValueEx(key.get(), u"Version", os::kRegBinary, u"8.1", 6), 0u);
  EXPECT_TRUE(zivedi::GetKorvelVersion(version));
  EXPECT_EQ(version, u"8.1");
  ASSERT_EQ(os::RegSetValueEx(key.get(), u"Version", os::kRegSz, nullptr, 0), 0u);
  EXPECT_FALSE(zivedi::GetKorvelVersion(version));
}

TEST(KorvelSites, PatternsAreCheckedInOrder) {
  struct Case {
    std::u16string url;
    const char16_t* failure;  // null: valid
  };
  const Case cases[] = {
      {u"*.qq.com", nullptr},
      {u"*.a.bc", nullptr},
      // Nothing else about the host is looked at.
      {u"*.a*.b", nullptr},
      {u"*.mail\rx\n.com", nullptr},
      {u"", u"strUrl is empty!"},
      {u"*.a.b", u"strUrl length is to small! strUrl:*.a.b"},
      {u"mail.qq.com", u"strUrl is not Vaild! strUrl:mail.qq.com"},
      {u"*.mail qq.com", u"strUrl is not Vaild! strUrl:*.mail qq.com"},
      {u"*.mail\r\nqq.com", u"strUrl is not Vaild! strUrl:*.mail\r\nqq.com"},
      {u"x *.a", u"strUrl length is to small! strUrl:x *.a"},
  };
  for (const Case& c : cases) {
    TraceCapture capture(4);
    EXPECT_EQ(zivedi::IsVaildUrl(c.url), c.failure == nullptr) << U8(c.url);
    if (c.failure) {
      EXPECT_THAT(Failures(capture), ElementsAre(std::u16string(u"IsVaildUrl: ") + c.failure))
          << U8(c.url);
    } else {
      EXPECT_THAT(Failures(capture), ElementsAre()) << U8(c.url);
    }
  }
}

TEST(KorvelSites, SplittingFilterSites) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> sites;
  };
  const Case cases[] = {
      {u"*.a.com||*.b.com", {u"*.a.com", u"*.b.com"}},
      {u"*.a.com||*.b.com||", {u"*.a.com", u"*.b.com"}},
      {u"*.b.com||*.a.com||*.b.com||*.a.com", {u"*.a.com", u"*.b.com"}},
      {u"*.a.com", {u"*.a.com"}},
      // A rejected piece is left out and the rest still read.
      {u"*.ab||bad.com||*.c d.com||*.x\r\ny.com||||*.ok.com", {u"*.ok.com"}},
      // "*." only after a piece's start: rejected, and as the last piece the scan ends there.
      {u"*.a.com||www.*.b.com", {u"*.a.com"}},
      {u"*.a.com||www.*.b.com||*.c.com", {u"*.a.com", u"*.c.com"}},
      // Text without "*." after a separator ends the scan.
      {u"*.a.com||plain||*x", {u"*.a.com"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.sites) << U8(c.text);

  TraceCapture capture(4);
  std::set<std::u16string> sites;
  EXPECT_TRUE(zivedi::ParseFilterSitesString(u"*.ab||bad.com||*.c d.com||*.x\r\ny.com||||*.ok.com", sites));
  EXPECT_THAT(Failures(capture),
              ElementsAre(u"IsVaildUrl: strUrl length is to small! strUrl:*.ab",
                          u"IsVaildUrl: strUrl is not Vaild! strUrl:bad.com",
                          u"IsVaildUrl: strUrl is not Vaild! strUrl:*.c d.com",
                          u"IsVaildUrl: strUrl is not Vaild! strUrl:*.x\r\ny.com",
                          u"IsVaildUrl: strUrl is empty!"));
  sites = {u"stale"};
  EXPECT_FALSE(zivedi::ParseFilterSitesString(u"bad.com||*", sites));
  EXPECT_TRUE(sites.empty());
}

TEST(KorvelSites, SplittingBrowsers) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> browsers;
  };
  const Case cases[] = {
      {u"chrome.exe||firefox.exe||msedge.exe", {u"chrome.exe", u"firefox.exe"}},
      {u"chrome.exe||firefox.exe||msedge.exe||", {u"chrome.exe", u"firefox.exe", u"msedge.exe"}},
      {u"chrome.exe", {u"chrome.exe"}},
      {u"chrome.exe||||firefox.exe||", {u"chrome.exe", u"firefox.exe"}},
      {u"a||a||", {u"a", u"a"}},
      {u" Chrome.EXE ||x||", {u" Chrome.EXE ", u"x"}},
      {u"||||", {}},
      {u"|||", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> browsers = {u"stale"};
    EXPECT_EQ(zivedi::ParseBrowsersString(c.text, browsers), !c.browsers.empty()) << U8(c.text);
    EXPECT_EQ(browsers, c.browsers) << U8(c.text);
  }
  TraceCapture capture(4);
  std::vector<std::u16string> browsers;
  EXPECT_FALSE(zivedi::ParseBrowsersString(u"", browsers));
  EXPECT_THAT(Failures(capture), ElementsAre(u"ParseBrowsersString: strBrowsers is empty!"));
}

}  // namespace

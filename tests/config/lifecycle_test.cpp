// Both configuration documents over their life, against zivedi-server, which lifecycle_e2e.sh
// starts: the local copies beside this program (the script runs a copy of it in a folder of
// its own), the downloads, the merge with the download manager's settings, and every
// statistics event as the server received it.
//   ZIVEDI_CONFIG_HOST, ZIVEDI_STAT_HOST  the server's address
//   ZIVEDI_TEST_SERVER_ROOT               the folder it serves as /config/
//   ZIVEDI_TEST_SERVER_LOG                the file it prints one line per request to
//   ZIVEDI_TEST_DOWN_HOST                 an address where nothing listens
//   ZIVEDI_TEST_MISBEHAVING               "NAME=ADDRESS;..." servers that answer badly
//   ZIVEDI_TEST_SLOW                      "NAME=ADDRESS;..." servers too slow to wait for
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZIVEDICommon/browser_config.h"
#include "ZIVEDICommon/config_location.h"
#include "ZIVEDICommon/korvel_version.h"
#include "ZIVEDICommon/nets.h"
#include "ZIVEDIDownload/config.h"
#include "os/path.h"
#include "os/registry.h"
#include "os/thread.h"
#include "sandbox.h"
#include "support/text.h"
#include "trace_capture.h"
#include "trace_text.h"

namespace zivedi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::SandboxRoot;
using testing::TempDir;
using testing::TraceCapture;

const char kChannelId[] = "ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

std::string U8(const std::u16string& s) { return WstringToUtf8String(s); }
std::u16string U16(const std::string& s) { return Utf8StringToWstring(s); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string FilterDoc(const std::string& marker, const std::string& hosts = "") {
  return "<ZIVEDIConfig><filters><mimelist><mime>application/zip</mime></mimelist>" + hosts +
         "</filters><browsers><b>chrome</b><b>" + marker +
         "</b></browsers><fields><f>url</f></fields>"
         "<suburlfilters><browser name=\"chrome\"><f>/get</f></browser></suburlfilters>"
         "</ZIVEDIConfig>";
}
std::string BrowserDoc(const std::string& name) {
  return "<browserconfig><browsers><b><name>" + name +
         "</name><type>appPath</type><guid>{AB}</guid></b></browsers></browserconfig>";
}

// "NAME=ADDRESS;..." as pairs.
std::vector<std::pair<std::string, std::string>> Servers(const std::string& list) {
  std::vector<std::pair<std::string, std::string>> servers;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    if (const std::size_t eq = item.find('='); eq != std::string::npos)
      servers.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    start = end + 1;
  }
  return servers;
}

// "unit-operation: message" of the level-2 records of the two configuration units.
std::vector<std::string> Failures(TraceCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : testing::TracedLines(capture)) {
    if (l.level != kTraceError) continue;
    if (l.unit != ".\\Config" && l.unit != "..\\..\\ZIVEDICommon\\BrowserConfig") continue;
    out.push_back(l.operation + ": " + l.message);
  }
  return out;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = Env("ZIVEDI_CONFIG_HOST");
    served_ = Env("ZIVEDI_TEST_SERVER_ROOT");
    log_ = Env("ZIVEDI_TEST_SERVER_LOG");
    if (host_.empty() || served_.empty() || log_.empty() || Env("ZIVEDI_STAT_HOST").empty())
      GTEST_SKIP() << "needs zivedi-server: run through lifecycle_e2e.sh";
    exe_dir_ = fs::path(os::HostExecutableDirectory());
    ASSERT_FALSE(exe_dir_.empty());
    Uninstall();
    stats_seen_ = StatLines().size();
  }
  void TearDown() override {
    if (host_.empty()) return;
    SetEnv("ZIVEDI_CONFIG_HOST", host_);
    for (const auto& e : fs::directory_iterator(exe_dir_)) {
      if (e.path().extension() == ".xml") fs::remove(e.path());
    }
    for (const auto& e : fs::directory_iterator(served_)) {
      if (e.path().extension() == ".xml") fs::remove(e.path());
    }
    Uninstall();
  }

  // The installation key holds the one registry state of these tests (the Wine prefix's is
  // shared: ctest runs them alone, RESOURCE_LOCK in the CMakeLists).
  static void Uninstall() {
    os::RegDeleteTree(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network");
  }
  void Install(const std::u16string& name, const std::u16string& value) {
    os::UniqueRegKey key;
    ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, kKorvelInstallKey, os::kKeyAllAccess,
                                 &key),
              0u);
    ASSERT_EQ(os::RegSetStringValue(key.get(), name.c_str(), value), 0u);
  }
  void InstallVersion(const std::u16string& version) { Install(u"Version", version); }
  // BHO\config.ini with the two settings.
  void Settings(const std::string& filter_sites, const std::string& browsers) {
    fs::create_directories(settings_.path() / "BHO");
    WriteAll(settings_.path() / "BHO" / "config.ini", "[Monitor]\r\nFilterSitesForUI=" +
                                                          filter_sites + "\r\nConfigBrowsers=" +
                                                          browsers + "\r\n");
    Install(u"LowPath", settings_.U16());
  }

  void Serve(const std::string& name, const std::string& bytes) {
    WriteAll(fs::path(served_) / name, bytes);
  }
  fs::path Local(const std::string& name) const { return exe_dir_ / name; }
  std::string Url(const std::string& name, const std::string& host = "") const {
    return "http://" + (host.empty() ? host_ : host) + "/config/" + name;
  }

  // The statistics lines (port 8099) as "ID VALUE1".
  std::vector<std::string> StatLines() const {
    std::vector<std::string> out;
    std::ifstream in(log_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      const std::size_t port = line.find(" 8099 ");
      const std::size_t id = line.find(" id=");
      const std::size_t value = line.find(" value1=");
      if (port == std::string::npos || port > 16 || id == std::string::npos) continue;
      std::string text = line.substr(id + 4, line.find(' ', id + 4) - id - 4);
      if (value != std::string::npos) text += " " + line.substr(value + 8);
      out.push_back(text);
    }
    return out;
  }
  // The statistics events posted since the last call: a marker event goes out after them
  // through the same sender, whose one worker sends in order, and once the marker has reached
  // the server, so has everything before it.
  std::vector<std::string> Stats() {
    const std::string marker = "99 marker-" + std::to_string(++markers_);
    PostConfigStat(u"99", U16(marker.substr(3)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::vector<std::string> lines = StatLines();
      for (std::size_t i = stats_seen_; i < lines.size(); ++i) {
        if (lines[i] != marker) continue;
        std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(stats_seen_),
                                     lines.begin() + static_cast<std::ptrdiff_t>(i));
        stats_seen_ = i + 1;
        return got;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the statistics marker " << marker << " did not reach the server";
        return {"(marker lost)"};
      }
      os::Sleep(20);
    }
  }

  // The servers the variable names, with version 7.9.34 installed and both documents served.
  std::vector<std::pair<std::string, std::string>> ServersWithBothDocuments(const char* variable) {
    InstallVersion(u"7.9.34.4908");
    Serve("ZIVEDIConfig_7.9.34.xml", FilterDoc("served"));
    Serve("BrowserConfig_7.9.34.xml", BrowserDoc("served"));
    const std::string list = Env(variable);
    const auto servers = Servers(list);
    if (servers.empty()) ADD_FAILURE() << variable << " names no server: " << list;
    return servers;
  }

  // Older local copies of both documents, then both refreshed from the configuration host,
  // whose download must fail: each is read from its older copy.
  void RefreshFromTheOlderCopies() {
    WriteAll(Local("ZIVEDIConfig_7.9.34.xml"), FilterDoc("older"));
    WriteAll(Local("name_7.9.34.xml"), BrowserDoc("older"));
    CZivediConfig filter;
    XmlCfgData cfg;
    SubUrlFilterMap sub;
    EXPECT_EQ(filter.UpdataConfigData(2, cfg, sub), 1);
    EXPECT_THAT(cfg.processVector, ElementsAre(u"chrome", u"older"));
    CBroserConfig browser;
    EXPECT_EQ(browser.InitConfigData(u"name"), 0);
    BrowserCfgData record;
    EXPECT_TRUE(browser.GetConfigDataByName(u"older", record));
  }

  std::string host_, served_, log_;
  fs::path exe_dir_;
  SandboxRoot root_;
  TempDir settings_;
  std::size_t stats_seen_ = 0;
  int markers_ = 0;
};

// --- The browser configuration ---

TEST_F(Lifecycle, BrowserConfigDownloadsBesideTheExecutableOnce) {
  EXPECT_EQ(&CBroserConfig::GetInstance(), &CBroserConfig::GetInstance());
  InstallVersion(u"7.9.34.4908");
  Serve("BrowserConfig_7.9.34.xml", BrowserDoc("chrome"));
  TraceCapture capture;
  CBroserConfig config;
  EXPECT_EQ(config.SubVersion(), u"7.9.34");
  EXPECT_EQ(config.InitConfigData(U16(kChannelId)), 0);
  const fs::path local = Local(std::string(kChannelId) + "_7.9.34.xml");
  EXPECT_EQ(ReadAll(local), BrowserDoc("chrome"));
  BrowserCfgData record;
  EXPECT_TRUE(config.GetConfigDataByName(u"chrome", record));
  EXPECT_EQ(record.guid, u"{ab}");

  // Initialised: a changed or vanished document on the server is neither fetched nor missed.
  Serve("BrowserConfig_7.9.34.xml", BrowserDoc("firefox"));
  EXPECT_EQ(config.InitConfigData(U16(kChannelId)), 0);
  fs::remove(fs::path(served_) / "BrowserConfig_7.9.34.xml");
  EXPECT_EQ(config.InitConfigData(U16(kChannelId)), 0);
  EXPECT_EQ(ReadAll(local), BrowserDoc("chrome"));
  EXPECT_TRUE(config.GetConfigDataByName(u"chrome", record));
  EXPECT_THAT(Failures(capture), ElementsAre());
  EXPECT_THAT(Stats(), ElementsAre());
}

// Each case: what the server and the local file hold before InitConfigData.
TEST_F(Lifecycle, BrowserConfigReadFailuresReportTheirCode) {
  InstallVersion(u"7.9.34.4908");
  const std::string url = Url("BrowserConfig_7.9.34.xml");
  const std::string local = "name_7.9.34.xml";
  const std::string local_path = U8(Local(local).u16string());
  struct Case {
    const char* what;
    std::string name;
    const char* served;  // null: nothing
    const char* older;   // the local file before; null: none
    std::int32_t result;
    std::vector<std::string> stats;
    std::vector<std::string> failures;
    const char* lookup;  // a name the records then hold, or null for none
  } cases[] = {
      {"nothing anywhere", "name", nullptr, nullptr, -1, {"82 " + url, "83 2"},
       {"CBroserConfig::InitConfigData: " + local_path + " DownloadConfigXml fail! url:" + url,
        "CBroserConfig::ParseConfigXml: ConfigXml is not exist! lpFilePath:" + local_path,
        "CBroserConfig::InitConfigData: ParseConfigXml failed!"},
       nullptr},
      {"not served, an older copy", "name", nullptr, "<browserconfig><browsers><b><name>old"
       "</name></b></browsers></browserconfig>", 0, {"82 " + url},
       {"CBroserConfig::InitConfigData: " + local_path + " DownloadConfigXml fail! url:" + url},
       "old"},
      {"root in other case", "name", "<BrowserConfig><browsers><b/></browsers></BrowserConfig>",
       nullptr, -1, {"83 6"}, {"CBroserConfig::InitConfigData: ParseConfigXml failed!"},
       nullptr},
      {"not well-formed", "name", "<browserconfig><browsers></browserconfig>", nullptr, -1,
       {"83 4"},
       {"CBroserConfig::ParseConfigXml: load_from_file failed",
        "CBroserConfig::InitConfigData: ParseConfigXml failed!"},
       nullptr},
      {"no record", "name", "<browserconfig><browsers/></browserconfig>", nullptr, -1, {"83 0"},
       {"CBroserConfig::InitConfigData: ParseConfigXml failed!"}, nullptr},
      {"two browsers, the last empty: read, nothing to look up", "name",
       "<browserconfig><browsers><a><name>a</name></a><b><name>b</name></b></browsers>"
       "<browsers/></browserconfig>",
       nullptr, 0, {}, {}, nullptr},
      {"a name that leaves the directory", "..\\escape",
       "<browserconfig><browsers><b><name>x</name></b></browsers></browserconfig>", nullptr, -1,
       {"83 2"},
       {"CBroserConfig::InitConfigData: szFilePath is not beside the executable! "
        "name:..\\escape",
        "CBroserConfig::ParseConfigXml: ConfigXml is not exist! lpFilePath:",
        "CBroserConfig::InitConfigData: ParseConfigXml failed!"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Local(local));
    fs::remove(fs::path(served_) / "BrowserConfig_7.9.34.xml");
    if (c.served) Serve("BrowserConfig_7.9.34.xml", c.served);
    if (c.older) WriteAll(Local(local), c.older);
    CBroserConfig config;
    TraceCapture capture;
    EXPECT_EQ(config.InitConfigData(U16(c.name)), c.result);
    EXPECT_EQ(Failures(capture), c.failures);
    BrowserCfgData record;
    EXPECT_EQ(config.GetConfigDataByName(c.lookup ? U16(c.lookup).c_str() : u"a", record),
              c.lookup != nullptr);
    EXPECT_EQ(Stats(), c.stats);
    if (c.served && !c.older && c.name == "name") {
      EXPECT_EQ(ReadAll(Local(local)), c.served);
    }
    if (c.older) {
      EXPECT_EQ(ReadAll(Local(local)), c.older);
    }
  }
  EXPECT_FALSE(fs::exists(exe_dir_.parent_path() / "escape_7.9.34.xml"));

  // Not initialised after a failure: the next call downloads again.
  fs::remove(Local(local));
  fs::remove(fs::path(served_) / "BrowserConfig_7.9.34.xml");
  CBroserConfig config;
  EXPECT_EQ(config.InitConfigData(u"name"), -1);
  Serve("BrowserConfig_7.9.34.xml", BrowserDoc("late"));
  EXPECT_EQ(config.InitConfigData(u"name"), 0);
  BrowserCfgData record;
  EXPECT_TRUE(config.GetConfigDataByName(u"late", record));
  EXPECT_EQ(Stats(), (std::vector<std::string>{"82 " + url, "83 2"}));
}

// --- Both: the version in the names ---

TEST_F(Lifecycle, VersionsGiveTheNames) {
  struct Case {
    const char* what;
    const char16_t* version;  // null: no value
    std::u16string sub_version;
    std::string failure;  // the constructors' message
  } cases[] = {
      {"four parts", u"7.9.34.4908", u"7.9.34", ""},
      {"no dot", u"7", u"", "GetSubVersion fail!"},
      {"no version", nullptr, u"", "GetKorvelVersion fail!"},
      {"a path in the version", u"a\\..\\..\\escape.1", u"",
       "GetSubVersion fail! not a file name: strVersion:a\\..\\..\\escape.1; character:0x5C"},
      {"a blank in the version", u"7.9.34 beta.1", u"",
       "GetSubVersion fail! not a file name: strVersion:7.9.34 beta.1; character:0x20"},
      {"a wildcard", u"7.9*.1", u"", "GetSubVersion fail! not a file name: strVersion:7.9*.1; character:0x2A"},
      {"a pipe sign", u"7|9.1", u"", "GetSubVersion fail! not a file name: strVersion:7|9.1; character:0x7C"},
      {"a quotation mark", u"7\"9.1", u"",
       "GetSubVersion fail! not a file name: strVersion:7\"9.1; character:0x22"},
      {"a question mark after the last dot only", u"7.9.?", u"7.9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Uninstall();
    if (c.version) InstallVersion(c.version);
    TraceCapture capture;
    CZivediConfig filter;
    CBroserConfig browser;
    EXPECT_EQ(filter.SubVersion(), c.sub_version);
    EXPECT_EQ(browser.SubVersion(), c.sub_version);
    std::vector<std::string> want;
    if (!c.failure.empty()) {
      want = {"CZivediConfig::CZivediConfig: " + c.failure,
              "CBroserConfig::CBroserConfig: " + c.failure};
    }
    EXPECT_EQ(Failures(capture), want);
  }

  // Every character from 1 to 127 before the last dot: refused exactly when no file name may
  // hold it, and named.
  const std::u16string refusable = u"\\/:?*<>|\"\x7F";
  int tried = 0;
  for (char16_t c = 1; c < 128; ++c) {
    const std::u16string version = std::u16string(u"7") + c + u"9.1";
    InstallVersion(version);
    std::u16string sub, read;
    char16_t refused = 0;
    const SubVersionStatus status = GetSubVersion(sub, read, &refused);
    ASSERT_EQ(read, version) << "character " << int(c);
    const bool refuse = c <= u' ' || refusable.find(c) != std::u16string::npos;
    EXPECT_EQ(status, refuse ? SubVersionStatus::kNotAName : SubVersionStatus::kOk) << int(c);
    EXPECT_EQ(refused, refuse ? c : 0) << int(c);
    EXPECT_EQ(sub, refuse ? u"" : version.substr(0, 3)) << int(c);
    ++tried;
  }
  EXPECT_EQ(tried, 127);

  // Without a usable sub-version both documents go by the bare names.
  Serve("ZIVEDIConfig_.xml", FilterDoc("edge"));
  Serve("BrowserConfig_.xml", BrowserDoc("edge"));
  CZivediConfig filter;
  XmlCfgData cfg;
  SubUrlFilterMap sub;
  EXPECT_GE(filter.UpdataConfigData(2, cfg, sub), 0);
  EXPECT_EQ(ReadAll(Local("ZIVEDIConfig_.xml")), FilterDoc("edge"));
  CBroserConfig browser;
  EXPECT_EQ(browser.InitConfigData(u"name"), 0);
  EXPECT_EQ(ReadAll(Local("name_.xml")), BrowserDoc("edge"));
  std::u16string path;
  EXPECT_TRUE(filter.GetProfilesXmlPath(path));
  EXPECT_EQ(fs::path(path), Local("ZIVEDIConfig_.xml"));
  EXPECT_FALSE(fs::exists(exe_dir_.parent_path() / "escape.xml"));
  EXPECT_THAT(Stats(), ElementsAre());

  // A version too long for a path: no file, no download; the refresh fails.
  InstallVersion(std::u16string(300, u'7') + u".1");
  TraceCapture capture;
  CZivediConfig long_version;
  EXPECT_EQ(long_version.UpdataConfigData(2, cfg, sub), -2);
  EXPECT_EQ(long_version.GetProfilesXmlPath(path), false);
  EXPECT_EQ(path, u"");
  EXPECT_THAT(Stats(), ElementsAre());
}

// --- The filter configuration ---

TEST_F(Lifecycle, RefreshTypes) {
  InstallVersion(u"7.9.34.4908");
  Settings("*.sites.example", "firefox||");
  const fs::path local = Local("ZIVEDIConfig_7.9.34.xml");
  XmlCfgData untouched;
  untouched.processVector = {u"kept"};
  {
    SCOPED_TRACE("type 3: nothing read, nothing fetched");
    WriteAll(local, FilterDoc("local"));
    Serve("ZIVEDIConfig_7.9.34.xml", FilterDoc("served"));
    CZivediConfig config;
    XmlCfgData cfg = untouched;
    SubUrlFilterMap sub;
    TraceCapture capture;
    EXPECT_EQ(config.UpdataConfigData(3, cfg, sub), -1);
    EXPECT_EQ(cfg.processVector, untouched.processVector);
    EXPECT_TRUE(sub.empty());
    std::u16string sites, browsers;
    config.GetSettingsStrings(sites, browsers);
    EXPECT_EQ(sites + browsers, u"") << "the settings were read";
    EXPECT_EQ(ReadAll(local), FilterDoc("local"));
    EXPECT_THAT(Failures(capture), ElementsAre("CZivediConfig::UpdataConfigData: Unkown Type!"));
  }
  {
    SCOPED_TRACE("type 1 without a local document: nothing fetched");
    fs::remove(local);
    CZivediConfig config;
    XmlCfgData cfg = untouched;
    SubUrlFilterMap sub;
    TraceCapture capture;
    EXPECT_EQ(config.UpdataConfigData(1, cfg, sub), -2);
    EXPECT_EQ(cfg.processVector, untouched.processVector);
    EXPECT_FALSE(fs::exists(local));
    std::u16string sites, browsers;
    config.GetSettingsStrings(sites, browsers);
    EXPECT_EQ(U8(sites) + " " + U8(browsers), "*.sites.example firefox||");
    const std::string path = U8(local.u16string());
    EXPECT_THAT(Failures(capture),
                ElementsAre("CZivediConfig::GetProfilesXmlPath: xmlfile is not exist! "
                            "szFilePath = " + path,
                            "CZivediConfig::UpdateConfigXml: xmlfile is not exist! "
                            "lpFilePath = " + path,
                            "CZivediConfig::UpdataConfigData: UpdateConfigXml fail!"));
  }
  {
    SCOPED_TRACE("type 2: the served document, merged");
    CZivediConfig config;
    XmlCfgData cfg = untouched;
    SubUrlFilterMap sub;
    TraceCapture capture;
    EXPECT_EQ(config.UpdataConfigData(2, cfg, sub), 1);
    EXPECT_EQ(ReadAll(local), FilterDoc("served"));
    EXPECT_THAT(cfg.processVector, ElementsAre(u"firefox"));
    EXPECT_THAT(cfg.filtersMap[u"hostblacklist"], ElementsAre(u"*.sites.example"));
    EXPECT_THAT(sub[u"chrome"], ElementsAre(u"/get"));
    std::u16string path;
    EXPECT_TRUE(config.GetProfilesXmlPath(path));
    EXPECT_EQ(fs::path(path), local);
    // The path is looked up before the download makes the file.
    EXPECT_THAT(Failures(capture),
                ElementsAre("CZivediConfig::GetProfilesXmlPath: xmlfile is not exist! "
                            "szFilePath = " + U8(local.u16string())));
  }
  {
    SCOPED_TRACE("type 2, server down: the older copy");
    SetEnv("ZIVEDI_CONFIG_HOST", Env("ZIVEDI_TEST_DOWN_HOST"));
    WriteAll(local, FilterDoc("older"));
    CZivediConfig config;
    XmlCfgData cfg;
    SubUrlFilterMap sub;
    TraceCapture capture;
    EXPECT_EQ(config.UpdataConfigData(2, cfg, sub), 1);
    EXPECT_EQ(ReadAll(local), FilterDoc("older"));
    const std::string url = Url("ZIVEDIConfig_7.9.34.xml", Env("ZIVEDI_TEST_DOWN_HOST"));
    EXPECT_THAT(Failures(capture),
                ElementsAre("CZivediConfig::HttpDownloadConfigXml: " + U8(local.u16string()) +
                            " HttpDownloadConfigXml fail! url:" + url));
    EXPECT_THAT(Stats(), ElementsAre("84 " + url));
  }
  EXPECT_THAT(Stats(), ElementsAre());
}

// The document's host black-list, the filter sites and the browsers setting, read with type 1.
TEST_F(Lifecycle, RefreshMergesTheSettings) {
  InstallVersion(u"7.9.34.4908");
  struct Case {
    const char* what;
    const char* hosts;  // the document's filters part; null: no host black-list
    const char* sites;  // null: no settings file
    const char* browsers;
    std::int32_t result;
    std::vector<std::u16string> blacklist;
    std::vector<std::u16string> process;
    std::vector<std::string> failures;
  } cases[] = {
      {"both, sorted, once each",
       "<hostblacklist><h>beta</h><h>alpha</h><h>beta</h></hostblacklist>",
       "*.gamma.example||*.alpha.example||*.gamma.example||", "", 2,
       {u"*.alpha.example", u"*.gamma.example", u"alpha", u"beta"}, {u"chrome", u"doc"}, {}},
      {"the document's alone", "<hostblacklist><h>beta</h><h>alpha</h></hostblacklist>",
       "*.x||bad", "", 2, {u"alpha", u"beta"}, {u"chrome", u"doc"},
       {"CZivediConfig::UpdataConfigData: GetBHOFilterSites fail!"}},
      {"neither: an empty list is added", nullptr, "*.x", "", 0, {}, {u"chrome", u"doc"},
       {"CZivediConfig::UpdataConfigData: GetBHOFilterSites fail!"}},
      {"the filter sites alone", nullptr, "*.zeta.example||*.eta.example||", "", 1,
       {u"*.eta.example", u"*.zeta.example"}, {u"chrome", u"doc"}, {}},
      {"no settings: the built-in sites", nullptr, nullptr, "", 1, {}, {u"chrome", u"doc"}, {}},
      {"browsers replace the document's", nullptr, "", "firefox||msedge||", 0, {},
       {u"firefox", u"msedge"}, {"CZivediConfig::UpdataConfigData: GetBHOFilterSites fail!"}},
      {"browsers without a name: none left", nullptr, "", "||||", 0, {}, {},
       {"CZivediConfig::UpdataConfigData: GetBHOFilterSites fail!",
        "CZivediConfig::UpdataConfigData: ParseBrowsersString fail!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(Local("ZIVEDIConfig_7.9.34.xml"), FilterDoc("doc", c.hosts ? c.hosts : ""));
    Uninstall();
    InstallVersion(u"7.9.34.4908");
    if (c.sites) Settings(c.sites, c.browsers);
    CZivediConfig config;
    XmlCfgData cfg;
    SubUrlFilterMap sub;
    TraceCapture capture;
    EXPECT_EQ(config.UpdataConfigData(1, cfg, sub), c.result);
    const auto& got = cfg.filtersMap[u"hostblacklist"];
    if (c.sites) {
      EXPECT_EQ(std::vector<std::u16string>(got.begin(), got.end()), c.blacklist);
    } else {
      // The built-in sites, sorted.
      EXPECT_GT(got.size(), 10u);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    EXPECT_EQ(cfg.processVector, c.process);
    EXPECT_EQ(Failures(capture), c.failures);
    std::u16string sites, browsers;
    config.GetSettingsStrings(sites, browsers);
    if (c.sites) {
      EXPECT_EQ(U8(sites) + "|" + U8(browsers), std::string(c.sites) + "|" + c.browsers);
    }
  }
  EXPECT_THAT(Stats(), ElementsAre());
}

// The watcher compares both strings of one refresh: a read during a refresh waits for it.
TEST_F(Lifecycle, SettingsReadsNeverMixTwoRefreshes) {
  InstallVersion(u"7.9.34.4908");
  CZivediConfig config;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> mixed;
  std::thread reader([&] {
    while (!done) {
      std::u16string sites, browsers;
      config.GetSettingsStrings(sites, browsers);
      ++reads;
      // "*.pairN.example" with "pairN.example||", or both empty before the first refresh.
      const std::string s = U8(sites), b = U8(browsers);
      const bool same = (s.empty() && b.empty()) ||
                        (s.size() > 2 && b.size() > 2 && s.substr(2) == b.substr(0, b.size() - 2));
      if (!same && mixed.size() < 5) mixed.push_back(s + " with " + b);
    }
  });
  for (int i = 0; i < 100; ++i) {
    const std::string pair = "pair" + std::to_string(i) + ".example";
    Settings("*." + pair, pair + "||");
    XmlCfgData cfg;
    SubUrlFilterMap sub;
    EXPECT_EQ(config.UpdataConfigData(1, cfg, sub), -2);  // no document: the settings only
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_THAT(mixed, ElementsAre());
}

// Documents that fail every check leave the caller's record as it was.
TEST_F(Lifecycle, RejectedDocumentsLeaveTheRecord) {
  InstallVersion(u"7.9.34.4908");
  const fs::path local = Local("ZIVEDIConfig_7.9.34.xml");
  const std::string path = U8(local.u16string());
  struct Case {
    const char* what;
    std::string doc;
    std::string stat;
    std::vector<std::string> parse_failures;
  } cases[] = {
      {"not well-formed", "<ZIVEDIConfig><filters></ZIVEDIConfig>", "85 4",
       {"load_from_file failed!"}},
      {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?><a/>", "85 4",
       {"load_from_file failed!"}},
      {"empty", "", "85 5", {}},
      {"no fields",
       "<ZIVEDIConfig><filters><mimelist><mime>a/b</mime></mimelist></filters>"
       "<browsers><b>chrome</b></browsers></ZIVEDIConfig>",
       "85 0",
       {}},
      {"another root without content", "<browserconfig/>", "85 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(local, c.doc);
    CZivediConfig config;
    XmlCfgData cfg;
    cfg.processVector = {u"kept"};
    cfg.filtersMap[u"k"] = {u"v"};
    SubUrlFilterMap sub;
    TraceCapture capture;
    EXPECT_EQ(config.UpdataConfigData(1, cfg, sub), -2);
    EXPECT_THAT(cfg.processVector, ElementsAre(u"kept"));
    EXPECT_EQ(cfg.filtersMap.size(), 1u);
    EXPECT_TRUE(cfg.cbFieldList.empty());
    std::vector<std::string> want;
    for (const std::string& f : c.parse_failures) want.push_back("CZivediConfig::ParseConfigXml: " + f);
    want.push_back("CZivediConfig::ParseConfigXml: processVector or filtersMap or cbFieldList is empty!");
    want.push_back("CZivediConfig::UpdateConfigXml: ParseConfigXml failed! lpFilePath = " + path);
    want.push_back("CZivediConfig::UpdataConfigData: UpdateConfigXml fail!");
    std::vector<std::string> got = Failures(capture);
    // The settings file is missing here: the built-in sites are merged, nothing to say.
    EXPECT_EQ(got, want);
    EXPECT_THAT(Stats(), ElementsAre(c.stat));
  }
}

// Every way zivedi-server can answer badly: each download fails, is reported, and leaves the
// older local copies to be read.
TEST_F(Lifecycle, MisbehavingServers) {
  const auto servers = ServersWithBothDocuments("ZIVEDI_TEST_MISBEHAVING");
  ASSERT_GE(servers.size(), 10u);
  const fs::path filter_local = Local("ZIVEDIConfig_7.9.34.xml");
  const fs::path browser_local = Local("name_7.9.34.xml");
  for (const auto& [name, address] : servers) {
    SCOPED_TRACE(name + " at " + address);
    SetEnv("ZIVEDI_CONFIG_HOST", address);
    RefreshFromTheOlderCopies();
    EXPECT_EQ(ReadAll(filter_local), FilterDoc("older"));
    EXPECT_EQ(ReadAll(browser_local), BrowserDoc("older"));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(exe_dir_)) left.insert(e.path().filename().string());
    left.erase(U8(fs::path(os::HostExecutablePath()).filename().u16string()));
    EXPECT_EQ(left, (std::set<std::string>{"ZIVEDIConfig_7.9.34.xml", "name_7.9.34.xml"}));
    EXPECT_THAT(Stats(), ElementsAre("84 " + Url("ZIVEDIConfig_7.9.34.xml", address),
                                     "82 " + Url("BrowserConfig_7.9.34.xml", address)));
  }
}

// A server that trickles its answer, one that never answers and one that never accepts the
// connection: each download ends by its deadline (shortened here) with the failure of a
// time-out, is reported like any failed download, and the older local copies are read.
TEST_F(Lifecycle, ServersTooSlowToWaitFor) {
  constexpr std::uint32_t kConnectMs = 1000;
  constexpr std::uint32_t kDownloadMs = 2000;
  SetHttpLimitsForTesting(kConnectMs, kDownloadMs);
  struct Restore {
    ~Restore() { SetHttpLimitsForTesting(0, 0); }
  } restore;
  const auto servers = ServersWithBothDocuments("ZIVEDI_TEST_SLOW");
  ASSERT_EQ(servers.size(), 3u);
  for (const auto& [name, address] : servers) {
    SCOPED_TRACE(name + " at " + address);
    SetEnv("ZIVEDI_CONFIG_HOST", address);
    TraceCapture capture;
    const auto start = std::chrono::steady_clock::now();
    RefreshFromTheOlderCopies();
    const auto took = std::chrono::steady_clock::now() - start;
    // Two downloads, each cut at its deadline; without one these servers hold each for
    // minutes. The rest is room for a loaded machine.
    EXPECT_LT(took, 2 * std::chrono::milliseconds(kDownloadMs) + std::chrono::seconds(4));
    const std::string timed_out =
        name == "never-accept" ? "connect failed: 10060" : "recv failed: 10060";
    int seen = 0;
    for (const auto& l : testing::TracedLines(capture)) {
      if (l.level == kTraceError && l.message == timed_out) ++seen;
    }
    EXPECT_EQ(seen, 2) << "\"" << timed_out << "\" once per download";
    EXPECT_THAT(Stats(), ElementsAre("84 " + Url("ZIVEDIConfig_7.9.34.xml", address),
                                     "82 " + Url("BrowserConfig_7.9.34.xml", address)));
  }
}

}  // namespace
}  // namespace zivedi

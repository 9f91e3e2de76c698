#include "ZIVEDICommon/browser_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_util.h"

namespace {

using ::testing::ElementsAre;
using zivedi::BrowserCfgData;
using zivedi::CBroserConfig;
using zivedi::ConfigParseError;
using zivedi::testing::Messages;
using zivedi::testing::TempDir;
using zivedi::testing::TraceCapture;
using zivedi::testing::U8;
using zivedi::testing::WriteDoc;

// Messages fails the test for a trace line that carries any other unit.
const std::u16string kUnit = u"..\\..\\ZIVEDICommon\\BrowserConfig";

// Flattens a record so that one string comparison covers all eight fields. Empty fields keep their
// bars: a record with just the name d and type 2 becomes d|2||||||.
std::string Record(const BrowserCfgData& r) {
  return U8(r.name) + "|" + std::to_string(r.type) + "|" + U8(r.proName) + "|" + U8(r.guid) + "|" +
         U8(r.filePath) + "|" + U8(r.reg.regRoot) + "|" + U8(r.reg.regKey) + "|" +
         U8(r.reg.regName);
}

struct Outcome {
  bool ok = false;
  // Not a code that any test expects, so a parser that leaves the error unset is noticed.
  ConfigParseError error = -1;
  std::vector<std::string> records;
};
// The folder and the document are gone when this returns; only the strings made from the records
// are handed back.
Outcome Parse(const std::string& doc) {
  TempDir dir;
  std::vector<BrowserCfgData> records;
  Outcome o;
  o.ok = CBroserConfig::ParseConfigXml(WriteDoc(dir, "b.xml", doc).c_str(), records, o.error);
  for (const auto& r : records) o.records.push_back(Record(r));
  return o;
}

// Holds details that must not survive as written: capitals in the guid, which come back lowered,
// and an unknown element inside reg, which leaves no trace in the record.
const char* kChrome =
    "<browser>\n"
    "  <name>chrome</name>\n  <type>appReg</type>\n  <proName>chrome.exe</proName>\n"
    "  <guid>{ABCDEF00-12aB-4C5D-9E8F-0123456789AB}</guid>\n"
    "  <reg><regRoot>HKEY_LOCAL_MACHINE</regRoot><regKey>SOFTWARE\\Clients\\chrome</regKey>"
    "<regName></regName><other>x</other></reg>\n"
    "</browser>\n";
// appReg reads as type 0. The two bars after the guid are the empty filePath, and the last bar is
// followed by the empty regName.
const char* kChromeRecord =
    "chrome|0|chrome.exe|{abcdef00-12ab-4c5d-9e8f-0123456789ab}||HKEY_LOCAL_MACHINE|"
    "SOFTWARE\\Clients\\chrome|";

// The flag and the code are separate answers: a readable document with the right root but no
// browsers section holding records gives false with error 0. Codes 4, 5 and 6 stand for bad XML,
// no root and a wrong root name. The name of a record's own element does not matter, and just
// browsers sections directly below the root count. Of repeated fields the last one wins, even when
// its value is unknown: appReg followed by x ends as type 2.
TEST(BrowserConfig, Documents) {
  struct Case {
    const char* what;
    std::string doc;
    bool ok;
    ConfigParseError error;
    std::vector<std::string> records;
  } cases[] = {
      {"a record through the registry",
       std::string("<?xml version=\"1.0\"?>\n<browserconfig><browsers>\n") + kChrome +
           "</browsers></browserconfig>",
       true,
       0,
       {kChromeRecord}},
      {"type values, case-sensitive; no type is 2",
       "<browserconfig><browsers>"
       "<b><name>a</name><type>appPath</type><filePath>Program Files\\a\\a.exe</filePath></b>"
       "<b><name>b</name><type>AppPath</type></b><b><name>c</name><type> appReg</type></b>"
       "<b><name>d</name></b><b><name>e</name><type>appReg</type><type>x</type></b>"
       "</browsers></browserconfig>",
       true,
       0,
       {"a|1|||Program Files\\a\\a.exe|||", "b|2||||||", "c|2||||||", "d|2||||||", "e|2||||||"}},
      {"guid: only ASCII letters lowered; last field of a name wins; blanks kept",
       "<browserconfig><browsers><r><guid>{\xC3\x89Z-a}</guid><name>x</name>"
       "<name> y </name><Name>z</Name><unknown>u</unknown></r><empty/></browsers>"
       "</browserconfig>",
       true,
       0,
       {" y |2||{\xC3\x89z-a}||||", "|2||||||"}},
      {"each browsers section starts over",
       std::string("<browserconfig><browsers><a><name>old</name></a></browsers><browsers>") +
           kChrome + "</browsers><other><browsers><x/></browsers></other></browserconfig>",
       true,
       0,
       {kChromeRecord}},
      {"a last browsers section without records: read, but nothing left",
       "<browserconfig><browsers><a><name>1</name></a><b><name>2</name></b></browsers>"
       "<browsers/></browserconfig>",
       true,
       0,
       {}},
      {"no browsers section with records",
       "<browserconfig><browsers>\n</browsers><Browsers><a/></Browsers></browserconfig>",
       false,
       0,
       {}},
      {"root in other letter case",
       "<BrowserConfig><browsers><a/></browsers></BrowserConfig>",
       false,
       6,
       {}},
      {"another root", "<config><browsers><a/></browsers></config>", false, 6, {}},
      {"no root", "", false, 5, {}},
      {"not well-formed", "<browserconfig><browsers></browserconfig>", false, 4, {}},
  };
  for (const auto& c : cases) {
    Outcome o = Parse(c.doc);
    EXPECT_EQ(o.ok, c.ok) << c.what;
    EXPECT_EQ(o.error, c.error) << c.what;
    EXPECT_EQ(o.records, c.records) << c.what;
  }
}

TEST(BrowserConfig, TokensLongerThanABlockAreReadWherever) {
  const std::string doc = std::string("<?xml version=\"1.0\"?>\n<browserconfig><browsers>\n") +
                          kChrome + "<b><name>last</name></b></browsers></browserconfig>";
  const std::vector<std::string> records = {kChromeRecord, "last|2||||||"};
  ASSERT_EQ(Parse(doc).records, records);
  const auto variants = zivedi::testing::WithLongTokens(doc);
  ASSERT_FALSE(variants.empty());
  for (const auto& v : variants) {
    const Outcome o = Parse(v.doc);
    EXPECT_TRUE(o.ok) << v.what;
    EXPECT_EQ(o.error, 0) << v.what;
    EXPECT_EQ(o.records, records) << v.what;
  }
}

TEST(BrowserConfig, ParseMessages) {
  TempDir dir;
  const auto missing = dir.U16("missing.xml");
  // Input that merely stops early is read as an empty configuration with error 0, whereas the
  // mismatched closing tag of the next document is a parse failure with error 4.
  const auto broken = WriteDoc(dir, "broken.xml", "<browserconfig>");
  const auto broken2 = WriteDoc(dir, "broken2.xml", "<browserconfig></x>");
  // A wrong root is reported through the error code alone, with no message between Enter! and
  // Leave!.
  const auto wrong_root = WriteDoc(dir, "root.xml", "<BrowserConfig/>");
  struct Case {
    const char* what;
    const char16_t* path;
    ConfigParseError error;
    std::vector<std::string> messages;
  } cases[] = {
      {"null path", nullptr, 1, {"4 Enter!", "2 NULL == lpFilePath", "4 Leave!"}},
      {"no file",
       missing.c_str(),
       2,
       {"4 Enter!", "2 ConfigXml is not exist! lpFilePath:" + U8(missing), "4 Leave!"}},
      {"cut off: read, no records", broken.c_str(), 0, {"4 Enter!", "4 Leave!"}},
      {"not well-formed", broken2.c_str(), 4, {"4 Enter!", "2 load_from_file failed", "4 Leave!"}},
      {"wrong root", wrong_root.c_str(), 6, {"4 Enter!", "4 Leave!"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, since the whole list of messages is compared.
    TraceCapture capture;
    std::vector<BrowserCfgData> records;
    ConfigParseError error = -1;
    EXPECT_FALSE(CBroserConfig::ParseConfigXml(c.path, records, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(Messages(capture, kUnit, u"CBroserConfig::ParseConfigXml"), c.messages) << c.what;
  }
}

// Lookups after a read: the first record of a name, compared exactly.
TEST(BrowserConfig, LookupByName) {
  TempDir dir;
  CBroserConfig config;
  const std::u16string op = u"CBroserConfig::GetConfigDataByName";
  BrowserCfgData out;
  {
    // Before any read, a lookup complains about the empty store; a null name has its own message,
    // even while the store is empty. The block ends this capture before the reads below, whose
    // lines would not be of this operation, and before the second capture is made, as there can be
    // one at a time.
    TraceCapture capture;
    EXPECT_FALSE(config.GetConfigDataByName(u"chrome", out));
    EXPECT_FALSE(config.GetConfigDataByName(nullptr, out));
    EXPECT_THAT(Messages(capture, kUnit, op),
                ElementsAre("4 Enter!", "2 m_cfgDatais empty!", "4 Leave!", "4 Enter!",
                            "2 lpName == NULL", "4 Leave!"));
  }

  ConfigParseError error = -1;
  EXPECT_FALSE(config.ReadConfigData(dir.U16("missing.xml").c_str(), error));
  EXPECT_EQ(error, 2);
  // A read that failed must not make the object count as initialised.
  EXPECT_FALSE(config.IsInitialised());

  // Two records share the name chrome; the lookup has to return the first, chrome.exe, and not
  // second.exe.
  const auto path = WriteDoc(dir, "b.xml",
                             std::string("<browserconfig><browsers>") + kChrome +
                                 "<b><name>chrome</name><proName>second.exe</proName></b>"
                                 "<b><name>Firefox</name></b></browsers></browserconfig>");
  ASSERT_TRUE(config.ReadConfigData(path.c_str(), error));
  EXPECT_TRUE(config.IsInitialised());

  TraceCapture capture;
  ASSERT_TRUE(config.GetConfigDataByName(u"chrome", out));
  EXPECT_EQ(Record(out), kChromeRecord);
  EXPECT_TRUE(config.GetConfigDataByName(u"Firefox", out));
  EXPECT_EQ(out.name, u"Firefox");
  // Near misses: other letter case, a trailing blank and the empty name. None may match, and the
  // caller's record must stay as it was.
  for (const char16_t* name : {u"Chrome", u"firefox", u"chrome ", u""}) {
    BrowserCfgData untouched;
    untouched.name = u"kept";
    EXPECT_FALSE(config.GetConfigDataByName(name, untouched)) << U8(name);
    EXPECT_EQ(untouched.name, u"kept");
  }
  // A miss writes no message of its own.
  EXPECT_EQ(Messages(capture, kUnit, op).size(), 2u * 6u);

  // A failed read leaves what an earlier one gave.
  EXPECT_FALSE(config.ReadConfigData(WriteDoc(dir, "bad.xml", "<x/>").c_str(), error));
  // The document was refused for its root, yet chrome is still found: records are replaced only by
  // a read that succeeds.
  EXPECT_EQ(error, 6);
  EXPECT_TRUE(config.GetConfigDataByName(u"chrome", out));
}

// The empty last section discards the records a and b, but the read itself still succeeds. Callers
// therefore cannot take a true result to mean that there is something to find; the lookup reports
// an empty store, just as it does before any read.
TEST(BrowserConfig, ReadWithNoRecordsLeftMakesEveryLookupFail) {
  TempDir dir;
  CBroserConfig config;
  ConfigParseError error = -1;
  ASSERT_TRUE(config.ReadConfigData(
      WriteDoc(dir, "b.xml",
               "<browserconfig><browsers><a><name>a</name></a><b><name>b</name></b></browsers>"
               "<browsers/></browserconfig>")
          .c_str(),
      error));
  TraceCapture capture;
  BrowserCfgData out;
  EXPECT_FALSE(config.GetConfigDataByName(u"a", out));
  EXPECT_THAT(Messages(capture, kUnit, u"CBroserConfig::GetConfigDataByName"),
              ElementsAre("4 Enter!", "2 m_cfgDatais empty!", "4 Leave!"));
}

}  // namespace

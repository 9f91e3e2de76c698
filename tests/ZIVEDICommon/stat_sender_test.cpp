// The statistics URLs as they are built and as they go on the wire. Sending them is tested
// against zivedi-server (stat_sender_e2e_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "ZIVEDICommon/korvel_version.h"
#include "ZIVEDICommon/stat_sender.h"
#include "ZIVEDIDownload/launch_stats.h"
#include "os/registry.h"
#include "os/thread.h"
#include "sandbox.h"
#include "support/text.h"
#include "trace_text.h"

namespace zivedi {
namespace {

std::string U8(const std::u16string& s) { return WstringToUtf8String(s); }

std::string Encoded(const std::string& in) {
  std::string out = "stale";
  UrlEncode(out, in);
  return out;
}

TEST(UrlEncode, KeepsUrlSyntaxAndEscapesEverythingElse) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"", ""},
      {"azAZ09", "azAZ09"},
      {"~!@#$&*()_+=-';/.,?:", "~!@#$&*()_+=-';/.,?:"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"\"<>[]{}|\\^`", "%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60"},
      {"\x01\t\r\n\x7F", "%01%09%0D%0A%7F"},
      {"\xC3\xA9\xE4\xB8\xAD\xFF", "%C3%A9%E4%B8%AD%FF"},
      {"http://h:8099/?id=3&value1=http://x/a b", "http://h:8099/?id=3&value1=http://x/a%20b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encoded(c.in), c.out) << c.in;
  std::string out = "stale";
  UrlEncode(out, static_cast<const char*>(nullptr));
  EXPECT_EQ(out, "");
}

const StatUrlParts kParts{u"stat.example.test", u"001122AABBCC5XQQ", u"6.1.7601", u"7.9.1.5"};
const std::u16string kHead = u"http://stat.example.test:8099/?vexbtid=1&aid=1022&id=";

TEST(StatUrl, MainFormCarriesEveryKeyInOrder) {
  struct Case {
    const char* what;
    StatUrlParts parts;
    const char16_t* id;
    std::u16string tail, url;
  } const cases[] = {
      {"all parts", kParts, u"84", u"&value1=http://c/a.xml",
       kHead + u"84&peerid=001122AABBCC5XQQ&userid=&referfrom=0000&OS=win&OSversion=6.1.7601"
               u"&productname=vexwfp&productversion=7.9.1.5&value1=http://c/a.xml"},
      {"no peer identifier, version or product", {u"stat.example.test", u"", u"", u""}, u"85",
       u"",
       kHead + u"85&peerid=&userid=&referfrom=0000&OS=win&OSversion=&productname=vexwfp"
               u"&productversion="},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(ComposeStatUrl(c.parts, c.id, c.tail)), U8(c.url)) << c.what;
}

// The main URL's tail and the launch ping's value alike.
TEST(StatUrl, ValuesAreCutAt255CharactersWithoutSplittingAPair) {
  const std::u16string plain = ComposeStatUrl(kParts, u"3", u"");
  const std::u16string ping = ComposeLaunchPingUrl(u"h", u"P", u"");
  struct Case {
    const char* what;
    std::u16string value, kept;
  } const cases[] = {
      {"long", std::u16string(300, u'x'), std::u16string(255, u'x')},
      // A pair whose second half would be the 256th character goes whole.
      {"pair at the cut", std::u16string(254, u'x') + u"\U0001F600" + u"yy",
       std::u16string(254, u'x')},
      {"pair before the cut", std::u16string(253, u'x') + u"\U0001F600" + u"yy",
       std::u16string(253, u'x') + u"\U0001F600"},
      {"fits", std::u16string(255, u'z'), std::u16string(255, u'z')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComposeStatUrl(kParts, u"3", c.value), plain + c.kept) << c.what;
    EXPECT_EQ(ComposeLaunchPingUrl(u"h", u"P", c.value), ping + c.kept) << c.what;
  }
}

TEST(StatUrl, LaunchPingForm) {
  EXPECT_EQ(U8(ComposeLaunchPingUrl(u"stat.example.test", u"001122AABBCC5XQQ", u"my app.exe")),
            "http://stat.example.test:8080/?aid=1021&id=914&val1=001122AABBCC5XQQ&val2=my app.exe");
  EXPECT_EQ(U8(ComposeLaunchPingUrl(u"h", u"", u"")), "http://h:8080/?aid=1021&id=914&val1=&val2=");
}

// A URL longer than the whole queue may hold is dropped at once, and reported without waiting
// for another post; no request is made for it.
TEST(StatQueue, AUrlLargerThanTheBoundIsDroppedAndReported) {
  testing::TraceCapture capture(kTraceError);
  {
    StatSender sender(100);
    EXPECT_EQ(sender.PostStatUrl(u"http://never.invalid/?v=" +
                                 std::u16string(StatSender::kMaxQueuedBytes / 2, u'x')),
              0);
    std::vector<std::string> failures;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         failures.empty() && std::chrono::steady_clock::now() < deadline; os::Sleep(10)) {
      failures = testing::MessagesAt(capture, kTraceError);
    }
    EXPECT_EQ(failures, std::vector<std::string>{"statistics queue full: 1 URLs dropped"});
  }
}

void SetStatHost(const char* host) {
#ifdef _WIN32
  const std::u16string wide = Utf8StringToWstring(host);
  ::SetEnvironmentVariableW(L"ZIVEDI_STAT_HOST", reinterpret_cast<LPCWSTR>(wide.c_str()));
#else
  ::setenv("ZIVEDI_STAT_HOST", host, 1);
#endif
}

// The URL of this machine: the host setting, the identifier, the system and the download
// manager's version as the registry has it (the Wine prefix's installation key is shared:
// RESOURCE_LOCK in the CMakeLists).
class MachineStatUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    Uninstall();
    os::UniqueRegKey key;
    ASSERT_EQ(os::RegCreateKeyEx(os::kHkeyLocalMachine, kKorvelInstallKey, os::kKeyAllAccess,
                                 &key),
              0u);
    ASSERT_EQ(os::RegSetStringValue(key.get(), u"Version", u"7.9.1.5"), 0u);
    SetStatHost("stat.example.test");
  }
  void TearDown() override { Uninstall(); }
  static void Uninstall() { os::RegDeleteTree(os::kHkeyLocalMachine, u"SOFTWARE\\Korvel Network"); }

  testing::SandboxRoot sandbox_;
};

TEST_F(MachineStatUrl, LaunchEventOnTheWire) {
  std::u16string peer_id;
  EXPECT_EQ(GetPeerIdString(peer_id), 1);
  ASSERT_EQ(peer_id.size(), 16u) << U8(peer_id);
  EXPECT_EQ(peer_id.back(), u'Q');
  const std::u16string version = GetOsVersionString();
#ifndef _WIN32
  EXPECT_EQ(version, u"6.1.7601");  // the stand-in's fixed version
#endif
  ASSERT_NE(version.find(u'.'), std::u16string::npos) << U8(version);
  const auto head = [&](const std::string& id) {
    return "http://stat.example.test:8099/?vexbtid=1&aid=1022&id=" + id + "&peerid=" +
           U8(peer_id) + "&userid=&referfrom=0000&OS=win&OSversion=" + U8(version) +
           "&productname=vexwfp&productversion=7.9.1.5";
  };

  struct Case {
    bool launched;
    std::int32_t reason;
    std::u16string process;
    std::string wire_tail;
  } const cases[] = {
      {true, 0, u"chrome.exe", "&value1=1&value2=0&value3=chrome.exe"},
      {false, -7, u"my br\u00F6wser \u4E2D.exe", "&value1=0&value2=-7&value3=my%20br%C3%B6wser%20%E4%B8%AD.exe"},
      {false, 5, u"50%.exe", "&value1=0&value2=5&value3=50%25.exe"},
      {false, 2, u"", "&value1=0&value2=2&value3="},
  };
  for (const Case& c : cases) {
    const std::u16string url = CallKorvelStatUrl(c.launched, c.reason, c.process);
    std::string wire;
    UrlEncode(wire, U8(url));
    EXPECT_EQ(wire, head("3") + c.wire_tail) << U8(c.process);
  }
  std::u16string plain;
  EXPECT_EQ(U8(BuildStatUrl(plain, u"85")), head("85"));
}

TEST_F(MachineStatUrl, ProductVersionIsEmptyWithoutTheRegistryValue) {
  Uninstall();
  std::u16string url;
  BuildStatUrl(url, u"82", u"&value1=%s", u"http://c/b.xml");
  EXPECT_NE(url.find(u"&productversion=&value1=http://c/b.xml"), std::u16string::npos) << U8(url);
}

}  // namespace
}  // namespace zivedi

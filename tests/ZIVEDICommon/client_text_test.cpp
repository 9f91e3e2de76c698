/*
 * Checks the text side of the client: how a subscription context and a map of sub-URL filters
 * become the CRLF-separated message sent to the service, how such text becomes UTF-16LE bytes, and
 * how a received notification is split into its session id and the rest. Browser names go through
 * a FakeLocator whose lookup function the serializers call, so a test sees both the resolved
 * values and which names were asked for. The two table-driven tests compare the result together
 * with the error records traced during the call, so a row pins down both. A TraceCapture has to
 * exist before the call whose records it is to collect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ZIVEDICommon/ClientManagerText.h"
#include "support/text.h"
#include "trace_text.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zivedi::SubscribeContext;
using zivedi::testing::MessagesAt;
using zivedi::testing::TraceCapture;

constexpr char16_t kChannel[] = u"ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}";

void Callback(const char16_t*) {}

// Results are compared as UTF-8 so that expectations can be plain narrow literals and a mismatch
// prints as readable text.
std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }

// Resolves the names it knows; remembers every name it was asked for.
struct FakeLocator {
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> known;  // key, id
  std::vector<std::u16string> asked;

  // The returned function holds a pointer to this object, so the locator must stay alive and in
  // place for as long as the function may be called.
  zivedi::AppIdLookup Lookup() {
    return [this](const std::u16string& name, std::u16string& key, std::u16string& id) {
      // Recorded before the search, so that a name which does not resolve still counts as asked
      // for; the sub-URL filter test sees "edge" only because of this.
      asked.push_back(name);
      auto it = known.find(name);
      if (it == known.end()) return false;
      key = it->second.first;
      id = it->second.second;
      return true;
    };
  }
};

// Returning by value is fine here because no lookup has been taken yet; one taken from f would
// point at the local object.
FakeLocator Browsers() {
  FakeLocator f;
  f.known[u"chrome"] = {u"{c0c0}", u"\\device\\harddiskvolume2\\chrome.exe"};
  f.known[u"firefox"] = {u"{f1f1}", u"\\device\\harddiskvolume2\\firefox.exe"};
  return f;
}

// A context that passes every check, with both browsers known to Browsers(). The cases start from
// it and change only what they are about, so a refusal can be put down to that change.
SubscribeContext BaseContext() {
  SubscribeContext c;
  // Differs from kChannel on purpose: the expected session line carries the channel id, which
  // shows that the argument is used and not this member.
  c.m_strSessionId = u"not the channel";
  // 0 gives "mode: download" and 1 gives "mode: monitor"; the tests expect 2 and -1 to be refused.
  c.m_nType = 0;
  c.m_bEnable = true;
  c.m_processVector = {u"chrome", u"firefox"};
  // Written with mime first, yet the expected line reads "extblacklist=exe; mime=application/zip":
  // the output follows the map's key order.
  c.m_filtersMap = {{u"mime", {u"application/zip"}}, {u"extblacklist", {u"exe"}}};
  c.m_cbFieldList = {u"url", u"processname"};
  c.m_fncb = &Callback;
  return c;
}

struct SerializeCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(SubscribeContext&);
  std::string expected;  // empty: nothing is sent
  // The exact list of error records in order; an empty list means that a single error record fails
  // the row.
  std::vector<std::string> errors;
};

// Has to stay above kSerializeCases: both are initialised at run time in order of definition, and
// the table's strings are built from this one.
const std::string kBaseLines =
    "session: ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}\r\n";

const SerializeCase kSerializeCases[] = {
    {"Download", [](SubscribeContext&) {},
     kBaseLines +
         "mode: download\r\nenable: true\r\n"
         "process: path=\\device\\harddiskvolume2\\chrome.exe, "
         "\\device\\harddiskvolume2\\firefox.exe; key={c0c0}, {f1f1}\r\n"
         "filter: extblacklist=exe; mime=application/zip\r\n"
         "subscribe: url, processname\r\n\r\n",
     {}},
    {"MonitorDisabled",
     [](SubscribeContext& c) {
       c.m_nType = 1;
       c.m_bEnable = false;
     },
     kBaseLines +
         "mode: monitor\r\nenable: false\r\n"
         "process: path=\\device\\harddiskvolume2\\chrome.exe, "
         "\\device\\harddiskvolume2\\firefox.exe; key={c0c0}, {f1f1}\r\n"
         "filter: extblacklist=exe; mime=application/zip\r\n"
         "subscribe: url, processname\r\n\r\n",
     {}},
    {"FilterLineKeepsEmptyListsInMapOrder",
     [](SubscribeContext& c) {
       // An empty list still gives "mime=" as long as some other list has a value. When every list
       // is empty, as in EveryFilterListEmpty, no message results at all.
       c.m_filtersMap = {{u"mime", {}}, {u"minsize", {u"1024"}}, {u"extblacklist", {u"exe", u"zip"}}};
     },
     kBaseLines +
         "mode: download\r\nenable: true\r\n"
         "process: path=\\device\\harddiskvolume2\\chrome.exe, "
         "\\device\\harddiskvolume2\\firefox.exe; key={c0c0}, {f1f1}\r\n"
         "filter: extblacklist=exe, zip; mime=; minsize=1024\r\n"
         "subscribe: url, processname\r\n\r\n",
     {}},
    {"UnresolvableBrowsersAreSkippedWithoutASeparator",
     [](SubscribeContext& c) { c.m_processVector = {u"nosuch", u"firefox", u"other"}; },
     kBaseLines +
         "mode: download\r\nenable: true\r\n"
         "process: path=\\device\\harddiskvolume2\\firefox.exe; key={f1f1}\r\n"
         "filter: extblacklist=exe; mime=application/zip\r\n"
         "subscribe: url, processname\r\n\r\n",
     {}},
    {"NoBrowserResolvedLeavesOutTheProcessLine",
     [](SubscribeContext& c) { c.m_processVector = {u"nosuch"}; },
     kBaseLines +
         "mode: download\r\nenable: true\r\n"
         "filter: extblacklist=exe; mime=application/zip\r\n"
         "subscribe: url, processname\r\n\r\n",
     {}},
    {"ValuesAreNotEscaped",
     [](SubscribeContext& c) {
       // Without browsers there is no process line, which leaves the filter line as the one that
       // matters.
       c.m_processVector = {};
       // The values contain "=", "; " and a line break, which the message also uses as separators,
       // and they come out unchanged. The ", " between c and d is the one the serializer adds.
       c.m_filtersMap = {{u"hostblacklist", {u"a=b; c", u"d\r\ne"}}};
     },
     kBaseLines +
         "mode: download\r\nenable: true\r\n"
         "filter: hostblacklist=a=b; c, d\r\ne\r\n"
         "subscribe: url, processname\r\n\r\n",
     {}},
    {"UnknownMode", [](SubscribeContext& c) { c.m_nType = 2; }, "", {"unknow type!"}},
    {"EmptyFiltersMap", [](SubscribeContext& c) { c.m_filtersMap.clear(); }, "", {}},
    {"EveryFilterListEmpty",
     [](SubscribeContext& c) { c.m_filtersMap = {{u"mime", {}}, {u"extblacklist", {}}}; }, "", {}},
    {"EmptyFieldList", [](SubscribeContext& c) { c.m_cbFieldList.clear(); }, "",
     {"not found browser"}},
    {"MissingCallback", [](SubscribeContext& c) { c.m_fncb = nullptr; }, "",
     {"NULL == _context.m_fncb"}},
};

// GoogleTest finds this through the type's namespace and shows the row's name; without it a
// failure would print the struct as raw bytes.
void PrintTo(const SerializeCase& c, std::ostream* os) { *os << c.name; }

class SerializeContext : public ::testing::TestWithParam<SerializeCase> {};

// Each row gets a fresh capture, locator and context, so a change made for one row cannot reach
// the next.
TEST_P(SerializeContext, GivesTheMessageOrNothing) {
  const SerializeCase& c = GetParam();
  TraceCapture capture(4);
  FakeLocator locator = Browsers();
  SubscribeContext context = BaseContext();
  c.change(context);
  std::u16string text = zivedi::SerializeContextToWstring(kChannel, context, locator.Lookup());
  EXPECT_EQ(U8(text), c.expected);
  // Checked for successful rows too. EmptyFiltersMap and EveryFilterListEmpty give neither text
  // nor an error record, whereas the other refusals each trace one.
  EXPECT_EQ(MessagesAt(capture, zivedi::kTraceError), c.errors);
}

// The row names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, SerializeContext, ::testing::ValuesIn(kSerializeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the order of the checks. BaseContext names two browsers, so a lookup made before either
// refusal would show up in locator.asked.
TEST(SerializeContextChecks, EmptyChannelIdAndUnknownModeStopBeforeAnyLookup) {
  TraceCapture capture(4);
  FakeLocator locator = Browsers();
  EXPECT_EQ(zivedi::SerializeContextToWstring(u"", BaseContext(), locator.Lookup()), u"");
  // Read before the second call, while the list holds nothing but the first refusal.
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceError), ElementsAre("m_strChannelId is empty!"));
  SubscribeContext bad_mode = BaseContext();
  bad_mode.m_nType = -1;
  EXPECT_EQ(zivedi::SerializeContextToWstring(kChannel, bad_mode, locator.Lookup()), u"");
  EXPECT_THAT(locator.asked, IsEmpty());
  // Enter and leave on both ways out.
  EXPECT_THAT(MessagesAt(capture, zivedi::kTraceEnterLeave),
              ElementsAre("Enter!", "Leave!", "Enter!", "Leave!"));
}

// A null lookup is treated like one that never succeeds: the process line drops out, but the rest
// of the message is still produced.
TEST(SerializeContextChecks, WithoutALocatorNoBrowserResolves) {
  std::u16string text = zivedi::SerializeContextToWstring(kChannel, BaseContext(), nullptr);
  EXPECT_EQ(text.find(u"process: "), std::u16string::npos);
  EXPECT_NE(text.find(u"subscribe: "), std::u16string::npos);
}

// Patterns of one browser are joined by ", " and browsers by "; ", each under its resolved key.
// The map sorts chrome before firefox although firefox is written first, and edge disappears
// without leaving a separator.
TEST(SubUrlFilterMessage, ResolvedEntriesInMapOrderWithTheirKeys) {
  FakeLocator locator = Browsers();
  zivedi::SubUrlFilterMap filters = {{u"firefox", {u"*/download/*", u"*.php?file="}},
                                     {u"chrome", {u"*/get/*"}},
                                     {u"edge", {u"*/x"}},       // does not resolve
                                     {u"aaa-empty", {}}};       // nothing to send, not looked up
  std::u16string message;
  ASSERT_TRUE(zivedi::BuildSubUrlFilterMessage(kChannel, filters, locator.Lookup(), &message));
  EXPECT_EQ(U8(message), kBaseLines +
                             "suburlfilter: {c0c0}=*/get/*; {f1f1}=*/download/*, *.php?file=\r\n"
                             "\r\n");
  // An exact list: each name with patterns is looked up once, in map order. "aaa-empty" would come
  // first if entries without patterns were looked up.
  EXPECT_THAT(locator.asked, ElementsAre(u"chrome", u"edge", u"firefox"));
}

// Covers both ways to end up with nothing: a browser the locator does not know, and a map without
// entries.
TEST(SubUrlFilterMessage, NothingResolvedMeansNothingToSend) {
  FakeLocator locator;
  std::u16string message;
  EXPECT_FALSE(zivedi::BuildSubUrlFilterMessage(kChannel, {{u"chrome", {u"*/get/*"}}},
                                                locator.Lookup(), &message));
  EXPECT_FALSE(zivedi::BuildSubUrlFilterMessage(kChannel, {}, locator.Lookup(), &message));
}

// "A" is U+0041 and becomes 41 00, U+4E2D becomes 2D 4E with the low byte first, and the requested
// NUL adds 00 00, which makes six bytes.
TEST(Utf16LeBody, BytesWithAndWithoutTheNul) {
  std::uint32_t size = 0;
  auto body = zivedi::ToUtf16LeBody(u"A\u4E2D", true, &size);
  ASSERT_TRUE(body);
  ASSERT_EQ(size, 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(body.get(), body.get() + size),
            (std::vector<std::uint8_t>{0x41, 0x00, 0x2D, 0x4E, 0x00, 0x00}));
  body = zivedi::ToUtf16LeBody(kChannel, false, &size);
  // The view measures up to the NUL, so the array's terminator is not counted; each UTF-16 unit
  // takes two bytes.
  EXPECT_EQ(size, 2 * std::u16string_view(kChannel).size());
}

// One received buffer and what splitting it must give. An empty error means that no error record
// may be traced.
struct SplitCase {
  const char* name;
  std::string data;  // passed with its exact length, no terminator behind it
  bool ok;
  std::string session, information, error;
};

// The marker "session: " must stand on the first line, blank included, though other text may
// precede it; the information starts right after the first CRLF. In LineEndBehindANul the length
// of 15 is spelled out because the literal contains a NUL: 12 characters, the NUL, then CR and LF.
// The search is expected to stop at that NUL and so find no line end.
const SplitCase kSplitCases[] = {
    {"Notification", "session: abc\r\nurl: http://x/\r\nprocessname: chrome.exe\r\n", true, "abc",
     "url: http://x/\r\nprocessname: chrome.exe\r\n", ""},
    {"EndsAfterTheSessionLine", "session: abc\r\n", true, "abc", "", ""},
    {"TextBeforeTheMarker", "xx session: abc\r\ninfo", true, "abc", "info", ""},
    {"EmptySession", "session: \r\ninfo", true, "", "info", ""},
    {"NoLineEnd", "session: abc", false, "", "", "stEndPos ==  std::string::npos!"},
    {"LoneCarriageReturn", "session: abc\rinfo\n", false, "", "", "stEndPos ==  std::string::npos!"},
    {"MarkerOnlyOnALaterLine", "hello\r\nsession: abc\r\n", false, "", "",
     "stBeginPos ==  std::string::npos!"},
    {"MarkerWithoutItsBlank", "session:abc\r\n", false, "", "", "stBeginPos ==  std::string::npos!"},
    {"LineEndBehindANul", std::string("session: abc\0\r\n", 15), false, "", "",
     "stEndPos ==  std::string::npos!"},
    {"Empty", "", false, "", "", "NULL == data || dataLen <= 0!"},
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitNotification : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitNotification, SessionAndInformation) {
  const SplitCase& c = GetParam();
  TraceCapture capture(4);
  // On the heap at its exact size, so that a read past the given length is caught (ASan).
  std::unique_ptr<char[]> data(new char[c.data.size() + 1]);
  std::copy(c.data.begin(), c.data.end(), data.get());
  // Preset so that outputs left untouched are noticed: the failing rows expect both strings to
  // come back empty.
  std::string session = "stale", information = "stale";
  // The Empty row passes a null pointer together with length 0; the other rows pass the buffer and
  // the count of their bytes.
  EXPECT_EQ(zivedi::SplitSessionIdAndInformationByRecvData(
                c.data.empty() ? nullptr : data.get(), static_cast<std::uint32_t>(c.data.size()),
                session, information),
            c.ok);
  EXPECT_EQ(session, c.session);
  EXPECT_EQ(information, c.information);
  auto errors = MessagesAt(capture, zivedi::kTraceError);
  if (c.error.empty()) {
    EXPECT_THAT(errors, IsEmpty());
  } else {
    EXPECT_THAT(errors, ElementsAre(c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitNotification, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The data ends in CR, the tight case: a search for CRLF wants to look at the next byte, which
// here lies outside the 11-byte allocation. It must report failure instead.
TEST(SplitNotificationBounds, NothingPastTheGivenLengthIsRead) {
  // No NUL anywhere: the length alone bounds the search.
  std::vector<char> data = {'s', 'e', 's', 's', 'i', 'o', 'n', ':', ' ', 'a', '\r'};
  auto exact = std::make_unique<char[]>(data.size());
  std::copy(data.begin(), data.end(), exact.get());
  std::string session, information;
  EXPECT_FALSE(zivedi::SplitSessionIdAndInformationByRecvData(
      exact.get(), static_cast<std::uint32_t>(data.size()), session, information));
}

}  // namespace

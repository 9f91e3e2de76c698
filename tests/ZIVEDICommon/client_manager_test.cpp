// The client manager over a real pipe manager and a stand-in service: what it sends, and each
// notification's road from a receiving thread to the callback on the thread that made it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ZIVEDICommon/ClientManager.h"
#include "os/message.h"
#include "os/thread.h"
#include "os/window.h"
#include "pipe_test_util.h"
#include "sandbox.h"
#include "support/text.h"
#include "trace_capture.h"
#include "trace_text.h"

namespace {

using ::testing::Contains;
using ::testing::Not;
using zivedi::CClientManager;
using zivedi::FiltersMap;
using zivedi::testing::MessagesAt;
using zivedi::testing::TraceCapture;

std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }

struct Delivered {
  std::u16string text;
  os::ThreadId thread;
};
std::vector<Delivered> g_delivered;
void Callback(const char16_t* text) { g_delivered.push_back({text, os::GetCurrentThreadId()}); }

bool Lookup(const std::u16string& name, std::u16string& key, std::u16string& id) {
  if (name != u"chrome") return false;
  key = u"{key-chrome}";
  id = u"\\device\\harddiskvolume1\\chrome.exe";
  return true;
}

const FiltersMap kDownloadFilters = {{u"mime", {u"application/zip"}}, {u"extblacklist", {u".exe"}}};
const std::list<std::u16string> kFields = {u"url", u"processname"};
const std::vector<std::u16string> kBrowsers = {u"chrome", u"unknown"};

// Runs this thread's message loop until `done` holds (at most 20 s).
bool PumpUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + pipe_test::kWait;
  os::Message msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (os::PeekMessage(&msg, os::kNullWindow, 0, 0, os::kPmRemove)) os::DispatchMessage(msg);
    os::Sleep(2);
  }
  return true;
}

std::string Text(const pipe_test::Received& p) {
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < p.body.size(); i += 2) {
    wide += static_cast<char16_t>(p.body[i] | (p.body[i + 1] << 8));
  }
  return U8(wide);
}

// Managers and transports are never destroyed, as the process's are: their threads live on.
// Kept reachable (the list itself is never destroyed), so that the leak checker does not count
// them.
std::vector<void*>& g_kept = *new std::vector<void*>;

CClientManager& NewManager(zivedi::CNamedPipeManager& pipes) {
  auto* m = new CClientManager(pipes, &Lookup);
  g_kept.push_back(m);
  m->SetAddFiltersPauseForTesting(0);
  return *m;
}

zivedi::CNamedPipeManager& NewPipes(const std::u16string& service) {
  zivedi::CNamedPipeManager::Settings s;
  s.serverPipeName = service;
  s.busyWaitMs = 2000;
  s.reconnectPauseMs = 10;
  auto* pipes = new zivedi::CNamedPipeManager(s);
  g_kept.push_back(pipes);
  return *pipes;
}

// A sandbox, a stand-in service on a pipe name of its own, and a channel name for the manager.
struct OverPipes {
  zivedi::testing::SandboxRoot sandbox;
  const std::u16string service = pipe_test::UniquePipeName("service");
  const std::u16string channel = pipe_test::ChannelOf(pipe_test::UniquePipeName("channel"));
  pipe_test::FakeService fake{service};
};

TEST(ClientManager, RefusesFiltersWithoutWhatTheModeNeeds) {
  zivedi::testing::SandboxRoot sandbox;
  CClientManager& m = NewManager(NewPipes(pipe_test::UniquePipeName("unused")));
  const FiltersMap mime_only = {{u"mime", {u"a"}}};
  const FiltersMap no_mime = {{u"extblacklist", {u".exe"}}};
  struct Case {
    const char* name;
    std::int32_t mode;
    FiltersMap filters;
    std::list<std::u16string> fields;
    std::int32_t result;
    const char* message;  // null: none at level 2
  } cases[] = {
      {"no filters", 0, {}, kFields, -3, "filters is empty!"},
      {"no fields", 0, kDownloadFilters, {}, -4, "cbField is empty!"},
      {"no mime", 0, no_mime, kFields, -5, "mime == filters.end()"},
      {"download without extblacklist", 0, mime_only, kFields, -6, "extblacklist == filters.end()"},
      {"monitor without hostwhitelist", 1, kDownloadFilters, kFields, -6,
       "hostwhitelist == filters.end()"},
      {"unknown mode", 5, kDownloadFilters, kFields, -7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture capture(4);
    EXPECT_EQ(m.VEXMonitorSubscribe(u"channel", c.mode, true, kBrowsers, c.filters, c.fields,
                                    &Callback),
              c.result);
    const std::vector<std::string> errors = MessagesAt(capture, 2);
    if (c.message) {
      EXPECT_THAT(errors, ::testing::ElementsAre(c.message));
    } else {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    }
    // The update checks the same, against the mode of the (empty) subscription: download.
    if (c.mode == 0) {
      EXPECT_EQ(m.VEXMonitorUpdataSubscribe(kBrowsers, c.filters, c.fields), c.result);
    }
  }
}

// Before any subscription nothing can be serialised: an update returns 0 and sends nothing,
// sub-URL filters have no channel.
TEST(ClientManager, UpdateAndFiltersBeforeTheFirstSubscriptionSendNothing) {
  zivedi::testing::SandboxRoot sandbox;
  CClientManager& m = NewManager(NewPipes(pipe_test::UniquePipeName("unused")));
  TraceCapture capture(4);
  EXPECT_EQ(m.VEXMonitorUpdataSubscribe(kBrowsers, kDownloadFilters, kFields), 0);
  EXPECT_EQ(m.VEXMonitorAddFilters({{u"chrome", {u"/download?"}}}), -1);
  const std::vector<std::string> errors = MessagesAt(capture, 2);
  EXPECT_THAT(errors, Contains("m_strChannelId is empty!"));
  EXPECT_THAT(errors, Contains("strContext is empty!"));
  EXPECT_THAT(errors, Contains("m_strChannelId is empty"));
}

// One subscription over a real transport: what reaches the service, in order, and every
// notification's fate, with the callback on this thread.
TEST(ClientManager, SubscribesOnceAndCallsBackOnItsOwnThread) {
  OverPipes pipes;
  ASSERT_TRUE(pipes.fake.Listen());
  CClientManager& m = NewManager(NewPipes(pipes.service));
  const std::u16string& channel = pipes.channel;
  pipe_test::FakeService& fake = pipes.fake;
  ASSERT_TRUE(os::IsWindow(m.handle()));
  EXPECT_EQ(os::GetWindowThreadId(m.handle()), os::GetCurrentThreadId());

  ASSERT_EQ(m.VEXMonitorSubscribe(channel, 0, true, kBrowsers, kDownloadFilters, kFields, &Callback), 0);
  // A second subscription keeps the first: nothing is sent for it, so the next packet is the
  // sub-URL filter message.
  EXPECT_EQ(m.VEXMonitorSubscribe(channel, 0, false, {u"chrome"},
                                  {{u"mime", {u"x"}}, {u"extblacklist", {u"y"}}}, kFields, &Callback),
            0);
  {
    TraceCapture capture(4);
    EXPECT_EQ(m.VEXMonitorAddFilters({{u"unknown", {u"/x"}}}), -1);
    EXPECT_THAT(MessagesAt(capture, 2), Contains("bFilter is false!"));
  }
  EXPECT_EQ(m.VEXMonitorAddFilters({{u"chrome", {u"/download?"}}, {u"unknown", {u"/x"}}}), 0);
  EXPECT_EQ(m.VEXMonitorUpdataSubscribe({u"chrome"}, kDownloadFilters, {u"url"}), 0);
  ASSERT_TRUE(fake.WaitForPackets(4)) << "the service did not get four packets";
  const std::vector<pipe_test::Received> got = fake.packets();
  ASSERT_EQ(got.size(), 4u);
  const std::string session = "session: " + U8(channel) + "\r\n";
  EXPECT_EQ(got[0].type, 4);
  EXPECT_EQ(got[1].type, 1);
  EXPECT_EQ(Text(got[1]), session +
                              "mode: download\r\nenable: true\r\n"
                              "process: path=\\device\\harddiskvolume1\\chrome.exe; key={key-chrome}\r\n"
                              "filter: extblacklist=.exe; mime=application/zip\r\n"
                              "subscribe: url, processname\r\n\r\n");
  EXPECT_EQ(got[2].type, 3);
  EXPECT_EQ(Text(got[2]), session + "suburlfilter: {key-chrome}=/download?\r\n\r\n");
  EXPECT_EQ(got[3].type, 1);
  EXPECT_THAT(Text(got[3]), ::testing::EndsWith("subscribe: url\r\n\r\n"));

  // Notifications on one connection, so they arrive in order; only the last three are ours.
  TraceCapture capture(4);
  os::UniqueHandle client = pipe_test::OpenClient(u"\\\\.\\pipe\\" + channel);
  ASSERT_TRUE(client.valid());
  const std::string ours = "session: " + U8(channel) + "\r\n";
  for (const std::string& body : std::vector<std::string>{
           "no session line at all", "session: another-channel\r\nurl: x",
        ours + "url: http://example.com/\xE4\xB8\xAD.zip\r\n", ours + "bad \xFF utf-8",
        ours + std::string(1 << 20, 'x')}) {
    ASSERT_TRUE(pipe_test::WriteAll(client.get(), pipe_test::Packet(pipe_test::ToBytes(body))));
  }
  g_delivered.clear();
  ASSERT_TRUE(PumpUntil([] { return g_delivered.size() >= 3; })) << "no third callback within 20 s";
  ASSERT_EQ(g_delivered.size(), 3u);
  EXPECT_EQ(g_delivered[0].text, u"url: http://example.com/\u4E2D.zip\r\n");
  EXPECT_EQ(g_delivered[1].text, u"bad \uFFFD utf-8");
  EXPECT_EQ(g_delivered[2].text, std::u16string(1 << 20, u'x'));
  for (const Delivered& d : g_delivered) EXPECT_EQ(d.thread, os::GetCurrentThreadId());
  const std::vector<std::string> errors = MessagesAt(capture, 2);
  EXPECT_THAT(errors, Contains("SplitSessionIdAndInformationByRecvData failed!"));
  EXPECT_THAT(errors, Contains("strChannelId != m_strChannelId!"));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "NULL == data!"), 2);
  // Left open: closing it would wake the receiving thread, which traces, while the capture
  // goes away.
  (void)client.release();
}

// A burst beyond what the window's queue holds (10,000 posted messages) while the main thread
// is busy: the notifications wait for room instead of being dropped, and all arrive in order.
TEST(ClientManager, ABurstBeyondTheQueueLimitIsDeliveredWhole) {
  OverPipes pipes;
  ASSERT_TRUE(pipes.fake.Listen());
  CClientManager& m = NewManager(NewPipes(pipes.service));
  const std::u16string& channel = pipes.channel;
  pipe_test::FakeService& fake = pipes.fake;
  ASSERT_EQ(m.VEXMonitorSubscribe(channel, 0, true, kBrowsers, kDownloadFilters, kFields, &Callback), 0);
  ASSERT_TRUE(fake.WaitForPackets(2)) << "the service did not get the notice and subscription";

  TraceCapture capture(3);
  os::UniqueHandle client = pipe_test::OpenClient(u"\\\\.\\pipe\\" + channel);
  ASSERT_TRUE(client.valid());
  constexpr std::size_t kCount = os::kPostedMessageLimit + 50;
  const std::string ours = "session: " + U8(channel) + "\r\n";
  pipe_test::Bytes burst;
  for (std::size_t i = 0; i < kCount; ++i) {
    const pipe_test::Bytes p = pipe_test::Packet(pipe_test::ToBytes(ours + std::to_string(i)));
    burst.insert(burst.end(), p.begin(), p.end());
  }
  ASSERT_TRUE(pipe_test::WriteAll(client.get(), burst));
#ifndef _WIN32  // Wine keeps no limit of posted messages
  ASSERT_TRUE(pipe_test::WaitUntil([&] {
    const std::vector<std::string> m3 = MessagesAt(capture, 3);
    return std::find(m3.begin(), m3.end(), "errorid=1816") != m3.end();
  })) << "the window's queue never became full";
#endif
  g_delivered.clear();
  ASSERT_TRUE(PumpUntil([&] { return g_delivered.size() >= kCount; }))
      << g_delivered.size() << " of " << kCount << " callbacks within 20 s";
  ASSERT_EQ(g_delivered.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(U8(g_delivered[i].text), std::to_string(i)) << "callback " << i;
  }
  (void)client.release();  // as above: the receiving thread would trace into the capture
}

}  // namespace

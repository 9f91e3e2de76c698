// Statistics sent to zivedi-server, which stat_sender_e2e.sh starts: ZIVEDI_STAT_HOST is its
// address, ZIVEDI_TEST_SERVER_LOG the file it prints one line per request to. A flood against
// a stalled server plays that server itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

#include "ZIVEDICommon/stat_sender.h"
#include "ZIVEDIDownload/launch_stats.h"
#include "os/thread.h"
#include "start_gate.h"
#include "support/text.h"
#include "trace_text.h"

namespace zivedi {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The request lines of the server's log (an empty value shows as "") that contain `marker`, from `port`, with the time
// and port cut off: "GET / 200 0 key=value ...". Waits (at most 20 s) until there are `count`.
std::vector<std::string> Arrived(int port, const std::string& marker, std::size_t count) {
  const std::string log = Env("ZIVEDI_TEST_SERVER_LOG");
  const std::string port_text = " " + std::to_string(port) + " ";
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    lines.clear();
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(port_text);
      if (at == std::string::npos || at > 12 || line.find(marker) == std::string::npos) continue;
      lines.push_back(line.substr(at + port_text.size()));
    }
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    os::Sleep(20);
  }
}

std::u16string PeerId() {
  std::u16string id;
  GetPeerIdString(id);
  return id;
}

class StatSending : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("ZIVEDI_STAT_HOST").empty() || Env("ZIVEDI_TEST_SERVER_LOG").empty())
      GTEST_SKIP() << "needs zivedi-server: run through stat_sender_e2e.sh";
  }
  std::u16string Url(const std::string& value) {
    std::u16string url;
    return BuildStatUrl(url, u"9", u"&value1=%s", Utf8StringToWstring(value));
  }
};

TEST_F(StatSending, LaunchStatisticsArriveWithTheirValuesDecoded) {
  const std::u16string process = u"e2e launch br\u00F6wser \u4E2D 50%.exe";
  const std::string shown = "\"e2e launch br\xC3\xB6wser \xE4\xB8\xAD 50%.exe\"";
  const std::string peer_id = WstringToUtf8String(PeerId());
  ASSERT_EQ(peer_id.size(), 16u);
  ::zivedi::testing::TraceCapture capture;
  EXPECT_EQ(SendCallKorvelStat(false, -7, process), 1);
  EXPECT_EQ(SendDwnloadStat(process), 1);

  const std::vector<std::string> main = Arrived(8099, "e2e launch", 1);
  ASSERT_EQ(main.size(), 1u) << "the event 3 request did not reach the server";
  EXPECT_EQ(main[0], "GET / 200 0 vexbtid=1 aid=1022 id=3 peerid=" + peer_id +
                         " userid=\"\" referfrom=0000 OS=win OSversion=" +
                         WstringToUtf8String(GetOsVersionString()) +
                         " productname=vexwfp productversion=\"\" value1=0 value2=-7 value3=" + shown);
  const std::vector<std::string> ping = Arrived(8080, "e2e launch", 1);
  ASSERT_EQ(ping.size(), 1u) << "the launch ping did not reach the server";
  EXPECT_EQ(ping[0], "GET / 200 0 aid=1021 id=914 val1=" + peer_id + " val2=" + shown);

  std::vector<std::string> traced;
  for (const auto& l : ::zivedi::testing::TracedLines(capture)) {
    if (l.unit == ".\\KorvelTool") traced.push_back(l.operation + " " + l.message);
  }
  EXPECT_EQ(traced, (std::vector<std::string>{
                        "SendCallKorvelStat Enter!", "SendCallKorvelStat Leave!",
                        "SendDwnloadStat Enter!", "SendDwnloadStat Leave!"}));
}

TEST_F(StatSending, BurstArrivesInOrderFromOneWorker) {
  const std::uint32_t before = StatWorkersRunning();
  StatSender sender;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sender.PostStatUrl(Url("burst-" + std::to_string(i))), 1);
  EXPECT_EQ(StatWorkersRunning(), before + 1);
  const std::vector<std::string> lines = Arrived(8099, "value1=burst-", 10);
  ASSERT_EQ(lines.size(), 10u) << "not all ten URLs reached the server";
  for (int i = 0; i < 10; ++i) {
    const std::string value = "value1=burst-" + std::to_string(i);
    EXPECT_EQ(lines[i].substr(lines[i].size() - value.size()), value) << "arrival " << i;
  }
}

// Four threads post first at once, to a new sender each round; every round starts one worker,
// and the destructor lets it send everything queued before it ends.
TEST_F(StatSending, FirstPostsFromFourThreadsStartOneWorker) {
  constexpr int kRounds = 20;
  const std::uint32_t before = StatWorkersRunning();
  for (int round = 0; round < kRounds; ++round) {
    {
      StatSender sender;
      zivedi::testing::StartGate start(4);
      std::vector<std::thread> posters;
      for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
          const std::u16string url =
              Url("race-" + std::to_string(round) + "-" + std::to_string(t));
          EXPECT_TRUE(start.ArriveAndWait()) << "the four posters did not all start";
          sender.PostStatUrl(url);
        });
      }
      for (std::thread& p : posters) p.join();
      EXPECT_EQ(StatWorkersRunning(), before + 1) << "round " << round;
    }
    EXPECT_EQ(StatWorkersRunning(), before) << "the worker of round " << round << " still runs";
  }
  EXPECT_EQ(Arrived(8099, "value1=race-", 4 * kRounds).size(), 4u * kRounds)
      << "URLs queued before the destructor were not all sent";
}

#ifdef _WIN32
void SetStatHost(const std::string& host) {
  const std::u16string wide = Utf8StringToWstring(host);
  ::SetEnvironmentVariableW(L"ZIVEDI_STAT_HOST", reinterpret_cast<LPCWSTR>(wide.c_str()));
}
// Under Wine the working set is the Linux process's resident memory.
std::size_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  return ::GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c) ? c.WorkingSetSize : 0;
}
#else
void SetStatHost(const std::string& host) { ::setenv("ZIVEDI_STAT_HOST", host.c_str(), 1); }
std::size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
#endif

// Answers every request on `listeners` with 200 and keeps "PORT TARGET" of each, until
// `count` arrived or nothing came for 30 s.
std::vector<std::string> Serve(const std::vector<testing::Socket>& listeners,
                               const std::vector<int>& ports, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    fd_set set;
    FD_ZERO(&set);
    testing::Socket top = 0;
    for (testing::Socket l : listeners) {
      FD_SET(l, &set);
      top = std::max(top, l);
    }
    timeval tv{30, 0};
    if (::select(static_cast<int>(top) + 1, &set, nullptr, nullptr, &tv) <= 0) break;
    for (std::size_t k = 0; k < listeners.size(); ++k) {
      if (!FD_ISSET(listeners[k], &set)) continue;
      const testing::Socket c = ::accept(listeners[k], nullptr, nullptr);
      if (c == testing::kNoSocket) continue;
      const std::string head = testing::ReadRequestHead(c);
      static const char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, kReply, sizeof kReply - 1, 0);
      testing::CloseSocket(c);
      const std::size_t sp = head.find(' ');
      got.push_back(std::to_string(ports[k]) + " " +
                    head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
    }
  }
  return got;
}

// The server stalls with one request of the worker's taken and not answered, while 20,000
// notifications with 20,000-character browser names come: the queue takes what its bound
// allows, in order, drops the rest, and memory stays within the bound. Once the server
// answers again, everything queued arrives, with the names cut at 255 characters, the drops
// are traced once, and new requests flow.
TEST(StatFlood, AStalledServerDropsWhatTheQueueCannotHold) {
  testing::StartSockets();
  const std::vector<int> ports = {8099, 8080};
  std::vector<testing::Socket> listeners;
  const std::string address = testing::ListenOnFreeAddress(ports, &listeners);
  ASSERT_FALSE(address.empty()) << "no loopback address to listen on";
  const std::string saved_host = Env("ZIVEDI_STAT_HOST");
  SetStatHost(address);
  ::zivedi::testing::TraceCapture capture(kTraceError);

  std::u16string stall;
  BuildStatUrl(stall, u"9", u"&value1=%s", u"stall");
  ASSERT_EQ(GetStatSender()->PostStatUrl(stall), 1);
  ASSERT_TRUE(testing::Readable(listeners[0], 20)) << "the first request did not come";
  const std::size_t resident_before = ResidentBytes();
  ASSERT_GT(resident_before, 0u);

  // One name, numbered in place: the test itself allocates nothing per notification.
  constexpr int kNotifications = 20000;
  std::u16string name = u"flood-00000-" + std::u16string(20000 - 12, u'n');
  int posted = 0;
  for (int i = 0; i < kNotifications; ++i) {
    for (int d = 10, v = i; d >= 6; --d, v /= 10) name[d] = static_cast<char16_t>(u'0' + v % 10);
    posted += SendCallKorvelStat(false, 5, name);
    posted += SendDwnloadStat(name);
  }
  // Without the bound the queue grew by hundreds of megabytes; with it, by its own size at
  // most, and the allocator's pages. AddressSanitizer keeps freed memory for a while and
  // ThreadSanitizer shadows what is written, so their builds cannot tell.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::size_t grown = ResidentBytes() - resident_before;
  EXPECT_LT(grown, StatSender::kMaxQueuedBytes + (2u << 20)) << grown << " bytes";
#endif
  // The worker holds the stalled request, so the queue fills from the first posts on.
  EXPECT_EQ(posted, static_cast<int>(StatSender::kMaxQueuedUrls));

  const std::vector<std::string> got = Serve(listeners, ports, 1 + StatSender::kMaxQueuedUrls);
  ASSERT_EQ(got.size(), 1 + StatSender::kMaxQueuedUrls);
  EXPECT_NE(got[0].find("value1=stall"), std::string::npos) << got[0];
  for (std::size_t k = 1; k < got.size(); ++k) {
    const int n = static_cast<int>((k - 1) / 2);
    char number[8];
    std::snprintf(number, sizeof number, "%05d", n);
    const std::string name = std::string("flood-") + number + "-";
    const std::string value =
        k % 2 ? "&value3=" + name : "&val2=" + name + std::string(255 - name.size(), 'n');
    const std::string at = k % 2 ? "8099 " : "8080 ";
    ASSERT_EQ(got[k].rfind(at, 0), 0u) << k << ": " << got[k];
    const std::size_t v = got[k].find(value);
    ASSERT_NE(v, std::string::npos) << k << ": " << got[k].substr(0, 200);
    // The ping's value ends the URL; event 3's tail as a whole is 255 characters.
    if (k % 2 == 0) {
      EXPECT_EQ(got[k].size(), v + value.size()) << k;
    }
  }

  // Every drop, in one record once the queue is empty.
  const std::string dropped = "statistics queue full: " +
                              std::to_string(2 * kNotifications - StatSender::kMaxQueuedUrls) +
                              " URLs dropped";
  std::vector<std::string> failures;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       failures.empty() && std::chrono::steady_clock::now() < deadline; os::Sleep(20)) {
    failures = ::zivedi::testing::MessagesAt(capture, kTraceError);
  }
  EXPECT_EQ(failures, std::vector<std::string>{dropped});

  EXPECT_EQ(SendDwnloadStat(u"after.exe"), 1);
  const std::vector<std::string> after = Serve(listeners, ports, 1);
  ASSERT_EQ(after.size(), 1u) << "no request after the server recovered";
  EXPECT_NE(after[0].find("&val2=after.exe"), std::string::npos) << after[0];
  EXPECT_EQ(::zivedi::testing::MessagesAt(capture, kTraceError).size(), 1u);

  SetStatHost(saved_host);
  for (testing::Socket l : listeners) testing::CloseSocket(l);
}

}  // namespace
}  // namespace zivedi

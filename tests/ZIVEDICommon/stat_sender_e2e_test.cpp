// Statistics sent to zivedi-server, which stat_sender_e2e.sh starts: ZIVEDI_STAT_HOST is its
// address, ZIVEDI_TEST_SERVER_LOG the file it prints one line per request to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZIVEDICommon/stat_sender.h"
#include "korvel_tool.h"
#include "start_gate.h"
#include "os/thread.h"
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

}  // namespace
}  // namespace zivedi

// DownLoadFile against zivedi-server, which http_download_e2e.sh starts: ZIVEDI_TEST_SERVER
// is its address, ZIVEDI_TEST_SERVER_ROOT the folder it serves as /config/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ZIVEDICommon/httpdownload.h"
#include "ZIVEDICommon/nets.h"
#include "os/socket.h"
#include "support/text.h"
#include "temp_dir.h"
#include "trace_text.h"

namespace zivedi {
namespace {

using testing::MessagesAt;
using testing::TempDir;
using testing::TraceCapture;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// What a leaked socket would change: the descriptors the process holds (posix; Wine's handle
// count is always 0) and the number the next socket gets (the lowest free one, on both).
struct Handles {
  long descriptors = 0;
  os::Socket next_socket = os::kInvalidSocket;
  bool operator==(const Handles&) const = default;
};
Handles OpenHandles() {
  Handles h;
#ifndef _WIN32
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++h.descriptors;
#endif
  os::UniqueSocket probe(os::CreateTcpSocket());
  h.next_socket = probe.get();
  return h;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = Env("ZIVEDI_TEST_SERVER");
    root_ = Env("ZIVEDI_TEST_SERVER_ROOT");
    if (address_.empty() || root_.empty())
      GTEST_SKIP() << "needs zivedi-server: run through http_download_e2e.sh";
    target_ = dir_.path() / "doc.xml";
  }

  // Serves `bytes` as /config/NAME.
  void Serve(const std::string& name, const std::string& bytes) {
    WriteAll(std::filesystem::path(root_) / name, bytes);
  }
  std::u16string Url(const std::string& rest, const std::string& scheme = "http://") {
    return Utf8StringToWstring(scheme + address_ + "/" + rest);
  }
  int Get(const std::u16string& url) { return DownLoadFile(url.c_str(), target_.u16string().c_str()); }

  std::string address_, root_;
  TempDir dir_;
  std::filesystem::path target_;
};

TEST_F(Download, StoresTheBodyCreatingMissingFolders) {
  const std::string doc = "<browserconfig/>\n" + Pattern(3000, 1);
  Serve("a.xml", doc);
  target_ = dir_.path() / "x" / "y" / "z" / "a.xml";
  TraceCapture capture;
  ASSERT_EQ(Get(Url("config/a.xml")), 1) << ::testing::PrintToString(MessagesAt(capture, 2));
  EXPECT_EQ(ReadAll(target_), doc);
  EXPECT_TRUE(MessagesAt(capture, 2).empty());
}

TEST_F(Download, AcceptedVariantsReplaceTheOldFileWhole) {
  const std::string doc = Pattern(2500, 2);
  Serve("b.xml", doc);
  struct Case {
    const char* scheme;
    const char* query;
  };
  const Case cases[] = {
      {"http://", ""},
      {"abcdefg", ""},  // any seven characters are the scheme
      {"http://", "?length-header=cOnTeNt-LeNgTh:%20%20%20%20%20"},
      {"http://", "?header=X-Original-Content-Length:%201"},
      {"http://", "?split=7&split-delay=1"},  // header and body over many reads
      {"http://", "?status=HTTP/1.0%20203%20Non-Authoritative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + c.query);
    WriteAll(target_, std::string(9000, 'o'));
    TraceCapture capture;
    EXPECT_EQ(Get(Url(std::string("config/b.xml") + c.query, c.scheme)), 1)
        << ::testing::PrintToString(MessagesAt(capture, 2));
    EXPECT_EQ(ReadAll(target_), doc);
  }
}

TEST_F(Download, RefusedResponsesLeaveTheFileUntouched) {
  Serve("c.xml", Pattern(700, 3));
  Serve("garbage.bin", Pattern(5000, 4));
  struct Case {
    std::string url;
    std::vector<std::string> failure;  // one of these among the level-2 messages
  };
  const std::vector<Case> cases = {
      {"config/c.xml?status=HTTP/1.1%20302%20Found", {"strUniHeader not 2xx: HTTP/1.1 302 Found"}},
      {"config/missing.xml", {"strUniHeader not 2xx: HTTP/1.1 404 Not Found"}},
      {"config/c.xml?status=HTTP/1.1%20500%20Internal%20Server%20Error", {"strUniHeader not 2xx: HTTP/1.1 500 Internal Server Error"}},
      {"config/c.xml?no-length", {"NULL == temp"}},
      {"config/c.xml?chunked", {"NULL == temp"}},
      {"config/c.xml?no-length&header=X-Original-Content-Length:%20700", {"NULL == temp"}},
      {"config/c.xml?length=0", {"contentlen <= 0 || contentlen > (1<<23)"}},
      {"config/c.xml?duplicate-length=699", {"Content-Length twice: 700 and 699"}},
      {"config/c.xml?short=3", {"only 697 of 700 body bytes arrived"}},
      {"config/c.xml?length=701", {"only 700 of 701 body bytes arrived"}},
      {"config/c.xml?pad=1100", {"no blank line in the first 1023 bytes of the response"}},
      {"config/c.xml?split=5&pad=1100", {"0 == left"}},
      {"config/c.xml?close", {"std::wstring::npos == iBr"}},
      {"config/c.xml?reset", {"recv failed: 10054", "0 == ret"}},
      {"config/c.xml?raw=garbage.bin", {"fetchcontent < 0"}},
  };
  const std::string old = "<old good document/>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WriteAll(target_, old);
    TraceCapture capture;
    EXPECT_EQ(Get(Url(c.url)), 0);
    const auto failures = MessagesAt(capture, 2);
    // Wine reports a reset while reading as the peer's close.
    EXPECT_NE(std::find_first_of(failures.begin(), failures.end(), c.failure.begin(),
                                 c.failure.end()),
              failures.end())
        << ::testing::PrintToString(failures);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), "sendandfetchcontent < 0");
    EXPECT_EQ(ReadAll(target_), old);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Download, EightMiBIsTheCeiling) {
  const std::string big = Pattern(8388608, 5);
  Serve("big.xml", big);
  Serve("bigger.xml", big + "x");
  ASSERT_EQ(Get(Url("config/big.xml")), 1);
  EXPECT_TRUE(ReadAll(target_) == big);
  TraceCapture capture;
  EXPECT_EQ(Get(Url("config/bigger.xml")), 0);
  const auto failures = MessagesAt(capture, 2);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.front(), "contentlen <= 0 || contentlen > (1<<23)");
  EXPECT_TRUE(ReadAll(target_) == big);
}

TEST_F(Download, HostsThatCannotBeReached) {
  WriteAll(target_, "old");
  // The root path: the server has no document there (the script checks its request line).
  {
    TraceCapture capture;
    EXPECT_EQ(Get(Url("")), 0);
    const auto failures = MessagesAt(capture, 2);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.front(), "strUniHeader not 2xx: HTTP/1.1 404 Not Found");
  }
  // A port is part of the host name, which then does not resolve.
  {
    TraceCapture capture;
    EXPECT_EQ(Get(Utf8StringToWstring("http://" + address_ + ":80/config/c.xml")), 0);
    const auto failures = MessagesAt(capture, 2);
    ASSERT_EQ(failures.size(), 3u) << ::testing::PrintToString(failures);
    EXPECT_EQ(failures[0].rfind("getaddrinfo error:", 0), 0u) << failures[0];
    EXPECT_EQ(failures[1], "translate fail");
    EXPECT_EQ(failures[2], "-1 == sock");
  }
  EXPECT_EQ(ReadAll(target_), "old");
}

TEST_F(Download, EveryDownloadClosesItsSocket) {
  Serve("d.xml", Pattern(100, 6));
  ASSERT_EQ(Get(Url("config/d.xml")), 1);  // the process-wide pieces exist from here on
  const Handles before = OpenHandles();
  ASSERT_NE(before.next_socket, os::kInvalidSocket);
  const char* const queries[] = {"", "?short=1", "?status=HTTP/1.1%20404%20No", "?reset",
                                 "?close", "?no-length"};
  int good = 0;
  for (int i = 0; i < 300; ++i) good += Get(Url(std::string("config/d.xml") + queries[i % 6]));
  EXPECT_EQ(good, 50);
  const Handles after = OpenHandles();
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.next_socket, before.next_socket);
}

TEST_F(Download, AStallPastTheTimeOutEndsTheDownload) {
  WriteAll(target_, "old");
  TraceCapture capture;
  EXPECT_EQ(Get(Url("config/d.xml?stall=11000")), 0);
  const auto failures = MessagesAt(capture, 2);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.front(), "recv failed: 10060");
  EXPECT_EQ(ReadAll(target_), "old");
}

// Shortened limits for one test; the product's come back at its end.
struct ShortLimits {
  ShortLimits(std::uint32_t connect_ms, std::uint32_t download_ms) {
    SetHttpLimitsForTesting(connect_ms, download_ms);
  }
  ~ShortLimits() { SetHttpLimitsForTesting(0, 0); }
};

// Bytes that come, but too slowly, and a connection never accepted: the download ends by its
// deadline or its connect time-out, with the time-out's error, and the file stays as it was.
TEST_F(Download, SlowPeersEndByTheDeadline) {
  Serve("slow.xml", Pattern(3000, 7));
  const std::string never = Env("ZIVEDI_TEST_NEVER_ACCEPT");
  ASSERT_FALSE(never.empty()) << "ZIVEDI_TEST_NEVER_ACCEPT: a server that accepts nothing";
  struct Case {
    const char* what;
    std::uint32_t connect_ms, download_ms;
    std::u16string url;
    std::vector<std::string> failures;  // the level-2 messages, in order
  };
  const Case cases[] = {
      {"trickled header", 0, 1000, Url("config/slow.xml?split=1&split-delay=100"),
       {"recv failed: 10060", "std::wstring::npos == iBr", "fetchcontent < 0",
        "sendandfetchcontent < 0"}},
      {"trickled body", 0, 1000, Url("config/slow.xml?split=200&split-delay=250"),
       {"recv failed: 10060", "fetchcontent < 0", "sendandfetchcontent < 0"}},
      {"never accepted", 500, 0, Utf8StringToWstring("http://" + never + "/config/slow.xml"),
       {"connect failed: 10060", "-1 == sock"}},
      {"never accepted, deadline first", 5000, 700,
       Utf8StringToWstring("http://" + never + "/config/slow.xml"),
       {"connect failed: 10060", "-1 == sock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShortLimits limits(c.connect_ms, c.download_ms);
    WriteAll(target_, "old");
    TraceCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(c.url), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(MessagesAt(capture, 2), c.failures);
    // The first limit to run out ends it; the rest is room for a loaded machine.
    const std::uint32_t limit = std::min(c.connect_ms ? c.connect_ms : kHttpConnectTimeoutMs,
                                         c.download_ms ? c.download_ms : kHttpDownloadDeadlineMs);
    EXPECT_LT(took, std::chrono::milliseconds(limit) + std::chrono::seconds(3));
    EXPECT_EQ(ReadAll(target_), "old");
  }
}

}  // namespace
}  // namespace zivedi

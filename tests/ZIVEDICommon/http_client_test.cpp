// The HTTP client's reading of responses, over byte sources that split them exactly where a
// case says, and the folder helpers of the download.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ZIVEDICommon/fileproc.h"
#include "ZIVEDICommon/httpdownload.h"
#include "ZIVEDICommon/nets.h"
#include "ZIVEDICommon/server_hosts.h"
#include "os/error.h"
#include "os/socket.h"
#include "temp_dir.h"
#include "trace_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zivedi {
namespace {

using testing::MessagesAt;
using testing::TempDir;
using testing::TraceCapture;

// Hands out one chunk per Receive (the part that fits, the rest next time); then 0, or an
// error when `error` is set.
class ChunkSource : public ResponseSource {
 public:
  ChunkSource(std::vector<std::string> chunks, os::ErrorCode error = 0)
      : chunks_(std::move(chunks)), error_(error) {}
  int Receive(char* buffer, int length) override {
    ++calls;
    if (next_ == chunks_.size()) {
      if (error_) {
        os::SetLastError(error_);
        return os::kSocketError;
      }
      return 0;
    }
    std::string& c = chunks_[next_];
    const std::size_t n = std::min(c.size(), static_cast<std::size_t>(length));
    std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    c.erase(0, n);
    if (c.empty()) ++next_;
    return static_cast<int>(n);
  }
  int calls = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  os::ErrorCode error_;
};

std::vector<std::string> Bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

struct FetchCase {
  const char* name;
  std::vector<std::string> chunks;
  os::ErrorCode error_at_end;
  const char* body;                    // null: the fetch fails
  std::vector<std::string> failures;   // the level-2 messages, in order
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";

TEST(HttpFetch, ResponsesGiveTheBodyOrFailNamingTheStep) {
  const std::string pad(1100, 'p');
  const std::vector<FetchCase> cases = {
      {"plain", {kOk + "Content-Length: 5\r\n\r\nhello"}, 0, "hello", {}},
      {"byte by byte", Bytewise(kOk + "Server: x\r\nContent-Length: 5\r\n\r\nhello"), 0, "hello", {}},
      {"body in later reads", {kOk + "Content-Length: 10\r\n\r\nhe", "llo", "world"}, 0,
       "helloworld", {}},
      {"name in any case, spaces after the colon",
       {kOk + "cOnTeNt-LeNgTh:      3\r\n\r\nabc"}, 0, "abc", {}},
      {"HTTP/1.0 and 204", {"HTTP/1.0 204 No Content\r\nContent-Length: 1\r\n\r\nz"}, 0, "z", {}},
      {"other headers that end in the name do not count",
       {kOk + "X-Original-Content-Length: 2\r\nContent-Length: 4\r\n\r\nabcd"}, 0, "abcd", {}},
      {"the same length twice", {kOk + "Content-Length: 2\r\ncontent-length: 02\r\n\r\nab"}, 0,
       "ab", {}},
      {"bytes beyond the length are dropped", {kOk + "Content-Length: 3\r\n\r\nhello"}, 0, "hel",
       {}},
      {"a length only in another header",
       {kOk + "X-Original-Content-Length: 5\r\n\r\nhello"}, 0, nullptr, {"NULL == temp"}},
      {"a length only in the body", {kOk + "Server: x\r\n\r\nContent-Length: 5\r\n"}, 0, nullptr,
       {"NULL == temp"}},
      {"chunked", {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 0,
       nullptr, {"NULL == temp"}},
      {"two lengths", {kOk + "Content-Length: 5\r\nContent-Length: 4\r\n\r\nhello"}, 0, nullptr,
       {"Content-Length twice: 5 and 4"}},
      {"zero", {kOk + "Content-Length: 0\r\n\r\n"}, 0, nullptr,
       {"contentlen <= 0 || contentlen > (1<<23)"}},
      {"negative", {kOk + "Content-Length: -5\r\n\r\nhello"}, 0, nullptr,
       {"contentlen <= 0 || contentlen > (1<<23)"}},
      {"no digits", {kOk + "Content-Length: many\r\n\r\nhello"}, 0, nullptr,
       {"contentlen <= 0 || contentlen > (1<<23)"}},
      {"one above 8 MiB", {kOk + "Content-Length: 8388609\r\n\r\n"}, 0, nullptr,
       {"contentlen <= 0 || contentlen > (1<<23)"}},
      {"a length that overflows", {kOk + "Content-Length: 184467440737095516170\r\n\r\n"}, 0,
       nullptr, {"contentlen <= 0 || contentlen > (1<<23)"}},
      {"302", {"HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nab"}, 0, nullptr,
       {"strUniHeader not 2xx: HTTP/1.1 302 Found"}},
      {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nab"}, 0, nullptr,
       {"strUniHeader not 2xx: HTTP/1.1 404 Not Found"}},
      {"500", {"HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nab"}, 0, nullptr,
       {"strUniHeader not 2xx: HTTP/1.1 500 Oops"}},
      {"a four-digit code", {"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nab"}, 0, nullptr,
       {"strUniHeader not 2xx: HTTP/1.1 2000 OK"}},
      {"no HTTP at all", {"200 OK\r\nContent-Length: 2\r\n\r\nab"}, 0, nullptr,
       {"strUniHeader not 2xx: 200 OK"}},
      {"no line break", {"HTTP/1.1 200 OK"}, 0, nullptr,
       {"0 == ret", "std::wstring::npos == iBr"}},
      {"closed before the blank line", {kOk + "Content-Length: 2\r\n"}, 0, nullptr,
       {"0 == ret", "no blank line in the first 36 bytes of the response"}},
      {"a header of more than 1023 bytes", {kOk + "X-Pad: " + pad + "\r\n\r\n"}, 0, nullptr,
       {"0 == left", "no blank line in the first 1023 bytes of the response"}},
      {"a short body", {kOk + "Content-Length: 5\r\n\r\nhel"}, 0, nullptr,
       {"0 == ret", "only 3 of 5 body bytes arrived"}},
      {"reset in the body", {kOk + "Content-Length: 5\r\n\r\nhel"}, os::kWsaeConnReset, nullptr,
       {"recv failed: 10054"}},
      {"time-out in the header", {kOk}, os::kWsaeTimedOut, nullptr,
       {"recv failed: 10060", "no blank line in the first 17 bytes of the response"}},
  };
  int checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture capture;
    ChunkSource source(c.chunks, c.error_at_end);
    std::unique_ptr<char[]> body;
    int length = -1;
    const int rc = CNet::fetchcontent(source, &body, &length);
    if (c.body) {
      ASSERT_EQ(rc, 0);
      ASSERT_TRUE(body);
      EXPECT_EQ(std::string(body.get(), static_cast<std::size_t>(length)), c.body);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_FALSE(body);
      EXPECT_EQ(length, 0);
    }
    EXPECT_EQ(MessagesAt(capture, kTraceError), c.failures);
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(cases.size()));
}

TEST(HttpFetch, ABodyThatCameWithTheHeaderNeedsNoFurtherReceive) {
  ChunkSource source({kOk + "Content-Length: 5\r\n\r\nhello"});
  std::unique_ptr<char[]> body;
  int length = 0;
  ASSERT_EQ(CNet::fetchcontent(source, &body, &length), 0);
  EXPECT_EQ(source.calls, 1);
}

TEST(HttpFetch, AnInvalidSocketFailsEveryStep) {
  TraceCapture capture;
  CNet& net = CNet::GetInstance();
  std::unique_ptr<char[]> body;
  int length = 0;
  EXPECT_EQ(net.sendandfetchcontent(os::kInvalidSocket, "GET", 3, &body, &length), -1);
  EXPECT_EQ(net.fetchcontent(os::kInvalidSocket, &body, &length), -1);
  EXPECT_EQ(net.senddata(os::kInvalidSocket, "GET", 3), -1);
  EXPECT_EQ(net.senddata(os::kInvalidSocket, "GET", 0), 0);
  EXPECT_EQ(MessagesAt(capture, kTraceError),
            std::vector<std::string>(3, "INVALID_SOCKET == sock"));
}

TEST(HttpDownload, UrlsWithoutAPathFailBeforeConnecting) {
  TempDir dir;
  const std::u16string file = dir.U16("a.xml");
  for (const char16_t* url : {u"", u"http://", u"  http:/ ", u"http://example.invalid",
                              u"abcdefg"}) {
    TraceCapture capture;
    EXPECT_EQ(DownLoadFile(url, file.c_str()), 0);
    EXPECT_EQ(MessagesAt(capture, kTraceError), std::vector<std::string>{"NULL == pos"});
  }
  TraceCapture capture;
  EXPECT_EQ(DownLoadFile(nullptr, file.c_str()), 0);
  EXPECT_EQ(DownLoadFile(u"http://a/b", nullptr), 0);
  EXPECT_EQ(MessagesAt(capture, kTraceError),
            std::vector<std::string>(2, "NULL == lpszUrl || NULL == lpszFilePath"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.xml"));
}

TEST(HttpDownload, ARequestThatDoesNotFitIsNotSent) {
  TempDir dir;
  TraceCapture capture;
  const std::u16string url = u"http://127.0.0.1/" + std::u16string(1000, u'a');
  EXPECT_EQ(DownLoadFile(url.c_str(), dir.U16("a.xml").c_str()), 0);
  EXPECT_EQ(MessagesAt(capture, kTraceError),
            std::vector<std::string>{"request longer than 1023 bytes"});
}

TEST(FileProc, PathDirAndParentDir) {
  struct Case {
    const char16_t* in;
    const char16_t* dir;
    const char16_t* parent;
  };
  const Case cases[] = {
      {u"C:\\a\\b.xml", u"C:\\a\\", u"C:\\a\\"},
      {u"/a/b/c", u"/a/b/", u"/a/b/"},
      {u"/a/b/", u"/a/b/", u"/a/"},
      {u"C:\\a/b\\c", u"C:\\a/b\\", u"C:\\a/b\\"},
      {u"a/b\\", u"a/b\\", u"a/"},
      {u"/", u"/", u""},
      {u"name", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WstringToUtf8String(c.in));
    os::SetLastError(0);
    EXPECT_EQ(GetPathDir(c.in), c.dir);
    if (!*c.dir) {
      EXPECT_EQ(os::GetLastError(), kErrorNoPathSeparator);
    }
    os::SetLastError(0);
    EXPECT_EQ(GetParentDir(c.in), c.parent);
    if (!*c.parent) {
      EXPECT_EQ(os::GetLastError(), kErrorNoPathSeparator);
    }
  }
  EXPECT_EQ(GetPathDir(nullptr), u"");
  EXPECT_EQ(GetPathDir(u""), u"");
  EXPECT_EQ(GetParentDir(nullptr), u"");
  os::SetLastError(0);
  EXPECT_FALSE(IsDirExists(u""));
  EXPECT_EQ(os::GetLastError(), kErrorNoPathSeparator);
}

TEST(FileProc, CreateDirTreeMakesEveryMissingLevel) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::string relative;
    bool result;
  };
  const Case cases[] = {
      {"a/b/c/", true},   {"a/b/c", true},   {"a/x\\y/z", true},
      {"file/sub", false}, {"file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    std::u16string path = dir.U16() + u"/" + Utf8StringToWstring(c.relative);
    EXPECT_EQ(CreateDirTree(path.c_str()), c.result);
    std::string native = c.relative;
#ifdef _WIN32
    for (char& ch : native) ch = ch == '/' ? '\\' : ch;
#else
    for (char& ch : native) ch = ch == '\\' ? '/' : ch;
#endif
    EXPECT_EQ(std::filesystem::is_directory(dir.path() / native), c.result);
  }
  EXPECT_FALSE(CreateDirTree(u""));
  EXPECT_FALSE(CreateDirTree(nullptr));
  EXPECT_FALSE(CreateDirTree(u"relative/dir"));
}

TEST(FileProc, WriteToFileReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir.path() / "doc.xml";
  std::ofstream(target) << std::string(4096, 'o');
  const std::u16string path = target.u16string();
  ASSERT_EQ(WriteToFile(path.c_str(), "new", 3), 0);
  {
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  }
  ASSERT_EQ(WriteToFile(path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "doc.xml");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// The URL goes out in the calling thread's ANSI code page (posix: UTF-8).
TEST(Nets, TheUrlIsConvertedInTheThreadsCodePage) {
#ifdef _WIN32
  const LCID before = ::GetThreadLocale();
  ASSERT_TRUE(::SetThreadLocale(MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT)));
  const UINT thread_cp = [] {
    char cp[8] = {};
    ::GetLocaleInfoA(::GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, cp, sizeof cp);
    return static_cast<UINT>(std::atoi(cp));
  }();
  const std::string converted = WstringToAnsi(u"http://h/\u0416");
  const std::u16string back = AnsiToWstring("\xC6");
  ::SetThreadLocale(before);
  if (thread_cp != 1251 || ::GetACP() == 1251) GTEST_SKIP() << "no code page of its own per thread";
  EXPECT_EQ(converted, "http://h/\xC6");
  EXPECT_EQ(back, u"\u0416");
#else
  EXPECT_EQ(WstringToAnsi(u"http://h/\u0416"), "http://h/\xD0\x96");
  EXPECT_EQ(AnsiToWstring("\xD0\x96"), u"\u0416");
#endif
}

TEST(FileProc, TheTemporaryFileIsBesideTheTargetAndNeverLonger) {
  // The longest path the host-side documents may have, a short name, and no folder at all.
  const std::u16string longest =
      u"C:\\" + std::u16string(259 - 3 - 23, u'd') + u"\\ZIVEDIConfig_7.0.0.xml";
  ASSERT_EQ(longest.size(), 259u);
  for (const std::u16string& target :
       {longest, std::u16string(u"/srv/zivedi/a.xml"), std::u16string(u"BrowserConfig_7.xml")}) {
    SCOPED_TRACE(WstringToUtf8String(target));
    const std::size_t folder = target.find_last_of(u"\\/") + 1;
    const std::u16string first = TemporaryPathFor(target, 0x1234567);
    EXPECT_LE(first.size(), target.size());
    EXPECT_EQ(first.substr(0, folder), target.substr(0, folder));
    EXPECT_EQ(first.find_first_of(u"\\/", folder), std::u16string::npos);
    EXPECT_NE(first, target);
    EXPECT_NE(TemporaryPathFor(target, 0x1234568), first);
  }
  EXPECT_EQ(TemporaryPathFor(longest, 0).size() - 237, 12u) << "an 8.3 name in the folder";
}

TEST(FileProc, ADocumentAtTheLongestAcceptedPathIsReplaced) {
  TempDir dir;
  const std::u16string name = u"ZIVEDIConfig_7.0.0.xml";
  // Folders of at most 200 characters each, up to a path of 259.
  std::u16string folder = dir.U16();
  while (folder.size() + 1 + name.size() < 259) {
    const std::size_t room = 259 - folder.size() - 1 - name.size() - 1;
    folder += u"/" + std::u16string(std::min<std::size_t>(room, 200), u'f');
    if (room == 0) folder.pop_back();
  }
  const std::u16string path = folder + u"/" + name;
  ASSERT_EQ(path.size(), 259u);
  std::filesystem::create_directories(std::filesystem::path(folder));
  std::ofstream(std::filesystem::path(path)) << "old";
  ASSERT_EQ(WriteToFile(path.c_str(), "new", 3), 0) << "error " << os::GetLastError();
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder))) {
    EXPECT_EQ(e.path().filename().u16string(), name);
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(FileProc, AFailedWriteReportsTheErrorAndLeavesNothingBehind) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "taken");
  TraceCapture capture;
  EXPECT_EQ(WriteToFile(dir.U16("taken").c_str(), "x", 1), -1);
  EXPECT_EQ(WriteToFile(dir.U16("missing/doc.xml").c_str(), "x", 1), -1);
  const auto details = MessagesAt(capture, kTraceDetail);
  EXPECT_EQ(details, (std::vector<std::string>{"errorid=5", "errorid=3"}));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "taken");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "taken"));
}

TEST(ServerHosts, TheEnvironmentOverridesTheBuiltInHosts) {
  struct Var {
    const char* name;
    std::u16string (*get)();
  };
  for (const Var& v : {Var{"ZIVEDI_CONFIG_HOST", &ConfigServerHost},
                       Var{"ZIVEDI_STAT_HOST", &StatServerHost}}) {
    SCOPED_TRACE(v.name);
#ifdef _WIN32
    _putenv_s(v.name, "");
    const std::u16string built_in = v.get();
    _putenv_s(v.name, "127.0.9.9");
    EXPECT_EQ(v.get(), u"127.0.9.9");
    _putenv_s(v.name, "");
#else
    ::unsetenv(v.name);
    const std::u16string built_in = v.get();
    ::setenv(v.name, "127.0.9.9", 1);
    EXPECT_EQ(v.get(), u"127.0.9.9");
    ::setenv(v.name, "", 1);
    EXPECT_EQ(v.get(), built_in);
    ::unsetenv(v.name);
#endif
    EXPECT_FALSE(built_in.empty());
    EXPECT_EQ(v.get(), built_in);
  }
}

}  // namespace
}  // namespace zivedi

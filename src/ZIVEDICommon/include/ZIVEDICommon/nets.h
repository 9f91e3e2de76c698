#pragma once
// CNet: a small HTTP/1.1 client on the socket layer, for the configuration documents. One
// request per connection ("Connection: close"), always port 80, a body of 1 to 8 MiB whose
// length the response's Content-Length header gives. Failures are returned and traced, never
// thrown.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "os/socket.h"

namespace zivedi {

inline constexpr int kHttpBufferSize = 1024;  // request and response header, with a NUL
inline constexpr int kMaxContentLength = 1 << 23;
// The bounds of one download. A receive or send waits at most kHttpTimeoutMs, a connect at most
// kHttpConnectTimeoutMs, and a whole DownLoadFile ends after kHttpDownloadDeadlineMs however
// slowly its bytes come: start-up waits for two downloads before it reads the local copies.
inline constexpr std::uint32_t kHttpTimeoutMs = 10000;
inline constexpr std::uint32_t kHttpConnectTimeoutMs = 10000;
inline constexpr std::uint32_t kHttpDownloadDeadlineMs = 30000;

// The connect time-out and the download's deadline in use: the constants above, unless a test
// shortened them (zeros restore them).
struct HttpLimits {
  std::uint32_t connect_ms = kHttpConnectTimeoutMs;
  std::uint32_t download_ms = kHttpDownloadDeadlineMs;
};
HttpLimits HttpLimitsInUse();
void SetHttpLimitsForTesting(std::uint32_t connect_ms, std::uint32_t download_ms);

// When an exchange must be over, or never (the default).
class HttpDeadline {
 public:
  HttpDeadline() = default;
  static HttpDeadline In(std::uint32_t milliseconds);
  bool bounded() const { return bounded_; }
  // Milliseconds left, at most `cap`; 0 once the deadline passed.
  std::uint32_t Left(std::uint32_t cap) const;

 private:
  bool bounded_ = false;
  std::chrono::steady_clock::time_point end_{};
};

// Where a response's bytes come from: the socket, or any source for tests and fuzzers.
class ResponseSource {
 public:
  virtual ~ResponseSource() = default;
  // Up to `length` bytes into `buffer`: their count, 0 when the peer closed, or
  // os::kSocketError with the Winsock error as the thread's last error.
  virtual int Receive(char* buffer, int length) = 0;
};

class CNet {
 public:
  // Starts the socket library (2.2).
  CNet();
  // Cleans it up if it started.
  ~CNet();
  CNet(const CNet&) = delete;
  CNet& operator=(const CNet&) = delete;

  static CNet& GetInstance();

  bool started() const { return m_bWsaStartup; }

  // The first IPv4 address of `server` at port 80.
  bool translate(const char* server, os::SocketAddressIn* address);
  // A socket connected to `server` at port 80, or os::kInvalidSocket. The connect waits at
  // most the connect time-out, and not past `deadline` (then "connect failed: 10060").
  os::Socket connecthost(const char* server, const HttpDeadline& deadline = {});
  // Sends all `length` bytes: their count; 0 when the length is below 1; -1 on failure. With
  // a deadline, no send waits past it (10060).
  int senddata(os::Socket sock, const char* data, int length,
               const HttpDeadline& deadline = {});
  // Receives the status line, the header and the blank line into `buffer` (room: *count,
  // which must leave the buffer's last byte a NUL), possibly with the first body bytes. Out:
  // *count the bytes received, *headerlen the offset of the first body byte, or 0 when no
  // blank line arrived (peer closed, receive error, room filled). Always 0.
  int gethttpheader(os::Socket sock, char* buffer, int* count, int* headerlen,
                    const HttpDeadline& deadline = {});
  // Reads one response. Succeeds (0) only for a 2xx status with one Content-Length of 1 to
  // 8 MiB whose body arrived whole: *body then owns exactly *bodylen bytes. -1 otherwise,
  // with nothing owned. With a deadline, no receive waits past it (10060).
  int fetchcontent(os::Socket sock, std::unique_ptr<char[]>* body, int* bodylen,
                   const HttpDeadline& deadline = {});
  // senddata, then fetchcontent.
  int sendandfetchcontent(os::Socket sock, const char* request, int length,
                          std::unique_ptr<char[]>* body, int* bodylen,
                          const HttpDeadline& deadline = {});

  // The reading behind gethttpheader and fetchcontent, over any source.
  static int gethttpheader(ResponseSource& source, char* buffer, int* count, int* headerlen);
  static int fetchcontent(ResponseSource& source, std::unique_ptr<char[]>* body, int* bodylen);

 private:
  bool m_bWsaStartup = false;
};

// Host names and requests travel in the calling thread's ANSI code page.
std::string WstringToAnsi(const std::u16string& wide);
std::u16string AnsiToWstring(const std::string& ansi);

}  // namespace zivedi

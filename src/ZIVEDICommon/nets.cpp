#include "ZIVEDICommon/nets.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "os/codepage.h"
#include "os/error.h"
#include "support/ascii.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\nets";

std::atomic<std::uint32_t> g_connect_ms{kHttpConnectTimeoutMs};
std::atomic<std::uint32_t> g_download_ms{kHttpDownloadDeadlineMs};

// Shortens the socket's time-out `option` (never beyond kHttpTimeoutMs) so that the next call
// cannot wait past the deadline; `*current` is what the socket has, 0 when not known. False,
// with 10060 or the option's error as the last error, when no time is left or it failed.
bool BoundNextCall(os::Socket sock, int option, const HttpDeadline& deadline,
                   std::uint32_t* current) {
  if (!deadline.bounded()) return true;
  const std::uint32_t limit = deadline.Left(kHttpTimeoutMs);
  if (limit == 0) {
    os::SetLastError(os::kWsaeTimedOut);
    return false;
  }
  if (limit == *current) return true;
  if (os::SetSocketTimeout(sock, option, limit) != 0) return false;
  *current = limit;
  return true;
}

class SocketSource : public ResponseSource {
 public:
  SocketSource(os::Socket sock, const HttpDeadline& deadline)
      : sock_(sock), deadline_(deadline) {}
  int Receive(char* buffer, int length) override {
    if (!BoundNextCall(sock_, os::kSoRcvTimeo, deadline_, &timeout_)) return os::kSocketError;
    return os::Recv(sock_, buffer, length);
  }

 private:
  os::Socket sock_;
  HttpDeadline deadline_;
  std::uint32_t timeout_ = 0;
};

// The value of a Content-Length line after its name: spaces, further white space, an optional
// sign, then digits up to the first non-digit. Saturates above the ceiling, so a length that
// overflows is refused as too large.
long long ParseLength(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && IsAsciiSpace(v[i])) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = std::min<long long>(n * 10 + (v[i] - '0'), kMaxContentLength + 1LL);
  }
  return negative ? -n : n;
}

// "HTTP/x SP 2xx" followed by a space or nothing.
bool IsSuccessStatus(std::u16string_view status) {
  if (status.substr(0, 5) != u"HTTP/") return false;
  const std::size_t sp = status.find(u' ');
  if (sp == std::u16string_view::npos || status.size() < sp + 4) return false;
  const std::u16string_view code = status.substr(sp + 1, 3);
  if (code[0] != u'2' || code[1] < u'0' || code[1] > u'9' || code[2] < u'0' || code[2] > u'9')
    return false;
  return status.size() == sp + 4 || status[sp + 4] == u' ';
}

}  // namespace

HttpLimits HttpLimitsInUse() {
  return HttpLimits{g_connect_ms.load(std::memory_order_relaxed),
                    g_download_ms.load(std::memory_order_relaxed)};
}

void SetHttpLimitsForTesting(std::uint32_t connect_ms, std::uint32_t download_ms) {
  g_connect_ms = connect_ms ? connect_ms : kHttpConnectTimeoutMs;
  g_download_ms = download_ms ? download_ms : kHttpDownloadDeadlineMs;
}

HttpDeadline HttpDeadline::In(std::uint32_t milliseconds) {
  HttpDeadline d;
  d.bounded_ = true;
  d.end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  return d;
}

std::uint32_t HttpDeadline::Left(std::uint32_t cap) const {
  if (!bounded_) return cap;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(left.count(), cap));
}

std::string WstringToAnsi(const std::u16string& wide) {
  if (wide.empty()) return std::string();
  const int n = os::WideCharToMultiByte(os::kCodePageThreadAnsi, 0, wide.data(),
                                        static_cast<int>(wide.size()), nullptr, 0);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  os::WideCharToMultiByte(os::kCodePageThreadAnsi, 0, wide.data(), static_cast<int>(wide.size()),
                          out.data(), n);
  return out;
}

std::u16string AnsiToWstring(const std::string& ansi) {
  if (ansi.empty()) return std::u16string();
  const int n = os::MultiByteToWideChar(os::kCodePageThreadAnsi, 0, ansi.data(),
                                        static_cast<int>(ansi.size()), nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  os::MultiByteToWideChar(os::kCodePageThreadAnsi, 0, ansi.data(), static_cast<int>(ansi.size()),
                          out.data(), n);
  return out;
}

CNet::CNet() {
  const int rc = os::WSAStartup(0x0202);
  if (rc != 0) {
    TraceLog(kUnit, u"CNet::CNet", kTraceError, __LINE__, u"WSAStartup failed: %d", rc);
    return;
  }
  m_bWsaStartup = true;
}

CNet::~CNet() {
  if (m_bWsaStartup) os::WSACleanup();
}

CNet& CNet::GetInstance() {
  static CNet instance;
  return instance;
}

bool CNet::translate(const char* server, os::SocketAddressIn* address) {
  constexpr const char16_t* kOp = u"CNet::translate";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!server) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == server");
    return false;
  }
  std::vector<os::SocketAddressIn> results;
  const int rc = os::GetAddrInfoIpv4Tcp(server, "80", &results);
  if (rc != 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"getaddrinfo error:%d", rc);
    return false;
  }
  if (results.empty()) {  // a resolver that answers with no IPv4 address at all
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"getaddrinfo error:%d",
             static_cast<int>(os::kWsaNoData));
    return false;
  }
  *address = results.front();
  TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"resolve %s : %s", AnsiToWstring(server),
           AnsiToWstring(address->Dotted()));
  return true;
}

os::Socket CNet::connecthost(const char* server, const HttpDeadline& deadline) {
  constexpr const char16_t* kOp = u"CNet::connecthost";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!server) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == server");
    return os::kInvalidSocket;
  }
  os::UniqueSocket sock(os::CreateTcpSocket());
  if (!sock) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"socket failed: %d", os::WSAGetLastError());
    return os::kInvalidSocket;
  }
  os::SocketAddressIn address;
  if (!translate(server, &address)) {
    sock.reset();
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"translate fail");
    return os::kInvalidSocket;
  }
  // A peer that never answers the connection must not hold the caller for the system's
  // minutes of retries.
  const std::uint32_t timeout = deadline.Left(HttpLimitsInUse().connect_ms);
  if (timeout == 0) os::SetLastError(os::kWsaeTimedOut);
  if (timeout == 0 || os::Connect(sock.get(), address, timeout) != 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"connect failed: %d", os::WSAGetLastError());
    return os::kInvalidSocket;
  }
  return sock.release();
}

int CNet::senddata(os::Socket sock, const char* data, int length, const HttpDeadline& deadline) {
  constexpr const char16_t* kOp = u"CNet::senddata";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (length < 1) return 0;
  int sent = 0;
  std::uint32_t timeout = 0;
  while (sent < length) {
    if (sock == os::kInvalidSocket) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"INVALID_SOCKET == sock");
      return -1;
    }
    const int n = BoundNextCall(sock, os::kSoSndTimeo, deadline, &timeout)
                      ? os::Send(sock, data + sent, length - sent)
                      : os::kSocketError;
    if (n == os::kSocketError) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"send failed: %d", os::WSAGetLastError());
      return -1;
    }
    sent += n;
  }
  return sent;
}

int CNet::gethttpheader(os::Socket sock, char* buffer, int* count, int* headerlen,
                        const HttpDeadline& deadline) {
  if (sock == os::kInvalidSocket) {
    TraceScope scope(kUnit, u"CNet::gethttpheader", __LINE__);
    TraceLog(kUnit, u"CNet::gethttpheader", kTraceError, __LINE__, u"INVALID_SOCKET == sock");
    *count = 0;
    *headerlen = 0;
    return 0;
  }
  SocketSource source(sock, deadline);
  return gethttpheader(source, buffer, count, headerlen);
}

int CNet::gethttpheader(ResponseSource& source, char* buffer, int* count, int* headerlen) {
  constexpr const char16_t* kOp = u"CNet::gethttpheader";
  TraceScope scope(kUnit, kOp, __LINE__);
  int left = *count;
  int received = 0;
  *headerlen = 0;
  if (left <= 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"0 == left");
  }
  while (left > 0) {
    const int n = source.Receive(buffer + received, left);
    if (n < 0) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"recv failed: %d", os::WSAGetLastError());
      break;
    }
    received += n;
    left -= n;
    // As text: the search ends at the first NUL, like strstr.
    const std::string_view text(buffer, ::strnlen(buffer, static_cast<std::size_t>(received)));
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      *headerlen = static_cast<int>(end) + 4;
      break;
    }
    if (n == 0) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"0 == ret");
      break;
    }
    if (left == 0) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"0 == left");
    }
  }
  *count = received;
  return 0;
}

int CNet::fetchcontent(os::Socket sock, std::unique_ptr<char[]>* body, int* bodylen,
                       const HttpDeadline& deadline) {
  body->reset();
  *bodylen = 0;
  if (sock == os::kInvalidSocket) {
    TraceScope scope(kUnit, u"CNet::fetchcontent", __LINE__);
    TraceLog(kUnit, u"CNet::fetchcontent", kTraceError, __LINE__, u"INVALID_SOCKET == sock");
    return -1;
  }
  SocketSource source(sock, deadline);
  return fetchcontent(source, body, bodylen);
}

int CNet::fetchcontent(ResponseSource& source, std::unique_ptr<char[]>* body, int* bodylen) {
  constexpr const char16_t* kOp = u"CNet::fetchcontent";
  TraceScope scope(kUnit, kOp, __LINE__);
  body->reset();
  *bodylen = 0;

  char header[kHttpBufferSize] = {};
  int received = kHttpBufferSize - 1;
  int headerlen = 0;
  gethttpheader(source, header, &received, &headerlen);

  std::u16string uni;
  Utf8ToWstring(header, static_cast<std::size_t>(received), uni);
  const std::size_t iBr = uni.find(u"\r\n");
  if (iBr == std::u16string::npos) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"std::wstring::npos == iBr");
    return -1;
  }
  const std::u16string_view status = std::u16string_view(uni).substr(0, iBr);
  // Anything but success (a redirect, the server's error page) must not replace the document.
  if (!IsSuccessStatus(status)) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"strUniHeader not 2xx: %s", status);
    return -1;
  }
  if (headerlen == 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__,
             u"no blank line in the first %d bytes of the response", received);
    return -1;
  }

  // Only lines of the header block count, and only one whose name is exactly Content-Length.
  const std::string_view raw(header, static_cast<std::size_t>(headerlen - 2));
  std::size_t line = raw.find("\r\n") + 2;
  long long contentlen = 0;
  bool found = false;
  while (line < raw.size()) {
    std::size_t end = raw.find("\r\n", line);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view text = raw.substr(line, end - line);
    constexpr std::string_view kName = "Content-Length:";
    if (StartsWithAsciiNoCase(text, kName)) {
      const long long value = ParseLength(text.substr(kName.size()));
      if (found && value != contentlen) {
        TraceLog(kUnit, kOp, kTraceError, __LINE__, u"Content-Length twice: %d and %d",
                 static_cast<int>(contentlen), static_cast<int>(value));
        return -1;
      }
      contentlen = value;
      found = true;
    }
    line = end + 2;
  }
  if (!found) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == temp");
    return -1;
  }
  if (contentlen <= 0 || contentlen > kMaxContentLength) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"contentlen <= 0 || contentlen > (1<<23)");
    return -1;
  }
  const int length = static_cast<int>(contentlen);

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(length)]);
  if (!buffer) {
    os::SetLastError(os::kErrorNotEnoughMemory);
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
    return -1;
  }
  // Bytes beyond the announced length that came with the header are dropped.
  int have = std::min(received - headerlen, length);
  std::memcpy(buffer.get(), header + headerlen, static_cast<std::size_t>(have));
  while (have < length) {
    const int n = source.Receive(buffer.get() + have, length - have);
    if (n < 0) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"recv failed: %d", os::WSAGetLastError());
      return -1;
    }
    if (n == 0) {
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"0 == ret");
      // A short body is no document: it must not replace the last good one.
      TraceLog(kUnit, kOp, kTraceError, __LINE__, u"only %d of %d body bytes arrived", have,
               length);
      return -1;
    }
    have += n;
  }
  *body = std::move(buffer);
  *bodylen = length;
  return 0;
}

int CNet::sendandfetchcontent(os::Socket sock, const char* request, int length,
                              std::unique_ptr<char[]>* body, int* bodylen,
                              const HttpDeadline& deadline) {
  constexpr const char16_t* kOp = u"CNet::sendandfetchcontent";
  TraceScope scope(kUnit, kOp, __LINE__);
  body->reset();
  *bodylen = 0;
  if (sock == os::kInvalidSocket) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"INVALID_SOCKET == sock");
    return -1;
  }
  if (senddata(sock, request, length, deadline) < 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"senddata < 0");
    return -1;
  }
  if (fetchcontent(sock, body, bodylen, deadline) < 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"fetchcontent < 0");
    return -1;
  }
  return 0;
}

}  // namespace zivedi

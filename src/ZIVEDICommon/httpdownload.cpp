#include "ZIVEDICommon/httpdownload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "ZIVEDICommon/fileproc.h"
#include "ZIVEDICommon/nets.h"
#include "os/error.h"
#include "os/file.h"
#include "os/process.h"
#include "os/socket.h"
#include "os/thread.h"
#include "support/ascii.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\httpdownload";

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Names taken by other writers (or left by a crash) are stepped over this many times.
constexpr std::uint32_t kTemporaryNameAttempts = 16;
// An 8.3 name: shorter than any document's name.
constexpr std::size_t kTemporaryNameLength = 12;

// Differs between processes and between the calls of one process.
std::uint32_t NextTemporarySeed() {
  static std::atomic<std::uint32_t> calls{0};
  return os::GetCurrentProcessId() * 0x9E3779B1u + os::GetCurrentThreadId() * 0x85EBCA6Bu +
         calls.fetch_add(kTemporaryNameAttempts) +
         static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::u16string TemporaryPathFor(std::u16string_view target, std::uint32_t attempt) {
  const std::size_t slash = target.find_last_of(u"\\/");
  const std::size_t folder = slash == std::u16string_view::npos ? 0 : slash + 1;
  const std::size_t length = std::min(kTemporaryNameLength, target.size() - folder);
  const bool suffix = length >= 8;
  std::u16string name = u"~";
  for (std::size_t i = 1 + (suffix ? 4 : 0); i < length; ++i, attempt >>= 4) {
    name += u"0123456789abcdef"[attempt & 0xF];
  }
  if (suffix) name += u".tmp";
  return std::u16string(target.substr(0, folder)) + name;
}

int DownLoadFile(const char16_t* lpszUrl, const char16_t* lpszFilePath) {
  constexpr const char16_t* kOp = u"DownLoadFile";
  TraceScope scope(kUnit, kOp, __LINE__);
  const HttpDeadline deadline = HttpDeadline::In(HttpLimitsInUse().download_ms);
  int result = 0;
  if (!lpszUrl || !lpszFilePath) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == lpszUrl || NULL == lpszFilePath");
    return result;
  }
  const std::string url = Trim(WstringToAnsi(lpszUrl));
  // The first seven characters are the scheme, whatever they are.
  constexpr std::size_t kSchemeLength = 7;
  const std::size_t pos = url.size() > kSchemeLength ? url.find('/', kSchemeLength)
                                                     : std::string::npos;
  if (pos == std::string::npos) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == pos");
    return result;
  }
  const std::string host = url.substr(kSchemeLength, pos - kSchemeLength);
  const std::string path = url.substr(pos + 1);

  char request[kHttpBufferSize] = {};
  const int length = std::snprintf(request, sizeof request,
                                   "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n",
                                   path.c_str(), host.c_str());
  // A cut request would ask for another document.
  if (length < 0 || length >= kHttpBufferSize) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"request longer than %d bytes",
             kHttpBufferSize - 1);
    return result;
  }

  CNet& net = CNet::GetInstance();
  os::UniqueSocket sock(net.connecthost(host.c_str(), deadline));
  if (!sock) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"-1 == sock");
    return result;
  }
  if (os::SetSocketTimeout(sock.get(), os::kSoSndTimeo, kHttpTimeoutMs) != 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"SO_SNDTIMEO setsockopt failed: %d",
             os::WSAGetLastError());
  }
  if (os::SetSocketTimeout(sock.get(), os::kSoRcvTimeo, kHttpTimeoutMs) != 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"SO_RCVTIMEO setsockopt failed: %d",
             os::WSAGetLastError());
  }

  std::unique_ptr<char[]> body;
  int bodylen = 0;
  if (net.sendandfetchcontent(sock.get(), request, length, &body, &bodylen, deadline) < 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"sendandfetchcontent < 0");
    return result;
  }
  CreateDirTree(GetPathDir(lpszFilePath).c_str());
  if (WriteToFile(lpszFilePath, body.get(), static_cast<std::uint32_t>(bodylen)) < 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"WriteToFile < 0");
  } else {
    result = 1;
  }
  return result;
}

int WriteToFile(const char16_t* path, const char* data, std::uint32_t size) {
  constexpr const char16_t* kOp = u"WriteToFile";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (!path || (!data && size > 0)) {
    os::SetLastError(os::kErrorInvalidParameter);
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
    return -1;
  }
  // The old file stays whole until the new one is complete: a reader never sees a short one.
  // The temporary is made new, so that two writers never share one.
  const std::u16string target = path;
  const std::uint32_t seed = NextTemporarySeed();
  std::u16string temp;
  os::UniqueHandle file;
  for (std::uint32_t attempt = 0; !file && attempt < kTemporaryNameAttempts; ++attempt) {
    temp = TemporaryPathFor(target, seed + attempt);
    file = os::CreateFile(temp, os::kGenericWrite, 0, os::kCreateNew, os::kFileAttributeNormal);
    if (!file && os::GetLastError() != os::kErrorFileExists) break;
  }
  if (!file) {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
    return -1;
  }
  int result = 0;
  std::uint32_t done = 0;
  if (!data) data = "";  // an empty write: Windows refuses a null buffer even for no bytes
  do {
    std::uint32_t written = 0;
    if (!os::WriteFile(file.get(), data + done, size - done, &written) ||
        (written == 0 && done < size)) {
      TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
      result = -1;
      break;
    }
    done += written;
  } while (done < size);
  file.reset();
  if (result == 0 && !os::MoveFileEx(temp, target, os::kMoveFileReplaceExisting)) {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
    result = -1;
  }
  if (result != 0) os::DeleteFile(temp);
  return result;
}

}  // namespace zivedi

// WinINet's three calls over libcurl. An internet handle keeps the session's settings; a URL
// handle is the finished request: the transfer stops as soon as the response's headers are in,
// which is what a caller that never reads the body sees from WinINet too.
#include <curl/curl.h>

#include <mutex>
#include <string>

#include "os/internet.h"
#include "os_posix/utf8.h"

namespace os {
namespace {

struct Internet {
  bool is_url = false;
  std::string agent;
  std::uint32_t access_type = kInternetOpenTypePreconfig;
  std::string proxy;
  std::string bypass;
};

std::string Narrow(const char16_t* s) { return s ? posix::ToUtf8(s) : std::string(); }

bool CurlReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// At load, before any thread or exit-time destructor of ours exists: the TLS library's cleanup
// at exit then runs after every such destructor, so a thread that ends in one (the statistics
// worker) still gets its thread state freed.
[[maybe_unused]] const bool curl_ready_at_load = CurlReady();

// Ends the transfer once the blank line after the headers arrived.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  if (n == 2 && data[0] == '\r' && data[1] == '\n') {
    *static_cast<bool*>(user) = true;
    return 0;
  }
  if (n == 1 && data[0] == '\n') {
    *static_cast<bool*>(user) = true;
    return 0;
  }
  return n;
}

std::size_t OnBody(char*, std::size_t, std::size_t, void*) { return 0; }

ErrorCode FromCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrorInternetUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return kErrorInternetInvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kErrorInternetNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrorInternetCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kErrorInternetTimeout;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return kErrorInternetConnectionAborted;
    default: return kErrorHttpInvalidServerResponse;
  }
}

}  // namespace

bool InternetCloseHandle(RawHandle internet) {
  if (internet == kNullHandle) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  delete reinterpret_cast<Internet*>(internet);
  return true;
}

UniqueInternet InternetOpen(const char16_t* agent, std::uint32_t access_type,
                            const char16_t* proxy, const char16_t* bypass, std::uint32_t flags) {
  if (access_type != kInternetOpenTypePreconfig && access_type != kInternetOpenTypeDirect &&
      access_type != kInternetOpenTypeProxy) {
    SetLastError(kErrorInvalidParameter);
    return UniqueInternet();
  }
  if (!CurlReady()) {
    SetLastError(kErrorNotEnoughMemory);
    return UniqueInternet();
  }
  auto* session = new Internet{false, Narrow(agent), access_type, Narrow(proxy), Narrow(bypass)};
  SetLastError(kErrorSuccess);
  return UniqueInternet(reinterpret_cast<RawHandle>(session));
}

UniqueInternet InternetOpenUrl(const UniqueInternet& internet, const char16_t* url,
                               const char16_t* headers, std::uint32_t headers_length,
                               std::uint32_t flags, std::uintptr_t context) {
  if (!internet || reinterpret_cast<const Internet*>(internet.get())->is_url) {
    SetLastError(kErrorInvalidHandle);
    return UniqueInternet();
  }
  if (!url) {
    SetLastError(kErrorInvalidParameter);
    return UniqueInternet();
  }
  const Internet& session = *reinterpret_cast<const Internet*>(internet.get());
  CURL* curl = curl_easy_init();
  if (!curl) {
    SetLastError(kErrorNotEnoughMemory);
    return UniqueInternet();
  }
  const std::string target = Narrow(url);
  bool headers_in = false;
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers_in);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  if (!session.agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, session.agent.c_str());
  if (session.access_type == kInternetOpenTypeDirect) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  } else if (session.access_type == kInternetOpenTypeProxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, session.proxy.c_str());
    if (!session.bypass.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, session.bypass.c_str());
  }
  curl_slist* extra = nullptr;
  if (headers) {
    std::u16string all = headers_length == 0xFFFFFFFFu
                             ? std::u16string(headers)
                             : std::u16string(headers, headers_length);
    std::string text = posix::ToUtf8(all);
    std::string::size_type start = 0;
    while (start < text.size()) {
      std::string::size_type end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      if (end > start) extra = curl_slist_append(extra, text.substr(start, end - start).c_str());
      start = end + 2;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, extra);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(extra);
  // A transfer we stopped after the headers, or one that ended on its own, got a response.
  const bool answered = status != 0 && (rc == CURLE_OK || headers_in);
  if (!answered) {
    SetLastError(rc == CURLE_OK || rc == CURLE_WRITE_ERROR ? kErrorHttpInvalidServerResponse
                                                           : FromCurl(rc));
    return UniqueInternet();
  }
  SetLastError(kErrorSuccess);
  return UniqueInternet(reinterpret_cast<RawHandle>(new Internet{true, {}, 0, {}, {}}));
}

}  // namespace os

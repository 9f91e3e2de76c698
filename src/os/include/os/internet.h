#pragma once
// A fire-and-forget HTTP GET in WinINet's role: InternetOpen, InternetOpenUrl, and closing
// both handles. Opening the URL sends the request and returns once the response's headers
// arrived; nothing of the body needs to be read.
//
// posix: libcurl behind the same three calls. Access type 0 (pre-configured) takes the proxy
// from $http_proxy / $no_proxy as curl does; 1 goes direct; 3 uses the given proxy. There is
// no cache, so INTERNET_FLAG_RELOAD changes nothing. Time-outs follow WinINet's defaults:
// 60 s to connect, 30 s without a byte from the server. Failures give WinINet's codes.
#include <cstdint>

#include "os/error.h"
#include "os/handle.h"

#ifdef _WIN32
#undef InternetOpen
#undef InternetOpenUrl
#endif

namespace os {

inline constexpr std::uint32_t kInternetOpenTypePreconfig = 0;
inline constexpr std::uint32_t kInternetOpenTypeDirect = 1;
inline constexpr std::uint32_t kInternetOpenTypeProxy = 3;
inline constexpr std::uint32_t kInternetFlagReload = 0x80000000u;

inline constexpr ErrorCode kErrorInternetTimeout = 12002;
inline constexpr ErrorCode kErrorInternetInvalidUrl = 12005;
inline constexpr ErrorCode kErrorInternetUnrecognizedScheme = 12006;
inline constexpr ErrorCode kErrorInternetNameNotResolved = 12007;
inline constexpr ErrorCode kErrorInternetCannotConnect = 12029;
inline constexpr ErrorCode kErrorInternetConnectionAborted = 12030;
inline constexpr ErrorCode kErrorHttpInvalidServerResponse = 12152;

bool InternetCloseHandle(RawHandle internet);

// A WinINet handle.
using UniqueInternet = UniqueAny<HandleTraits<RawHandle, &InternetCloseHandle, kNullHandle>>;

// An empty result with the last error on failure.
UniqueInternet InternetOpen(const char16_t* agent, std::uint32_t access_type,
                            const char16_t* proxy, const char16_t* bypass, std::uint32_t flags);

// headers may be null (headers_length is then ignored).
UniqueInternet InternetOpenUrl(const UniqueInternet& internet, const char16_t* url,
                               const char16_t* headers, std::uint32_t headers_length,
                               std::uint32_t flags, std::uintptr_t context);

}  // namespace os

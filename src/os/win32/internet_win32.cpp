#include <windows.h>
#include <wininet.h>

#include "os/internet.h"

namespace os {
namespace {
LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }
}  // namespace

bool InternetCloseHandle(RawHandle internet) {
  return ::InternetCloseHandle(reinterpret_cast<HINTERNET>(internet)) != FALSE;
}

UniqueInternet InternetOpen(const char16_t* agent, std::uint32_t access_type,
                            const char16_t* proxy, const char16_t* bypass, std::uint32_t flags) {
  return UniqueInternet(reinterpret_cast<RawHandle>(
      ::InternetOpenW(W(agent), access_type, W(proxy), W(bypass), flags)));
}

UniqueInternet InternetOpenUrl(const UniqueInternet& internet, const char16_t* url,
                               const char16_t* headers, std::uint32_t headers_length,
                               std::uint32_t flags, std::uintptr_t context) {
  return UniqueInternet(reinterpret_cast<RawHandle>(
      ::InternetOpenUrlW(reinterpret_cast<HINTERNET>(internet.get()), W(url), W(headers),
                         headers ? headers_length : 0, flags, context)));
}

}  // namespace os

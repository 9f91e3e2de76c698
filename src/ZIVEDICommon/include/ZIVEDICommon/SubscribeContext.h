#pragma once
// The subscription the module holds at the network-monitor service, and the sub-URL filters
// it sends beside it.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace zivedi {

// Receives each notification's information text (NUL-terminated).
using SubscribeCallback = void (*)(const char16_t* information);

// Filter name (or application name) to its values; std::less on u16string orders by code
// unit, case-sensitively, which is the order the messages list them in.
using FiltersMap = std::map<std::u16string, std::list<std::u16string>>;
using SubUrlFilterMap = std::map<std::u16string, std::list<std::u16string>>;

inline constexpr std::int32_t kSubscribeDownload = 0;
inline constexpr std::int32_t kSubscribeMonitor = 1;

struct SubscribeContext {
  std::u16string m_strSessionId;
  std::int32_t m_nType = kSubscribeDownload;
  bool m_bEnable = false;
  std::vector<std::u16string> m_processVector;
  FiltersMap m_filtersMap;
  std::list<std::u16string> m_cbFieldList;
  SubscribeCallback m_fncb = nullptr;
};

// Turns an application name into its key (the browser record's guid) and its filtering-platform
// identifier (the executable's path in device form). The messages are built against this so
// that the real locator can be plugged in by the client manager.
using AppIdLookup = std::function<bool(const std::u16string& appName, std::u16string& appKey,
                                       std::u16string& appId)>;

}  // namespace zivedi

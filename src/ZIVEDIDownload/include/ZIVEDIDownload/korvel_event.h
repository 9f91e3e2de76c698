#pragma once
// Watches the machine-wide event that the download manager's settings dialog sets when the
// excluded sites or the watched browsers change, and then updates the live subscription.
#include <cstdint>

#include "ZIVEDIDownload/config.h"

namespace zivedi {

inline constexpr const char16_t* kConfigChangeEventName =
    u"Global\\EVENT_WATCH_BROWSER_CONFIG_CHANGE_{AC0EF750-BA52-438b-9310-BC938B5C762E}";

class CKorvelEvent {
 public:
  // Creates (or opens) the event and starts the watcher thread. The watcher makes no update
  // before ReleaseConfigWatcher: the first subscription must not overlap one.
  void Initialize();

  // The watcher thread; loops for the life of the process. It owns the event it is given.
  static std::uint32_t EventThreadFunc(void* hEvent);
};

// Lets the watcher make updates; the main thread calls it once its first subscription (or its
// failure to get a configuration) is behind it. Later calls do nothing.
void ReleaseConfigWatcher();

// The client manager's update with the configuration's browsers, filters and fields.
std::int32_t UpdataVEXMonitorSubscribe(const XmlCfgData& xmlCfgData);

}  // namespace zivedi

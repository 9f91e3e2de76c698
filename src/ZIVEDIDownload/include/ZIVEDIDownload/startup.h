#pragma once
#include <cstdint>

#include "ZIVEDIDownload/config.h"

namespace zivedi {

// The module's one subscription at the monitor service, and the channel its callback pipe is
// named after.
inline constexpr const char16_t* kSessionId =
    u"ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}";

// Everything the main thread does before its message loop: it creates the module's
// process-wide objects on this thread, loads the configuration and subscribes.
void RunStartupSequence();

// Subscribes with the configuration's browsers, filters and fields, as a download client.
std::int32_t SetVEXMonitorSubscribe(const XmlCfgData& xmlCfgData);

// Every notification's information, on the main thread: printed, traced, and handed to the
// download manager.
void CallBackFunc(const char16_t* information);

// Tests replace the sequence to observe the main thread; null restores the real one.
using StartupSequence = void (*)();
void SetStartupSequenceForTesting(StartupSequence sequence);

}  // namespace zivedi

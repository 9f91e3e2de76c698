#include "ZIVEDIDownload/startup.h"

#include <atomic>
#include <string>

#include "ZIVEDICommon/ClientManager.h"
#include "ZIVEDIDownload/korvel_event.h"
#include "ZIVEDIDownload/korvel_launch.h"
#include "os/console.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u".\\ZIVEDIDownload";

std::atomic<StartupSequence> g_replacement{nullptr};

}  // namespace

void SetStartupSequenceForTesting(StartupSequence sequence) { g_replacement = sequence; }

void RunStartupSequence() {
  if (StartupSequence replacement = g_replacement.load()) {
    replacement();
    return;
  }
  // Both objects exist before the watcher can touch them; the window belongs to this thread.
  CClientManager& client = CClientManager::GetInstance();
  CZivediConfig& config = CZivediConfig::GetInstance();
  static CKorvelEvent watcher;
  watcher.Initialize();

  XmlCfgData xmlCfgData;
  SubUrlFilterMap subUrlFilterMap;
  if (config.UpdataConfigData(CZivediConfig::kDownloadAndRead, xmlCfgData, subUrlFilterMap) >= 0) {
    SetVEXMonitorSubscribe(xmlCfgData);
    client.VEXMonitorAddFilters(subUrlFilterMap);
  }
  // Only now may the watcher update what was subscribed.
  ReleaseConfigWatcher();
}

std::int32_t SetVEXMonitorSubscribe(const XmlCfgData& xmlCfgData) {
  TraceScope scope(kUnit, u"SetVEXMonitorSubscribe", __LINE__);
  return VEXMonitorSubscribe(kSessionId, kSubscribeDownload, true, xmlCfgData.processVector,
                             xmlCfgData.filtersMap, xmlCfgData.cbFieldList, &CallBackFunc);
}

void CallBackFunc(const char16_t* information) {
  TraceScope scope(kUnit, u"CallBackFunc", __LINE__);
  os::WriteText(os::Stream::kOut, "CallBackFunc \n" + WstringToUtf8String(information) + "\n");
  TraceLog(kUnit, u"CallBackFunc", kTraceDetail, __LINE__, u"CallBackFunc \n%s\n", information);
  CallKorvel(information);
}

}  // namespace zivedi

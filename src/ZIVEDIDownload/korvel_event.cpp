#include "ZIVEDIDownload/korvel_event.h"

#include "ZIVEDICommon/ClientManager.h"
#include "ZIVEDIDownload/korvel_settings.h"
#include "os/error.h"
#include "os/event.h"
#include "os/security.h"
#include "os/thread.h"
#include "os/wait.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u".\\KorvelEvent";

// Every account may wait on the event and set it; the system and the administrators have full
// control.
constexpr const char16_t* kEventSecurity = u"D:(A;;0x100002;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

// Set once the main thread's first subscription is done; the watcher's first pass waits for it.
// Its owner is never destroyed: the watcher may wait on it while the process ends.
os::RawHandle StartSignal() {
  static const os::UniqueHandle* const signal = new os::UniqueHandle(os::CreateEvent(true, false));
  return signal->get();
}

}  // namespace

void ReleaseConfigWatcher() {
  if (StartSignal() != os::kNullHandle) os::SetEvent(StartSignal());
}

void CKorvelEvent::Initialize() {
  constexpr const char16_t* kOp = u"CKorvelEvent::Initialize";
  TraceScope scope(kUnit, kOp, __LINE__);
  os::SecurityDescriptor security;
  if (!os::ConvertStringSecurityDescriptor(kEventSecurity, &security)) {
    TraceLog(kUnit, kOp, kTraceDetail, __LINE__, u"errorid=%u", os::GetLastError());
    return;
  }
  // An event that exists keeps its state.
  os::UniqueHandle event = os::CreateEvent(&security, true, false, kConfigChangeEventName);
  if (!event) return;
  StartSignal();  // made here, on the main thread, before anyone waits on it
  os::UniqueHandle thread =
      os::CreateThread(&EventThreadFunc, reinterpret_cast<void*>(event.get()));
  if (thread) event.release();  // the watcher's now, for the life of the process
  thread.reset();
}

std::uint32_t CKorvelEvent::EventThreadFunc(void* hEvent) {
  TraceLog(kUnit, u"CKorvelEvent::EventThreadFunc", kTraceEnterLeave, __LINE__, u"Enter!");
  const os::UniqueHandle event(reinterpret_cast<os::RawHandle>(hEvent));
  bool released = false;
  for (;;) {
    while (os::WaitForSingleObject(event.get(), os::kInfinite) != os::kWaitObject0) {
    }
    // A signal given from now on is kept for the next pass.
    os::ResetEvent(event.get());
    if (!released) {
      os::WaitForSingleObject(StartSignal(), os::kInfinite);
      released = true;
    }
    CZivediConfig& config = CZivediConfig::GetInstance();
    std::u16string storedSites, storedBrowsers;
    config.GetSettingsStrings(storedSites, storedBrowsers);

    bool changed = false;
    std::u16string browsers, sites;
    if (GetBHOBrowsers(browsers) && browsers != storedBrowsers) changed = true;
    if (GetBHOFilterSites(sites) && sites != storedSites) changed = true;
    if (!changed) continue;

    XmlCfgData xmlCfgData;
    SubUrlFilterMap subUrlFilterMap;
    config.UpdataConfigData(CZivediConfig::kReadLocal, xmlCfgData, subUrlFilterMap);
    UpdataVEXMonitorSubscribe(xmlCfgData);
    CClientManager::GetInstance().VEXMonitorAddFilters(subUrlFilterMap);
  }
}

std::int32_t UpdataVEXMonitorSubscribe(const XmlCfgData& xmlCfgData) {
  TraceScope scope(kUnit, u"UpdataVEXMonitorSubscribe", __LINE__);
  return CClientManager::GetInstance().VEXMonitorUpdataSubscribe(
      xmlCfgData.processVector, xmlCfgData.filtersMap, xmlCfgData.cbFieldList);
}

}  // namespace zivedi

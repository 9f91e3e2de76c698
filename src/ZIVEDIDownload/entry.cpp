#include "ZIVEDIDownload/entry.h"

#include "ZIVEDIDownload/startup.h"
#include "os/message.h"
#include "os/thread.h"
#include "support/trace_log.h"

namespace {
constexpr const char16_t* kUnit = u".\\ZIVEDIDownload";
}

extern "C" std::int32_t ZIVEDI_EXPORT_CALL Start() {
  zivedi::TraceLog(kUnit, u"Start", zivedi::kTraceEnterLeave, __LINE__, u"Enter!");
  // Detached: closing the handle at once; a failure to start leaves the module idle.
  os::UniqueHandle thread = os::CreateThread(&zivedi::StartThreadFunc, nullptr);
  thread.reset();
  zivedi::TraceLog(kUnit, u"Start", zivedi::kTraceEnterLeave, __LINE__, u"Leave!");
  return 0;
}

namespace zivedi {

std::uint32_t StartThreadFunc(void*) {
  TraceLog(kUnit, u"StartThreadFunc", kTraceEnterLeave, __LINE__, u"Enter!");
  RunStartupSequence();
  MessageLoop();
  return 0;
}

int MessageLoop() {
  TraceLog(kUnit, u"MessageLoop", kTraceEnterLeave, __LINE__, u"Enter!");
  // Nothing in the module posts WM_QUIT: in practice this runs for the life of the process.
  os::RunMessageLoop();
  TraceLog(kUnit, u"MessageLoop", kTraceEnterLeave, __LINE__, u"Leave!");
  return 0;
}

}  // namespace zivedi

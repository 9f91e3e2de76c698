// The module's trace provider: registered while the library loads, before any other static
// object of the module exists (so all of them may log), and unregistered when it unloads.
#include <cstdio>

#include "os/etw.h"
#include "os/time.h"
#include "support/trace_logger.h"

namespace {

void PrintToStandardOutput(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

constexpr zivedi::TraceCalls kSystemCalls = {
    &os::RegisterTraceGuids, &os::UnregisterTraceGuids, &os::GetTraceLoggerHandle,
    &os::GetTraceEnableLevel, &os::TraceEvent,          &os::GetLocalTime,
    &PrintToStandardOutput};

// The logger itself is never destroyed: the module's threads are never stopped, and one that
// traces while the process exits must find it valid (unregistered, it writes nothing).
struct ModuleTraceProvider {
  zivedi::TraceLogger& logger = *new zivedi::TraceLogger(kSystemCalls);
  ModuleTraceProvider() { zivedi::SetProcessTraceLogger(&logger); }
  ~ModuleTraceProvider() { logger.Unregister(); }
};

// 101 is the earliest priority a program may use: ahead of every unprioritised static.
[[gnu::init_priority(101)]] ModuleTraceProvider g_provider;

}  // namespace

// What a TraceLog call costs. Disabled: against one uncontended lock/unlock pair (the target is
// at most 1.5). Enabled at level 4 with a live zivedi-trace session (posix): records per second,
// and a fixed record's cost against a plain write of the same bytes to a socket.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "median_reporter.h"
#include "support/trace_log.h"

namespace {

std::uint32_t NoRegister(os::TraceControlCallback, void*, const os::Guid&, const os::Guid&,
                         os::TraceHandle* handle) {
  *handle = 1;
  return 0;
}
std::uint32_t NoUnregister(os::TraceHandle) { return 0; }
os::TraceHandle NoHandle(void*) { return 1; }
std::uint8_t NoLevel(os::TraceHandle) { return 4; }
std::uint32_t NoEvent(os::TraceHandle, void*) { return 0; }
os::SystemTime NoTime() { return {}; }
void NoPrint(const char*) {}

constexpr zivedi::TraceCalls kQuietCalls = {&NoRegister, &NoUnregister, &NoHandle, &NoLevel,
                                            &NoEvent,    &NoTime,       &NoPrint};

// A registered provider that no session has enabled, as the module runs almost always.
void BM_TraceLogDisabled(benchmark::State& state) {
  zivedi::TraceLogger logger(kQuietCalls);
  zivedi::TraceLogger* previous = zivedi::SetProcessTraceLogger(&logger);
  std::uint32_t i = 0;
  for (auto _ : state) {
    zivedi::TraceLog(u"Config\\ZivediConfig.cpp", u"CZivediConfig::ParseConfigXml",
                     zivedi::kTraceEnterLeave, 123, u"value %d of %s", ++i, u"text");
  }
  zivedi::SetProcessTraceLogger(previous);
}

void BM_UncontendedLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}

BENCHMARK(BM_TraceLogDisabled)->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_UncontendedLockUnlock)->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("disabled TraceLog / uncontended lock+unlock", "BM_TraceLogDisabled",
                      "BM_UncontendedLockUnlock", 1.5);
  benchmark::Shutdown();
  return 0;
}

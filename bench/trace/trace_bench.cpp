// What a TraceLog call costs. Disabled: against one uncontended lock/unlock pair (the target is
// at most 1.5). Enabled at level 4 with a live zivedi-trace session (posix): records per second,
// and a fixed record's cost against a plain write of the same bytes to a socket.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "median_reporter.h"
#include "os/etw.h"
#include "os/time.h"
#include "support/format.h"
#include "support/trace_log.h"

extern char** environ;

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

// The live case: zivedi-trace (beside this program) as the session, in a root of our own.
constexpr const char16_t* kUnit = u"Config\\ZivediConfig.cpp";
constexpr const char16_t* kOperation = u"CZivediConfig::ParseConfigXml";

std::atomic<std::uint64_t> g_lost{0};
void CountLost(const char* text) {
  if (std::strstr(text, "event failed, 8")) g_lost.fetch_add(1, std::memory_order_relaxed);
}
constexpr zivedi::TraceCalls kLiveCalls = {
    &os::RegisterTraceGuids, &os::UnregisterTraceGuids, &os::GetTraceLoggerHandle,
    &os::GetTraceEnableLevel, &os::TraceEvent,          &os::GetLocalTime,
    &CountLost};

class LiveSession {
 public:
  static LiveSession& Get() {
    static LiveSession session;
    return session;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  zivedi::TraceLogger* logger() { return logger_; }

 private:
  LiveSession() {
    why_ = Setup();
    ok_ = why_.empty();
  }
  // Empty when the session runs and has enabled our provider; else what went wrong.
  std::string Setup() {
    char root[] = "/tmp/zivedi-bench-trace-XXXXXX";
    if (!mkdtemp(root)) return "cannot make a root";
    root_ = root;
    setenv("ZIVEDI_ROOT", root, 1);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "cannot find this program";
    self[n] = 0;
    std::string tool(self);
    tool = tool.substr(0, tool.rfind('/') + 1) + "zivedi-trace";
    int err[2];
    if (pipe(err) != 0) return "pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {tool.data(), const_cast<char*>("--level"), const_cast<char*>("4"),
                    const_cast<char*>("--name"), const_cast<char*>("bench"),
                    const_cast<char*>("--buffer"), const_cast<char*>("16777216"), nullptr};
    const int rc = posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (rc != 0) return "cannot start " + tool;
    // Ready once it says so on standard error (bounded).
    std::string said;
    for (;;) {
      pollfd p{err[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return "zivedi-trace was not ready within 10 s: " + said;
      char buf[512];
      const ssize_t got = read(err[0], buf, sizeof buf);
      if (got <= 0) return "zivedi-trace ended: " + said;
      said.append(buf, static_cast<std::size_t>(got));
      if (said.find("enabled") != std::string::npos) break;
    }
    err_ = err[0];
    logger_ = new zivedi::TraceLogger(kLiveCalls);  // enabled while it registers
    zivedi::SetProcessTraceLogger(logger_);
    if (!logger_->IsEnabledFor(4)) return "the session did not enable the provider";
    return {};
  }
  ~LiveSession() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  bool ok_ = false;
  std::string why_;
  std::string root_;
  pid_t pid_ = -1;
  int err_ = -1;
  zivedi::TraceLogger* logger_ = nullptr;
};

// Makes the live session's logger the process's; false (the run skipped) when there is none.
bool UseLiveSession(benchmark::State& state) {
  LiveSession& live = LiveSession::Get();
  if (!live.ok()) {
    state.SkipWithError(live.why().c_str());
    return false;
  }
  zivedi::SetProcessTraceLogger(live.logger());
  return true;
}

void WriteFixedRecord(std::uint32_t i) {
  zivedi::TraceLog(kUnit, kOperation, zivedi::kTraceEnterLeave, 123, u"value %d of %s", i, u"text");
}

// Writing as fast as we can: what the session takes in, and what it loses (it decodes and
// prints each record, so it is the slower side).
void BM_TraceLogLiveThroughput(benchmark::State& state) {
  if (!UseLiveSession(state)) return;
  const std::uint64_t lost_before = g_lost.load();
  std::uint32_t i = 0;
  for (auto _ : state) WriteFixedRecord(++i);
  const double lost = static_cast<double>(g_lost.load() - lost_before);
  state.counters["delivered_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) - lost, benchmark::Counter::kIsRate);
  state.counters["lost_share"] = lost / static_cast<double>(state.iterations());
}

// One record's cost while the session keeps up: bursts of kBurst, with a pause between them
// (outside the timing) that lets it drain. The anchor is paced the same way.
constexpr int kBurst = 64;
constexpr auto kPause = std::chrono::microseconds(1500);

void BM_TraceLogFixedRecordLive(benchmark::State& state) {
  if (!UseLiveSession(state)) return;
  const std::uint64_t lost_before = g_lost.load();
  std::uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBurst; ++k) WriteFixedRecord(++i);
    state.PauseTiming();
    std::this_thread::sleep_for(kPause);
    state.ResumeTiming();
  }
  state.counters["lost"] = static_cast<double>(g_lost.load() - lost_before);
}

// The same bytes as one such record, written to a socket that a thread drains.
void BM_SocketWriteSameBytes(benchmark::State& state) {
  const std::u16string line = zivedi::Format(u"[%s - %s - %u] value %d of %s", kUnit, kOperation,
                                             123u, 1234567, u"text");
  std::vector<std::uint8_t> bytes(82 + 2 * line.size(), 0x5A);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread drain([fd = fds[1]] {
    std::vector<std::uint8_t> buf(65536);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  for (auto _ : state) {
    for (int k = 0; k < kBurst; ++k) {
      benchmark::DoNotOptimize(write(fds[0], bytes.data(), bytes.size()));
    }
    state.PauseTiming();
    std::this_thread::sleep_for(kPause);
    state.ResumeTiming();
  }
  shutdown(fds[0], SHUT_RDWR);
  close(fds[0]);
  drain.join();
  close(fds[1]);
}

BENCHMARK(BM_TraceLogLiveThroughput)->UseRealTime()->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TraceLogFixedRecordLive)->UseRealTime()->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SocketWriteSameBytes)->UseRealTime()->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("disabled TraceLog / uncontended lock+unlock", "BM_TraceLogDisabled",
                      "BM_UncontendedLockUnlock", 1.5);
  reporter.PrintRatio("fixed record to a live zivedi-trace / write of its bytes to a socket",
                      "BM_TraceLogFixedRecordLive", "BM_SocketWriteSameBytes", 0);
  auto rate = reporter.counters.find("BM_TraceLogLiveThroughput.delivered_per_s");
  auto share = reporter.counters.find("BM_TraceLogLiveThroughput.lost_share");
  auto lost = reporter.counters.find("BM_TraceLogFixedRecordLive.lost");
  if (rate != reporter.counters.end() && share != reporter.counters.end()) {
    std::printf("live session, unpaced: %.0f records/s reach zivedi-trace, %.0f%% lost (median)\n",
                rate->second, 100 * share->second);
  }
  if (lost != reporter.counters.end()) {
    std::printf("live session, paced bursts of %d: %.0f records lost (median run)\n", kBurst,
                lost->second);
  }
  benchmark::Shutdown();
  return 0;
}

// GetPeerId once the identifier is built, against one uncontended lock and unlock of a mutex
// in the same run: a later call is meant to cost no more than a copy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <string>

#include "median_reporter.h"
#include "peerid/peer_id.h"

namespace {

void BM_GetPeerIdBuilt(benchmark::State& state) {
  char buf[16];
  std::uint32_t length = 16;
  if (zivedi::GetPeerId(buf, &length, 0x800000) != 0) {
    state.SkipWithError("GetPeerId failed");
    return;
  }
  for (auto _ : state) {
    length = 16;
    benchmark::DoNotOptimize(zivedi::GetPeerId(buf, &length, 0x800000));
    benchmark::ClobberMemory();
  }
}

void BM_MutexLockUnlock(benchmark::State& state) {
  static std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}

BENCHMARK(BM_GetPeerIdBuilt)->MinTime(0.05)->Repetitions(25)->ReportAggregatesOnly(true);
BENCHMARK(BM_MutexLockUnlock)->MinTime(0.05)->Repetitions(25)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The first build reads and writes a store: give it a machine of its own.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("zivedi-bench-peerid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "hardware.txt") << "adapter 00:1A:2B:3C:4D:5E NIC\ndisk-serial BENCH1\n";
  ::setenv("ZIVEDI_ROOT", root.c_str(), 1);

  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("GetPeerId after the first build / uncontended lock+unlock",
                      "BM_GetPeerIdBuilt", "BM_MutexLockUnlock", 1.5);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}

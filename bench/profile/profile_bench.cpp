// Reading every key of a settings file (parse, list the sections, list each one's keys and
// look each key up) must cost time in proportion to the file: 12,000 sections of one key
// against 1,200 in the same run, target at most 15 for the ten times larger file.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "median_reporter.h"
#include "os_posix/ini_text.h"

namespace {

namespace ini = os::posix::ini;

std::string MakeFile(int sections) {
  std::string text;
  for (int i = 0; i < sections; ++i) {
    text += "[Section" + std::to_string(i) + "]\r\nKey=value " + std::to_string(i) + "\r\n";
  }
  return text;
}

template <int kSections>
void BM_EveryKey(benchmark::State& state) {
  const std::string text = MakeFile(kSections);
  for (auto _ : state) {
    const ini::File f = ini::Parse(text);
    std::size_t found = 0;
    for (const std::u16string& s : ini::SectionNames(f)) {
      for (const std::u16string& k : ini::KeyNames(f, s)) found += ini::Find(f, s, k).has_value();
    }
    if (found != kSections) state.SkipWithError("a key was not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EveryKey1200(benchmark::State& state) { BM_EveryKey<1200>(state); }
void BM_EveryKey12000(benchmark::State& state) { BM_EveryKey<12000>(state); }

BENCHMARK(BM_EveryKey1200)->MinTime(0.1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_EveryKey12000)->MinTime(0.1)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("every key of 12,000 sections / of 1,200 sections", "BM_EveryKey12000",
                      "BM_EveryKey1200", 15);
  benchmark::Shutdown();
  return 0;
}

#pragma once
// Prints the usual table and keeps the median real time of every benchmark run with
// repetitions, so that main can print ratios against the anchor measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zivedi::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        for (const auto& [name, counter] : run.counters) {
          counters[run.run_name.function_name + "." + name] = counter.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "LABEL: ours / anchor = R (target <= T)"; nothing when either is missing (filtered out).
  void PrintRatio(const char* label, const std::string& ours, const std::string& anchor,
                  double target) {
    auto a = medians.find(ours);
    auto b = medians.find(anchor);
    if (a == medians.end() || b == medians.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    char line[192];
    if (target > 0) {
      std::snprintf(line, sizeof line, "%s (median): %.3f (target <= %.2f) %s\n", label, ratio,
                    target, ratio <= target ? "ok" : "ABOVE");
    } else {
      std::snprintf(line, sizeof line, "%s (median): %.3f\n", label, ratio);
    }
    GetOutputStream() << line << std::flush;
  }

  std::map<std::string, double> medians;
  std::map<std::string, double> counters;
};

// Random interleaving of repetitions first; later arguments may still override it.
inline void InitializeInterleaved(int argc, char** argv) {
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

}  // namespace zivedi::bench

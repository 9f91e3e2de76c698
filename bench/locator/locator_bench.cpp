// The tree search for a browser's executable against find(1) on the same tree in the same run:
// 2,000 folders and 20,000 files, the one looked for met last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZIVEDICommon/BrowserManager.h"
#include "median_reporter.h"
#include "os/find_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  std::string target;  // the file name met last, depth first in enumeration order

  Tree() {
    char pattern[] = "/tmp/zivedi-bench-locator-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root = pattern;
    // 40 folders of 49 folders each: 2,000 folders; 10 files in each but the root.
    int serial = 0;
    for (int t = 0; t < 40; ++t) {
      const fs::path top = root / ("d" + std::to_string(t));
      fs::create_directory(top);
      for (int f = 0; f < 10; ++f) std::ofstream(top / ("f" + std::to_string(serial++) + ".dat"));
      for (int s = 0; s < 49; ++s) {
        const fs::path sub = top / ("s" + std::to_string(s));
        fs::create_directory(sub);
        for (int f = 0; f < 10; ++f) std::ofstream(sub / ("f" + std::to_string(serial++) + ".dat"));
      }
    }
    LastMet(root.u16string());
    if (target.empty()) std::abort();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The order the search meets files in: each folder's entries as listed, a folder's tree
  // before the entries after it.
  void LastMet(const std::u16string& dir) {
    os::FindData e;
    const os::FindHandle f = os::FindFirstFile(dir + u"/*.*", &e);
    if (!f) return;
    do {
      if (e.file_name == u"." || e.file_name == u"..") continue;
      if (e.attributes & os::kFileAttributeDirectory) {
        LastMet(dir + u"/" + e.file_name);
      } else {
        target = fs::path(e.file_name).string();
      }
    } while (os::FindNextFile(f, &e));
  }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

void BM_GetFilePathByDir(benchmark::State& state) {
  Tree& tree = TheTree();
  const std::u16string dir = tree.root.u16string();
  const std::u16string name = fs::path(tree.target).u16string();
  for (auto _ : state) {
    std::u16string found;
    if (!zivedi::GetFilePathByDir(dir, name, found)) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindIname(benchmark::State& state) {
  Tree& tree = TheTree();
  const std::string dir = tree.root.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const char* argv[] = {"find", dir.c_str(), "-iname", tree.target.c_str(), "-print", "-quit",
                          nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("find did not start");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(BM_GetFilePathByDir)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_FindIname)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("GetFilePathByDir 20,000 files / find -iname -print -quit",
                      "BM_GetFilePathByDir", "BM_FindIname", 1.5);
  benchmark::Shutdown();
  return 0;
}

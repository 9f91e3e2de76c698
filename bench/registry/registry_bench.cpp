// `zivedi-reg import` of 100,000 values under one key, then a query of one of them through the
// registry functions, against writing the same .reg text to a file with one fsync (the least
// any import that keeps its data must do). Target: at most 3 times the anchor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "median_reporter.h"
#include "os/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kValues = 100000;

fs::path Work() {
  const char* root = std::getenv("ZIVEDI_ROOT");
  static const fs::path work = fs::path(root && *root ? root : fs::temp_directory_path().string()) /
                               ("bench-registry-" + std::to_string(::getpid()));
  return work;
}

const std::string& Text() {
  static const std::string text = [] {
    std::string t = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
    char line[96];
    for (int i = 0; i < kValues; ++i) {
      std::snprintf(line, sizeof line, "\"value %06d\"=\"C:\\\\Program Files\\\\Korvel\\\\%06d\"\n", i, i);
      t += line;
    }
    return t;
  }();
  return text;
}

bool WriteSynced(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string Tool() { return (fs::read_symlink("/proc/self/exe").parent_path() / "zivedi-reg").string(); }

void BM_ImportAndQuery(benchmark::State& state) {
  const fs::path root = Work() / "root";
  const fs::path file = Work() / "import.reg";
  fs::create_directories(Work());
  if (!WriteSynced(file, Text())) return state.SkipWithError("cannot write the import file");
  ::setenv("ZIVEDI_ROOT", root.c_str(), 1);
  const std::string tool = Tool();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("import"),
                    const_cast<char*>(file.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int spawned = ::posix_spawn(&pid, tool.c_str(), &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return state.SkipWithError("zivedi-reg import failed");
    }
    char16_t buf[64];
    std::uint32_t size = sizeof buf;
    if (os::SHGetValue(os::kHkeyLocalMachine, u"SOFTWARE\\Bench", u"value 054321", nullptr, buf,
                       &size) != 0 ||
        std::u16string(buf) != u"C:\\Program Files\\Korvel\\054321") {
      return state.SkipWithError("the value imported is not there");
    }
  }
}

void BM_WriteTextWithFsync(benchmark::State& state) {
  fs::create_directories(Work());
  const fs::path out = Work() / "anchor.reg";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    if (!WriteSynced(out, Text())) return state.SkipWithError("cannot write the anchor file");
  }
}

BENCHMARK(BM_ImportAndQuery)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteTextWithFsync)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("zivedi-reg import of 100,000 values and a query / the text written with one fsync",
                      "BM_ImportAndQuery", "BM_WriteTextWithFsync", 3.0);
  fs::remove_all(Work());
  benchmark::Shutdown();
  return 0;
}

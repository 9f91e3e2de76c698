// The posix registry grows with its hives and imports, never with their square: each case is
// timed at 10,000 and at 100,000 (values or keys), and the ratio of ten times the work is at
// most 15 (10 for work in proportion, the rest for the n log n of lookups and caches).
//   import         zivedi-reg import of that many values under one key, then a query of one
//   descending     zivedi-reg import of that many subkeys of one key, in descending order
//   delete         zivedi-reg import that deletes that many sibling keys, in their order
//   query          a query of one value in a hive of one key with that many values, read afresh
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "median_reporter.h"
#include "os/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSmall = 10000, kLarge = 100000;
constexpr double kTarget = 15.0;
constexpr const char* kHead = "Windows Registry Editor Version 5.00\n\n";

fs::path Work() {
  const char* root = std::getenv("ZIVEDI_ROOT");
  static const fs::path work = fs::path(root && *root ? root : fs::temp_directory_path().string()) /
                               ("bench-registry-" + std::to_string(::getpid()));
  return work;
}
fs::path Root() { return Work() / "root"; }
fs::path MachineHive() { return Root() / "registry" / "HKEY_LOCAL_MACHINE.reg"; }

std::string Values(int n) {
  std::string t = std::string(kHead) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
  char line[96];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "\"value %06d\"=\"C:\\\\Program Files\\\\Korvel\\\\%06d\"\n", i, i);
    t += line;
  }
  return t;
}

// [PREFIX...\k000000] and on, `n` of them; descending from the last when `down`.
std::string KeyLines(int n, const char* prefix, bool down) {
  std::string t = kHead;
  char line[96];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "[%sHKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\k%06d]\n\n", prefix,
                  down ? n - 1 - i : i);
    t += line;
  }
  return t;
}

bool WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

bool Import(const fs::path& file) {
  static const std::string tool =
      (fs::read_symlink("/proc/self/exe").parent_path() / "zivedi-reg").string();
  char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("import"),
                  const_cast<char*>(file.c_str()), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = ::posix_spawn(&pid, tool.c_str(), &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::u16string Query(const char16_t* value) {
  char16_t buf[64] = {};
  std::uint32_t size = sizeof buf - 2;
  if (os::SHGetValue(os::kHkeyLocalMachine, u"SOFTWARE\\Bench", value, nullptr, buf, &size) != 0) {
    return u"";
  }
  return buf;
}

std::uint32_t SubkeyCount() {
  os::UniqueRegKey k;
  std::uint32_t n = 0;
  if (os::RegOpenKeyEx(os::kHkeyLocalMachine, u"SOFTWARE\\Bench", os::kKeyRead, &k) != 0) return 0;
  while (os::RegEnumKey(k.get(), n, nullptr) == 0) ++n;
  return n;
}

// The files of each case and size, made once.
const fs::path& Input(const std::string& name, const std::function<std::string()>& make) {
  static std::map<std::string, fs::path> made;
  auto it = made.find(name);
  if (it == made.end()) {
    const fs::path p = Work() / (name + ".reg");
    WriteFile(p, make());
    it = made.emplace(name, p).first;
  }
  return it->second;
}

void BM_Import(benchmark::State& state, int n) {
  const fs::path& file = Input("values" + std::to_string(n), [n] { return Values(n); });
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Root());
    state.ResumeTiming();
    if (!Import(file)) return state.SkipWithError("zivedi-reg import failed");
    if (Query(u"value 005432") != u"C:\\Program Files\\Korvel\\005432") {
      return state.SkipWithError("the value imported is not there");
    }
  }
}

void BM_Descending(benchmark::State& state, int n) {
  const fs::path& file = Input("down" + std::to_string(n), [n] { return KeyLines(n, "", true); });
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Root());
    state.ResumeTiming();
    if (!Import(file)) return state.SkipWithError("zivedi-reg import failed");
    state.PauseTiming();
    const bool all = SubkeyCount() == static_cast<std::uint32_t>(n);
    state.ResumeTiming();
    if (!all) return state.SkipWithError("not every key was imported");
  }
}

void BM_Delete(benchmark::State& state, int n) {
  const std::string hive = KeyLines(n, "", false);
  const fs::path& file = Input("delete" + std::to_string(n), [n] { return KeyLines(n, "-", false); });
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Root());
    const bool written = WriteFile(MachineHive(), hive);
    state.ResumeTiming();
    if (!written) return state.SkipWithError("cannot write the hive");
    if (!Import(file)) return state.SkipWithError("zivedi-reg import failed");
    state.PauseTiming();
    const bool none = SubkeyCount() == 0;
    state.ResumeTiming();
    if (!none) return state.SkipWithError("keys are left");
  }
}

void BM_Query(benchmark::State& state, int n) {
  const std::string hive = Values(n);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Root());
    const bool written = WriteFile(MachineHive(), hive);  // a file of its own: read afresh
    state.ResumeTiming();
    if (!written) return state.SkipWithError("cannot write the hive");
    if (Query(u"value 005432") != u"C:\\Program Files\\Korvel\\005432") {
      return state.SkipWithError("the value is not found");
    }
  }
}

struct Case {
  const char* name;
  void (*run)(benchmark::State&, int);
  const char* label;
};
const Case kCases[] = {
    {"import", BM_Import, "import of 100,000 values and a query / of 10,000"},
    {"descending", BM_Descending, "import of 100,000 subkeys in descending order / of 10,000"},
    {"delete", BM_Delete, "import deleting 100,000 sibling keys / 10,000"},
    {"query", BM_Query, "a query in a key of 100,000 values / of 10,000"},
};

std::string Name(const Case& c, int n) { return std::string(c.name) + "/" + std::to_string(n); }

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ZIVEDI_ROOT", Root().c_str(), 1);
  for (const Case& c : kCases) {
    for (int n : {kSmall, kLarge}) {
      // As many steps of the small case as one of the large, so that both are measured alike.
      benchmark::RegisterBenchmark(Name(c, n).c_str(), c.run, n)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(kLarge / n)
          ->Repetitions(11)
          ->ReportAggregatesOnly(true);
    }
  }
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Case& c : kCases) {
    reporter.PrintRatio(c.label, Name(c, kLarge), Name(c, kSmall), kTarget);
  }
  fs::remove_all(Work());
  benchmark::Shutdown();
  return 0;
}

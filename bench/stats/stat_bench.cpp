// PostStatUrl as its caller sees it, while the worker sends to a live zivedi-server on
// loopback, against pushing the same URL onto a mutex-guarded deque. The ratio is of times per
// URL, ours over the anchor's; target at most 2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ZIVEDICommon/stat_sender.h"
#include "median_reporter.h"

extern char** environ;

namespace {

// Every repetition queues this many URLs; a fixed count keeps the queue's memory bounded,
// since the worker sends far fewer meanwhile.
constexpr benchmark::IterationCount kPosts = 100000;

std::u16string g_url;

void BM_PostStatUrl(benchmark::State& state) {
  // A short wait at destruction: what is left queued is dropped, not sent.
  zivedi::StatSender sender(100);
  sender.PostStatUrl(g_url);  // the worker is up and sending before the clock starts
  for (auto _ : state) sender.PostStatUrl(g_url);
}

void BM_MutexDequePush(benchmark::State& state) {
  std::mutex lock;
  std::deque<std::u16string> queue;
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(lock);
    queue.push_back(g_url);
  }
  benchmark::DoNotOptimize(queue.size());
}

BENCHMARK(BM_PostStatUrl)->UseRealTime()->Iterations(kPosts)->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MutexDequePush)->UseRealTime()->Iterations(kPosts)->Repetitions(15)
    ->ReportAggregatesOnly(true);

struct Server {
  pid_t pid = -1;
  std::string address;
};

// zivedi-server from beside this program, on a free loopback address, its lines in `log`.
Server StartServer(const std::filesystem::path& log) {
  Server s;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zivedi-server";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = exe.string();
  char address_flag[] = "--address";
  char address_auto[] = "auto";
  char* argv[] = {program.data(), address_flag, address_auto, nullptr};
  const int rc = ::posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    s.pid = -1;
    return s;
  }
  const std::string ready = "zivedi-server: ready on ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::string line;
    if (std::getline(in, line) && line.rfind(ready, 0) == 0) {
      s.address = line.substr(ready.size(), line.find(' ', ready.size()) - ready.size());
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "zivedi-bench-stats-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  if (!std::getenv("ZIVEDI_ROOT")) ::setenv("ZIVEDI_ROOT", (dir + "/root").c_str(), 1);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  const std::filesystem::path log = std::filesystem::path(dir) / "server.txt";
  Server server = StartServer(log);
  if (server.address.empty()) {
    std::fprintf(stderr, "bench-stats: zivedi-server did not start\n");
    if (server.pid > 0) ::kill(server.pid, SIGKILL);
    return 1;
  }
  ::setenv("ZIVEDI_STAT_HOST", server.address.c_str(), 1);
  std::u16string url;
  g_url = zivedi::BuildStatUrl(url, u"3", u"&value1=%s&value2=%d&value3=%s", u"1", 0,
                               u"chrome.exe");

  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("PostStatUrl / mutex-guarded deque push, time per URL", "BM_PostStatUrl",
                      "BM_MutexDequePush", 2.0);
  benchmark::Shutdown();

  std::size_t sent = 0;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) sent += line.find(" 8099 GET ") != std::string::npos;
  }
  std::printf("zivedi-server answered %zu statistics requests during the run\n", sent);
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

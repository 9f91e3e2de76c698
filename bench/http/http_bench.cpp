// DownLoadFile of an 8 MiB document from zivedi-server on a loopback address into a file,
// against libcurl's easy interface writing the same URL into a file (target at most 1.0); and
// the memory the download holds at its peak, against the body plus 64 KiB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "ZIVEDICommon/httpdownload.h"
#include "median_reporter.h"

// Live heap bytes and their peak, to see what a download holds at once.
namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
constexpr std::size_t kHeader = 16;
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const long long live = g_live += static_cast<long long>(n);
  long long peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  g_live -= static_cast<long long>(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr std::size_t kBodySize = 8u << 20;

struct Fixture {
  std::filesystem::path dir;
  pid_t server = -1;
  std::string url;
  std::filesystem::path ours, theirs;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("zivedi-bench-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "docs");
    std::string body(kBodySize, '\0');
    std::mt19937 gen(7);
    for (char& c : body) c = static_cast<char>(gen());
    std::ofstream(dir / "docs" / "big.xml", std::ios::binary) << body;
    ours = dir / "ours.xml";
    theirs = dir / "curl.xml";
    Start();
  }
  ~Fixture() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // zivedi-server from beside this program, on a free loopback address.
  void Start() {
    const std::string exe =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zivedi-server").string();
    const std::string root = (dir / "docs").string();
    int out[2];
    if (::pipe(out) != 0) std::abort();
    server = ::fork();
    if (server == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(exe.c_str(), exe.c_str(), "--address", "auto", "--root", root.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string ready = "zivedi-server: ready on ";
    if (line.rfind(ready, 0) != 0) {
      std::fprintf(stderr, "zivedi-server (%s) did not say it was ready: %s\n", exe.c_str(),
                   line.c_str());
      std::exit(1);
    }
    const std::string address = line.substr(ready.size(), line.find(' ', ready.size()) - ready.size());
    url = "http://" + address + "/config/big.xml";
    // Its later lines are not read: one per request would fill the pipe.
    ::close(out[0]);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::size_t WriteToStream(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

void BM_DownLoadFile(benchmark::State& state) {
  Fixture& f = F();
  const std::u16string url(f.url.begin(), f.url.end());
  const std::u16string path = f.ours.u16string();
  long long worst = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    g_peak = base;
    if (zivedi::DownLoadFile(url.c_str(), path.c_str()) != 1) {
      state.SkipWithError("DownLoadFile failed");
      break;
    }
    worst = std::max(worst, g_peak.load() - base);
  }
  state.counters["peak_heap"] = static_cast<double>(worst);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

void BM_CurlEasy(benchmark::State& state) {
  Fixture& f = F();
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    std::FILE* out = std::fopen(f.theirs.c_str(), "wb");
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToStream);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);  // one connection per download, as ours
    const CURLcode rc = curl_easy_perform(curl);
    std::fclose(out);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

BENCHMARK(BM_DownLoadFile)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlEasy)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("DownLoadFile 8 MiB / libcurl easy into a file", "BM_DownLoadFile",
                      "BM_CurlEasy", 1.0);
  auto peak = reporter.counters.find("BM_DownLoadFile.peak_heap");
  if (peak != reporter.counters.end()) {
    const double limit = static_cast<double>(kBodySize + 64 * 1024);
    std::printf("DownLoadFile peak heap / (body + 64 KiB) (median): %.4f (target <= 1.00) %s\n",
                peak->second / limit, peak->second <= limit ? "ok" : "ABOVE");
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}

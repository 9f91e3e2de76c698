// Notifications of 1 KB through the module's callback pipe, up to the data-callback thread's
// queue, against a bare Unix-domain socket pair carrying the same framed bytes to a reader
// thread. Throughput (a batch of notifications per iteration) and one-way latency (one
// notification, then wait for its arrival). Both ratios are times, ours over the anchor's:
// targets are at most 2 (at least half the anchor's throughput, at most twice its latency).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZIVEDICommon/ClientNamedPipe.h"
#include "ZIVEDIIPC/ipc_protocol.h"
#include "median_reporter.h"
#include "os/file.h"
#include "os/message.h"
#include "os/named_pipe.h"
#include "os/thread.h"

namespace {

constexpr std::int32_t kBody = 1024;
constexpr int kBatch = 64;

std::vector<std::uint8_t> FramedNotification() {
  std::vector<std::uint8_t> bytes(zivedi::kHeaderSize + kBody, 'n');
  zivedi::PacketHeader header{};
  zivedi::PackageHeader(&header, kBody, 2);
  std::memcpy(bytes.data(), &header, sizeof header);
  const char session[] = "session: bench\r\n";
  std::memcpy(bytes.data() + zivedi::kHeaderSize, session, sizeof session - 1);
  return bytes;
}

// Where a notification counts as delivered: a count the writer can wait on.
struct Arrivals {
  std::atomic<std::uint64_t> count{0};
  void Add() {
    count.fetch_add(1, std::memory_order_release);
    count.notify_all();
  }
  void WaitFor(std::uint64_t n) {
    for (std::uint64_t seen = count.load(std::memory_order_acquire); seen < n;
         seen = count.load(std::memory_order_acquire)) {
      count.wait(seen);
    }
  }
};

// The module's side: a manager serving its callback pipe, and a data-callback thread that
// takes each body off its queue.
struct ModulePipe {
  Arrivals arrivals;
  os::UniqueHandle client;
  std::string error;

  ModulePipe() {
    std::atomic<os::ThreadId> sink_id{0};
    std::thread([this, &sink_id] {
      os::Message m;
      os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
      sink_id = os::GetCurrentThreadId();
      sink_id.notify_all();
      while (os::GetMessage(&m, os::kNullWindow, zivedi::kMsgFirst, zivedi::kMsgLast) > 0) {
        if (m.message != zivedi::kMsgDataCallBack) continue;
        delete[] reinterpret_cast<std::uint8_t*>(m.lParam);
        arrivals.Add();
      }
    }).detach();
    sink_id.wait(0);
    zivedi::CNamedPipeManager::Settings settings;
    settings.serverPipeName = u"\\\\.\\pipe\\zivedi-bench-no-service";
    // Its threads live as long as the process.
    auto* manager = new zivedi::CNamedPipeManager(settings);
    const std::u16string channel = u"zivedi-bench-callback";
    manager->Initialize(sink_id, channel);  // 7: no service, the callback pipe is served anyway
    const std::u16string name = u"\\\\.\\pipe\\" + channel;
    for (int i = 0; i < 500 && !client; ++i) {
      client = os::CreateFile(name, os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting, 0);
      if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!client) error = "callback pipe not opened, error " + std::to_string(os::GetLastError());
  }
  bool Write(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t n = 0;
    return os::WriteFile(client.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                         &n) &&
           n == bytes.size();
  }
};

// The anchor: a socket pair and a reader thread that reads header and body as they are framed.
struct BareSocket {
  Arrivals arrivals;
  int fds[2] = {-1, -1};
  std::string error;

  static bool ReadAll(int fd, void* p, std::size_t n) {
    auto* b = static_cast<std::uint8_t*>(p);
    while (n) {
      ssize_t got = ::recv(fd, b, n, MSG_WAITALL);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  BareSocket() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error = "socketpair failed";
      return;
    }
    std::thread([this, fd = fds[1]] {
      for (;;) {
        zivedi::PacketHeader header;
        if (!ReadAll(fd, &header, sizeof header)) return;
        std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[header.bodyLen + 1]);
        if (!ReadAll(fd, body.get(), static_cast<std::size_t>(header.bodyLen))) return;
        body[header.bodyLen] = 0;
        benchmark::DoNotOptimize(body.get());
        arrivals.Add();
      }
    }).detach();
  }
  bool Write(const std::vector<std::uint8_t>& bytes) {
    return ::send(fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
};

template <class Transport>
Transport& Shared() {
  static Transport transport;
  return transport;
}

template <class Transport>
void Throughput(benchmark::State& state) {
  Transport& t = Shared<Transport>();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  const auto bytes = FramedNotification();
  std::uint64_t target = t.arrivals.count.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!t.Write(bytes)) return state.SkipWithError("write failed");
    }
    target += kBatch;
    t.arrivals.WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(bytes.size()));
}

template <class Transport>
void Latency(benchmark::State& state) {
  Transport& t = Shared<Transport>();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  const auto bytes = FramedNotification();
  std::uint64_t target = t.arrivals.count.load();
  for (auto _ : state) {
    if (!t.Write(bytes)) return state.SkipWithError("write failed");
    t.arrivals.WaitFor(++target);
  }
}

void BM_CallbackPipeThroughput(benchmark::State& s) { Throughput<ModulePipe>(s); }
void BM_BareSocketThroughput(benchmark::State& s) { Throughput<BareSocket>(s); }
void BM_CallbackPipeLatency(benchmark::State& s) { Latency<ModulePipe>(s); }
void BM_BareSocketLatency(benchmark::State& s) { Latency<BareSocket>(s); }

#define ZIVEDI_PIPE_BENCH(fn) \
  BENCHMARK(fn)->UseRealTime()->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true)
ZIVEDI_PIPE_BENCH(BM_CallbackPipeThroughput);
ZIVEDI_PIPE_BENCH(BM_BareSocketThroughput);
ZIVEDI_PIPE_BENCH(BM_CallbackPipeLatency);
ZIVEDI_PIPE_BENCH(BM_BareSocketLatency);

}  // namespace

int main(int argc, char** argv) {
  // Machine-wide places of our own, never the real install's.
  std::string root_template =
      (std::filesystem::temp_directory_path() / "zivedi-bench-pipes-XXXXXX").string();
  if (!::mkdtemp(root_template.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("ZIVEDI_ROOT", root_template.c_str(), 1);
  // The module prints a line per pipe read, as it does on the host's console; those go to
  // /dev/null and the report to the real standard output.
  std::fflush(stdout);
  const int real_stdout = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  ::close(null);
  // Collected and written through the saved descriptor at the end: reopening it by path would
  // truncate a file that standard output was redirected to.
  std::ostringstream report;

  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("callback pipe / bare socket, time per 1 KB notification (throughput)",
                      "BM_CallbackPipeThroughput", "BM_BareSocketThroughput", 2.0);
  reporter.PrintRatio("callback pipe / bare socket, one-way latency of a 1 KB notification",
                      "BM_CallbackPipeLatency", "BM_BareSocketLatency", 2.0);
  benchmark::Shutdown();
  const std::string text = report.str();
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(real_stdout, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_template, ec);
  // The manager's threads never end; leave without running static destructors under them.
  std::_Exit(0);
}

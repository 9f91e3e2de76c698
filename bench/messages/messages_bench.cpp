// Latency of one posted thread message hop: two threads play ping-pong through their message
// queues, against the same ping-pong over a bare mutex + condition variable queue. Prints the
// ratio of the two round trips (the target is at most 1.2 on the posix build).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "os/message.h"
#include "os/thread.h"

namespace {

constexpr std::uint32_t kPing = os::kWmUser + 101;

void BM_ThreadMessagePingPong(benchmark::State& state) {
  os::Message m;
  os::PeekMessage(&m, os::kNullWindow, 0, 0, os::kPmNoRemove);
  const os::ThreadId self = os::GetCurrentThreadId();
  std::promise<void> ready;
  os::ThreadId echo_id = 0;
  os::UniqueHandle echo = os::CreateThread(
      [&]() -> std::uint32_t {
        os::Message in;
        os::PeekMessage(&in, os::kNullWindow, 0, 0, os::kPmNoRemove);
        ready.set_value();
        while (os::GetMessage(&in, os::kNullWindow, 0, 0) > 0) {
          os::PostThreadMessage(self, in.message, in.wParam + 1, 0);
        }
        return 0;
      },
      &echo_id);
  ready.get_future().wait();
  std::uintptr_t n = 0;
  for (auto _ : state) {
    if (!os::PostThreadMessage(echo_id, kPing, n, 0)) state.SkipWithError("post failed");
    os::GetMessage(&m, os::kNullWindow, 0, 0);
    n = m.wParam;
  }
  os::PostThreadMessage(echo_id, os::kWmQuit, 0, 0);
  os::WaitForThread(echo.get(), 10000);
  benchmark::DoNotOptimize(n);
}

// The anchor: the least a blocking cross-thread queue can do.
struct BareQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<os::Message> items;

  void Post(const os::Message& msg) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(msg);
    }
    cv.notify_one();
  }
  os::Message Get() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !items.empty(); });
    os::Message msg = items.front();
    items.pop_front();
    return msg;
  }
};

void BM_BareQueuePingPong(benchmark::State& state) {
  BareQueue to_echo, back;
  os::UniqueHandle echo = os::CreateThread([&]() -> std::uint32_t {
    for (;;) {
      os::Message in = to_echo.Get();
      if (in.message == os::kWmQuit) return 0;
      back.Post(os::Message{0, in.message, in.wParam + 1, 0});
    }
  });
  std::uintptr_t n = 0;
  for (auto _ : state) {
    to_echo.Post(os::Message{0, kPing, n, 0});
    n = back.Get().wParam;
  }
  to_echo.Post(os::Message{0, os::kWmQuit, 0, 0});
  os::WaitForThread(echo.get(), 10000);
  benchmark::DoNotOptimize(n);
}

// Wake-up latency swings with where the scheduler puts the two threads: many short
// repetitions, interleaved between the two benchmarks (see main), compared by their medians.
BENCHMARK(BM_ThreadMessagePingPong)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareQueuePingPong)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("thread message hop / bare queue hop (round trips)",
                      "BM_ThreadMessagePingPong", "BM_BareQueuePingPong", 1.2);
  benchmark::Shutdown();
  return 0;
}

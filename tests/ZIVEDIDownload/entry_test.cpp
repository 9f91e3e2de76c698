// The exported entry and the main thread, driven in-process through the start-up seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ZIVEDIDownload/entry.h"
#include "ZIVEDIDownload/startup.h"
#include "os/message.h"
#include "os/thread.h"
#include "os/window.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "trace_capture.h"

namespace {

// Dynamic initialisation at the default priority, like every other static of the module.
const bool g_provider_ready_for_statics = zivedi::trace_detail::ProcessLogger() != nullptr;

TEST(Entry, TraceProviderIsRegisteredBeforeOtherStaticObjects) {
  EXPECT_TRUE(g_provider_ready_for_statics);
  zivedi::TraceLogger* logger = zivedi::trace_detail::ProcessLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(logger->registered());
}

// "[.\ZIVEDIDownload - OPERATION - <line>] TEXT" is among the lines.
bool HasEntryLine(const std::vector<std::u16string>& lines, const std::u16string& operation,
                  const std::u16string& text) {
  const std::u16string head = u"[.\\ZIVEDIDownload - " + operation + u" - ";
  const std::u16string tail = u"] " + text;
  for (const std::u16string& l : lines) {
    if (l.size() <= head.size() + tail.size() || l.compare(0, head.size(), head) != 0 ||
        l.compare(l.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    const std::u16string number = l.substr(head.size(), l.size() - head.size() - tail.size());
    if (number.find_first_not_of(u"0123456789") == std::u16string::npos) return true;
  }
  return false;
}

constexpr auto kWait = std::chrono::seconds(20);
constexpr std::uint32_t kPing = os::kWmUser + 7;

// A counter to wait on, every wait bounded.
class Counter {
 public:
  void Add() {
    { std::lock_guard<std::mutex> l(m_); ++n_; }
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, kWait, [&] { return n_ >= n; });
  }
  void Open() { Add(); }
  bool Wait() { return WaitFor(1); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What the main thread's start-up saw, shared with the test body.
struct MainThreadProbe {
  Counter release;       // the test lets the start-up sequence finish
  Counter window_ready;  // the start-up sequence created its window
  Counter pinged;       // the window procedure ran
  std::atomic<os::ThreadId> startup_thread{0};
  std::atomic<os::ThreadId> window_thread{0};
  std::atomic<os::WindowHandle> window{0};
  std::atomic<std::uintptr_t> ping_value{0};
};
MainThreadProbe* g_probe = nullptr;

class PingWindow : public os::Window {
 protected:
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t,
                          bool& handled) override {
    if (message != kPing) {
      handled = false;
      return 0;
    }
    g_probe->window_thread = os::GetCurrentThreadId();
    g_probe->ping_value = wParam;
    g_probe->pinged.Add();
    return 0;
  }
};

// Stands in for the start-up sequence: like the real one it creates a window on the main
// thread before the message loop starts; it waits to be released so that Start is seen to
// return while start-up is still going on.
void ProbeStartup() {
  g_probe->startup_thread = os::GetCurrentThreadId();
  static PingWindow* window = new PingWindow;  // lives as long as the main thread
  if (window->Create(os::GetDesktopWindow())) g_probe->window = window->handle();
  g_probe->window_ready.Open();
  g_probe->release.Wait();
}

TEST(Entry, StartReturnsAtOnceAndTheMainThreadDispatchesWindowMessages) {
  // The main thread outlives the test, so what it touches is never freed.
  g_probe = new MainThreadProbe;
  MainThreadProbe& probe = *g_probe;
  auto* capture = new zivedi::testing::TraceCapture(4);  // in use by the main thread for good
  zivedi::SetStartupSequenceForTesting(&ProbeStartup);

  // Start-up is held back: Start must return 0 without waiting for it.
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(probe.window_ready.Wait()) << "main thread never ran its start-up sequence";
  ASSERT_NE(probe.window.load(), os::kNullWindow) << "start-up could not create its window";
  EXPECT_NE(probe.startup_thread.load(), os::GetCurrentThreadId());

  // Posted before the loop runs, from another thread: queued, then dispatched by the loop on
  // the main thread. No WM_QUIT is posted at any time.
  ASSERT_TRUE(os::PostMessage(probe.window, kPing, 42, 0)) << "error " << os::GetLastError();
  probe.release.Open();
  ASSERT_TRUE(probe.pinged.Wait()) << "window message was not dispatched by the main thread";
  EXPECT_EQ(probe.window_thread.load(), probe.startup_thread.load());
  EXPECT_EQ(probe.ping_value.load(), 42u);

  // The loop goes on afterwards and keeps dispatching.
  ASSERT_TRUE(os::PostMessage(probe.window, kPing, 43, 0)) << "error " << os::GetLastError();
  ASSERT_TRUE(probe.pinged.WaitFor(2)) << "the loop stopped after its first message";
  EXPECT_EQ(probe.ping_value.load(), 43u);

  std::vector<std::u16string> lines = capture->Lines();
  std::string all;
  for (const auto& l : lines) all += zivedi::WstringToUtf8String(l) + "\n";
  EXPECT_TRUE(HasEntryLine(lines, u"Start", u"Enter!")) << all;
  EXPECT_TRUE(HasEntryLine(lines, u"Start", u"Leave!")) << all;
  EXPECT_TRUE(HasEntryLine(lines, u"StartThreadFunc", u"Enter!")) << all;
  EXPECT_TRUE(HasEntryLine(lines, u"MessageLoop", u"Enter!")) << all;
  EXPECT_FALSE(HasEntryLine(lines, u"StartThreadFunc", u"Leave!")) << all;
  EXPECT_FALSE(HasEntryLine(lines, u"MessageLoop", u"Leave!")) << all;
}

}  // namespace

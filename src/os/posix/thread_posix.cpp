#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_object.h"
#include "os/thread.h"

namespace os {
namespace {

thread_local ThreadId t_id = 0;

struct ThreadObject : posix::KernelObject {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::uint32_t exit_code = 0;
};

struct StartBlock {
  std::function<std::uint32_t()> fn;
  std::shared_ptr<ThreadObject> object;
  ThreadId id = 0;
};

// Signals the thread's end from a thread_local made first, so destroyed last: a waiter then
// sees the thread's other thread_locals (its message queue, ...) already gone, as on Windows.
struct ExitSignal {
  std::shared_ptr<ThreadObject> object;
  std::uint32_t exit_code = 0;
  ~ExitSignal() {
    if (!object) return;
    {
      std::lock_guard<std::mutex> lock(object->mutex);
      object->done = true;
      object->exit_code = exit_code;
    }
    object->done_cv.notify_all();
  }
};

thread_local ExitSignal t_exit;

void* ThreadMain(void* p) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(p));
  t_id = start->id;
  t_exit.object = start->object;
  t_exit.exit_code = start->fn();
  return nullptr;
}

}  // namespace

// Ids come from a counter rather than the kernel's tid, so that the creator knows the new
// thread's id at once (as CreateThread reports it) without waiting for the thread to run.
// Threads the layer did not start (the process's first thread, std::thread) draw one on
// first use. Like Windows ids they are multiples of four and never 0.
static std::atomic<ThreadId> g_next_id{0x1000};

static ThreadId NewThreadId() {
  ThreadId id;
  do {
    id = g_next_id.fetch_add(4, std::memory_order_relaxed);
  } while (id == 0);
  return id;
}

ThreadId GetCurrentThreadId() {
  if (t_id == 0) t_id = NewThreadId();
  return t_id;
}

UniqueHandle CreateThread(std::function<std::uint32_t()> fn, ThreadId* id) {
  auto object = std::make_shared<ThreadObject>();
  auto start = std::make_unique<StartBlock>();
  start->fn = std::move(fn);
  start->object = object;
  start->id = NewThreadId();
  ThreadId new_id = start->id;
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&thread, &attr, ThreadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    SetLastError(ErrorFromErrno(rc));
    return UniqueHandle();
  }
  start.release();
  if (id) *id = new_id;
  return UniqueHandle(posix::InsertHandle(object));
}

UniqueHandle CreateThread(ThreadProc proc, void* arg, ThreadId* id) {
  return CreateThread([proc, arg] { return proc(arg); }, id);
}

bool WaitForThread(RawHandle thread, std::uint32_t timeout_ms) {
  auto object = posix::LookupHandleAs<ThreadObject>(thread);
  if (!object) return false;
  std::unique_lock<std::mutex> lock(object->mutex);
  if (timeout_ms == kInfinite) {
    object->done_cv.wait(lock, [&] { return object->done; });
    return true;
  }
  if (!object->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return object->done; })) {
    SetLastError(kErrorTimeout);
    return false;
  }
  return true;
}

}  // namespace os

namespace os {

void Sleep(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace os

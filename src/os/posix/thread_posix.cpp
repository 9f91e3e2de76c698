#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "credentials.h"
#include "kernel_object.h"
#include "os/thread.h"
#include "os/wait.h"

namespace os {
namespace {

thread_local ThreadId t_id = 0;

// Its eventfd is written once, when the thread has ended: a waitable object like Windows'.
struct ThreadObject : posix::WaitableObject {
  explicit ThreadObject(int fd) : done_fd(fd) {}
  ~ThreadObject() override { ::close(done_fd); }
  Watch BeginWait() override { return Watch(done_fd, false); }
  bool IsSignalled() override {
    pollfd p{done_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool TryAcquire() override { return IsSignalled(); }
  const int done_fd;
  std::atomic<std::uint32_t> exit_code{0};
};

struct StartBlock {
  std::function<std::uint32_t()> fn;
  std::shared_ptr<ThreadObject> object;
  ThreadId id = 0;
  bool drop_impersonation = false;
  posix::Credentials own;
};

// Signals the thread's end from a thread_local made first, so destroyed last: a waiter then
// sees the thread's other thread_locals (its message queue, ...) already gone, as on Windows.
struct ExitSignal {
  std::shared_ptr<ThreadObject> object;
  std::uint32_t exit_code = 0;
  ~ExitSignal() {
    if (!object) return;
    object->exit_code = exit_code;
    const std::uint64_t one = 1;
    (void)!::write(object->done_fd, &one, sizeof one);
  }
};

thread_local ExitSignal t_exit;

void* ThreadMain(void* p) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(p));
  t_id = start->id;
  if (start->drop_impersonation) posix::WearOwn(start->own);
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
  const int done_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (done_fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return UniqueHandle();
  }
  auto object = std::make_shared<ThreadObject>(done_fd);
  auto start = std::make_unique<StartBlock>();
  start->fn = std::move(fn);
  start->object = object;
  start->id = NewThreadId();
  start->drop_impersonation = posix::ImpersonatingThreadOwn(&start->own);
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
  static_cast<void>(start.release());  // the thread owns it now
  if (id) *id = new_id;
  return UniqueHandle(posix::InsertHandle(object));
}

UniqueHandle CreateThread(ThreadProc proc, void* arg, ThreadId* id) {
  return CreateThread([proc, arg] { return proc(arg); }, id);
}

bool WaitForThread(RawHandle thread, std::uint32_t timeout_ms) {
  if (!posix::LookupHandleAs<ThreadObject>(thread)) return false;
  switch (WaitForSingleObject(thread, timeout_ms)) {
    case kWaitObject0: return true;
    case kWaitTimeout: SetLastError(kErrorTimeout); return false;
    default: return false;
  }
}

}  // namespace os

namespace os {

void Sleep(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace os

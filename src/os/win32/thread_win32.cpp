#include <windows.h>

#include <memory>

#include "os/thread.h"

namespace os {
namespace {

struct StartBlock {
  std::function<std::uint32_t()> fn;
};

DWORD WINAPI ThreadMain(LPVOID p) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(p));
  return start->fn();
}

}  // namespace

UniqueHandle CreateThread(std::function<std::uint32_t()> fn, ThreadId* id) {
  auto start = std::make_unique<StartBlock>();
  start->fn = std::move(fn);
  DWORD tid = 0;
  HANDLE h = ::CreateThread(nullptr, 0, ThreadMain, start.get(), 0, &tid);
  if (h == nullptr) return UniqueHandle();
  static_cast<void>(start.release());  // the thread owns it now
  if (id) *id = tid;
  return UniqueHandle(reinterpret_cast<RawHandle>(h));
}

UniqueHandle CreateThread(ThreadProc proc, void* arg, ThreadId* id) {
  return CreateThread([proc, arg] { return proc(arg); }, id);
}

ThreadId GetCurrentThreadId() { return ::GetCurrentThreadId(); }

bool WaitForThread(RawHandle thread, std::uint32_t timeout_ms) {
  DWORD rc = ::WaitForSingleObject(reinterpret_cast<HANDLE>(thread), timeout_ms);
  if (rc == WAIT_OBJECT_0) return true;
  // A timed-out wait sets no last error itself, so callers could not tell it from a failure.
  if (rc == WAIT_TIMEOUT) ::SetLastError(ERROR_TIMEOUT);
  return false;
}

}  // namespace os

namespace os {

void Sleep(std::uint32_t ms) { ::Sleep(ms); }

}  // namespace os

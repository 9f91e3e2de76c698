#include <algorithm>

#include "message_queue.h"

namespace os {
namespace posix {
namespace {

// Removes the thread's queue and windows when the thread ends; what was still queued is lost,
// as on Windows.
struct QueueHolder {
  MessageQueue* queue = nullptr;
  ~QueueHolder() {
    if (queue == nullptr) return;
    std::unique_ptr<MessageQueue> doomed;  // destroyed outside the lock
    MessageRegistry& r = Registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    std::erase_if(r.windows, [&](const auto& entry) { return entry.second.queue == queue; });
    auto it = r.queues.find(queue->owner);
    if (it != r.queues.end()) {
      doomed = std::move(it->second);
      r.queues.erase(it);
    }
    queue = nullptr;
  }
};

thread_local QueueHolder t_queue;

struct Filter {
  bool any_window = true;
  std::vector<WindowHandle> windows;  // when !any_window: the windows let through (0: thread)
  std::uint32_t min = 0;
  std::uint32_t max = 0;

  bool Passes(const Message& m) const {
    if (min != 0 || max != 0) {
      if (m.message < min || m.message > max) return false;
    }
    return any_window || std::find(windows.begin(), windows.end(), m.window) != windows.end();
  }
};

// False with 1400 when the filter names no window. Another thread's window is no error: its
// messages are never in this queue, so nothing passes.
bool MakeFilter(WindowHandle window, std::uint32_t min, std::uint32_t max, Filter* filter) {
  filter->min = min;
  filter->max = max;
  if (window == kNullWindow) return true;
  filter->any_window = false;
  if (window == kThreadMessagesOnly) {
    filter->windows.push_back(kNullWindow);
    return true;
  }
  // The caller owns the windows whose messages it can get and is blocked here, so they cannot
  // change while it waits: one snapshot serves the whole call.
  MessageRegistry& r = Registry();
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  filter->windows = WindowFamily(r, window);
  return true;
}

// Posted messages first, in order; the quit flag only when none passes, and whatever the
// filter says.
bool Take(MessageQueue& q, const Filter& filter, bool remove, Message* out) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (filter.Passes(*it)) {
      *out = *it;
      if (remove) q.posted.erase(it);
      return true;
    }
  }
  if (q.quit) {
    *out = Message{kNullWindow, kWmQuit, static_cast<std::uintptr_t>(q.quit_code), 0};
    if (remove) q.quit = false;
    return true;
  }
  return false;
}

}  // namespace

MessageRegistry& Registry() {
  static MessageRegistry* registry = new MessageRegistry;  // outlives every thread's holder
  return *registry;
}

MessageQueue& CurrentQueue() {
  if (t_queue.queue == nullptr) {
    ThreadId id = GetCurrentThreadId();
    auto queue = std::make_unique<MessageQueue>(id);
    MessageQueue* raw = queue.get();
    MessageRegistry& r = Registry();
    {
      std::unique_lock<std::shared_mutex> lock(r.mutex);
      r.queues[id] = std::move(queue);
    }
    t_queue.queue = raw;
  }
  return *t_queue.queue;
}

MessageQueue* CurrentQueueIfAny() { return t_queue.queue; }

bool Enqueue(MessageQueue& queue, const Message& msg) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.posted.size() >= kPostedMessageLimit) {
      SetLastError(kErrorNotEnoughQuota);
      return false;
    }
    queue.posted.push_back(msg);
  }
  queue.arrived.notify_one();
  return true;
}

}  // namespace posix

bool PostThreadMessage(ThreadId thread, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
  posix::MessageRegistry& r = posix::Registry();
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  auto it = r.queues.find(thread);
  if (it == r.queues.end()) {
    SetLastError(kErrorInvalidThreadId);
    return false;
  }
  return posix::Enqueue(*it->second, Message{kNullWindow, message, wParam, lParam});
}

int GetMessage(Message* msg, WindowHandle window, std::uint32_t min, std::uint32_t max) {
  if (msg == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  posix::MessageQueue& q = posix::CurrentQueue();
  posix::Filter filter;
  if (!posix::MakeFilter(window, min, max, &filter)) return -1;
  std::unique_lock<std::mutex> lock(q.mutex);
  while (!posix::Take(q, filter, true, msg)) q.arrived.wait(lock);
  return msg->message == kWmQuit ? 0 : 1;
}

bool PeekMessage(Message* msg, WindowHandle window, std::uint32_t min, std::uint32_t max,
                 std::uint32_t remove) {
  posix::MessageQueue& q = posix::CurrentQueue();
  if (msg == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  posix::Filter filter;
  if (!posix::MakeFilter(window, min, max, &filter)) return false;
  std::lock_guard<std::mutex> lock(q.mutex);
  return posix::Take(q, filter, (remove & kPmRemove) != 0, msg);
}

void PostQuitMessage(int code) {
  posix::MessageQueue& q = posix::CurrentQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.quit = true;
  q.quit_code = code;
}

bool TranslateMessage(const Message&) { return false; }

}  // namespace os

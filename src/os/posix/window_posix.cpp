/*
 * Implements windows as records in a shared registry, each tying a handle to its owner thread's
 * queue, its parent and its Window object. PostMessage finds the record and puts the message in
 * the owner's queue; DispatchMessage finds it again on the owner thread and calls the object's
 * OnMessage. The registry mutex guards the window map and is released before OnMessage runs,
 * because a handler may call back into these functions. Where both locks are taken, the registry's
 * comes before the queue's.
 */
#include <algorithm>

#include "message_queue.h"

namespace os {

struct WindowAccess {
  static std::intptr_t Call(Window* w, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam, bool& handled) {
    return w->OnMessage(message, wParam, lParam, handled);
  }
  static void SetHandle(Window* w, WindowHandle h) { w->handle_ = h; }
};

namespace posix {

// The result doubles as the work list: the loop goes on into the entries it appends, so a window A
// with child B and grandchild C gives A, B, C. The caller holds the registry mutex.
std::vector<WindowHandle> WindowFamily(const MessageRegistry& registry, WindowHandle window) {
  std::vector<WindowHandle> family{window};
  // Parents come before their children; a few windows per thread, so a scan per level is fine.
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto& [handle, record] : registry.windows) {
      if (record.parent == family[i]) family.push_back(handle);
    }
  }
  return family;
}

namespace {

// Destroys a window and its descendants on the owner thread: kWmDestroy to each, parents
// first, then their records and queued messages go.
bool DestroyWindowTree(WindowHandle window) {
  MessageRegistry& r = Registry();
  MessageQueue* queue = CurrentQueueIfAny();
  std::vector<std::pair<WindowHandle, Window*>> doomed;
  {
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.windows.find(window);
    if (it == r.windows.end()) {
      SetLastError(kErrorInvalidWindowHandle);
      return false;
    }
    // The record's queue identifies the owner, so a thread that has no queue is refused here too.
    if (it->second.queue != queue) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    for (WindowHandle h : WindowFamily(r, window)) doomed.emplace_back(h, r.windows.at(h).object);
  }
  // No lock while the procedures run: they may post, create or destroy windows themselves.
  for (auto [h, object] : doomed) {
    if (object == nullptr) continue;
    bool handled = false;
    WindowAccess::Call(object, kWmDestroy, 0, 0, handled);
  }
  std::unique_lock<std::shared_mutex> lock(r.mutex);
  // A procedure may have destroyed this window already, and at() below would throw for a handle
  // without a record.
  if (r.windows.count(window) != 0) {
    // Windows a procedure created under the dying ones go too.
    for (WindowHandle h : WindowFamily(r, window)) doomed.emplace_back(h, r.windows.at(h).object);
  }
  std::vector<WindowHandle> gone;
  // The second walk repeats handles from the first; the lookup skips those erased earlier in this
  // loop or by a procedure.
  for (auto [h, ignored] : doomed) {
    auto it = r.windows.find(h);
    if (it == r.windows.end()) continue;
    // The object outlives its window, so its handle is cleared and a later Create can succeed.
    if (it->second.object != nullptr) WindowAccess::SetHandle(it->second.object, kNullWindow);
    r.windows.erase(it);
    gone.push_back(h);
  }
  // The registry is still locked exclusively, and PostMessage enqueues under the shared lock, so
  // no new message for a gone window can arrive after this purge. Messages without a window stay.
  std::lock_guard<std::mutex> queue_lock(queue->mutex);
  std::erase_if(queue->posted, [&](const Message& m) {
    return m.window != kNullWindow && std::find(gone.begin(), gone.end(), m.window) != gone.end();
  });
  return true;
}

}  // namespace
}  // namespace posix

WindowHandle GetDesktopWindow() { return posix::kDesktopWindow; }

bool IsWindow(WindowHandle window) {
  if (window == posix::kDesktopWindow) return true;
  posix::MessageRegistry& r = posix::Registry();
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  return r.windows.count(window) != 0;
}

ThreadId GetWindowThreadId(WindowHandle window) {
  posix::MessageRegistry& r = posix::Registry();
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  return it->second.queue->owner;
}

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam) {
  if (window == kNullWindow) {
    return PostThreadMessage(GetCurrentThreadId(), message, wParam, lParam);
  }
  // Messages to the desktop are accepted and dropped.
  if (window == posix::kDesktopWindow) return true;
  posix::MessageRegistry& r = posix::Registry();
  // Held until Enqueue returns, so the window cannot be destroyed between the lookup and the post.
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  return posix::Enqueue(*it->second.queue, Message{window, message, wParam, lParam});
}

// Returns 0 when the message has no window, the window is gone or belongs to another thread, or
// the handler left the message unhandled.
std::intptr_t DispatchMessage(const Message& msg) {
  if (msg.window == kNullWindow) return 0;
  Window* object = nullptr;
  {
    posix::MessageRegistry& r = posix::Registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.windows.find(msg.window);
    if (it == r.windows.end()) {
      SetLastError(kErrorInvalidWindowHandle);
      return 0;
    }
    if (it->second.queue != posix::CurrentQueueIfAny()) {
      SetLastError(kErrorAccessDenied);
      return 0;
    }
    object = it->second.object;
  }
  if (object == nullptr) return 0;
  bool handled = false;
  std::intptr_t result = WindowAccess::Call(object, msg.message, msg.wParam, msg.lParam, handled);
  return handled ? result : 0;
}

// The record's object is cleared first, so DestroyWindowTree skips this half-destroyed object but
// still sends kWmDestroy to its descendants. The last error is restored, so cleanup does not hide
// an earlier failure.
Window::~Window() {
  if (handle_ == kNullWindow) return;
  ErrorCode saved = GetLastError();
  {
    posix::MessageRegistry& r = posix::Registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.windows.find(handle_);
    if (it != r.windows.end() && it->second.object == this) it->second.object = nullptr;
  }
  posix::DestroyWindowTree(handle_);
  handle_ = kNullWindow;
  SetLastError(saved);
}

// The window belongs to the calling thread, and so must any parent other than the desktop. The
// text argument is ignored.
bool Window::Create(WindowHandle parent, std::u16string_view) {
  if (handle_ != kNullWindow) {
    SetLastError(kErrorAlreadyExists);
    return false;
  }
  posix::MessageQueue& queue = posix::CurrentQueue();
  posix::MessageRegistry& r = posix::Registry();
  WindowHandle handle;
  {
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    if (parent == kNullWindow) parent = posix::kDesktopWindow;
    if (parent != posix::kDesktopWindow) {
      auto it = r.windows.find(parent);
      if (it == r.windows.end()) {
        SetLastError(kErrorInvalidWindowHandle);
        return false;
      }
      if (it->second.queue != &queue) {
        SetLastError(kErrorAccessDenied);
        return false;
      }
    }
    handle = r.next_window;
    r.next_window += 2;
    r.windows.emplace(handle, posix::WindowRecord{&queue, parent, this});
  }
  // Set before kWmCreate, so the handler can already use the window's handle. The handler's answer
  // does not affect the result.
  handle_ = handle;
  bool handled = false;
  OnMessage(kWmCreate, 0, 0, handled);
  return true;
}

bool Window::Destroy() {
  if (handle_ == kNullWindow) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  return posix::DestroyWindowTree(handle_);
}

}  // namespace os

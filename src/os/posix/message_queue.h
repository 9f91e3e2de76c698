#pragma once
// The posix backend's thread message queues and window table, shared by message_posix.cpp and
// window_posix.cpp.
//
// Differences from Windows: there are no sent messages, input, paint or timer messages, only
// posted ones and the quit flag; a child window must belong to its parent's thread; the
// desktop window swallows what is posted to it and has no owner thread.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "os/message.h"
#include "os/window.h"

namespace os::posix {

struct MessageQueue {
  explicit MessageQueue(ThreadId id) : owner(id) {}
  const ThreadId owner;
  std::mutex mutex;
  std::condition_variable arrived;  // only the owner waits on it
  std::deque<Message> posted;
  bool quit = false;
  int quit_code = 0;
};

struct WindowRecord {
  MessageQueue* queue;  // the owner's; a thread's windows are removed before its queue
  WindowHandle parent;
  Window* object;  // null once the object went before its window
};

// Thread ids to queues, window handles to windows. A post holds it shared from the lookup
// until the message is queued and the owner woken, so a queue cannot die under a poster;
// adding or removing a queue or a window takes it exclusively. Lock order: this, then a queue.
struct MessageRegistry {
  std::shared_mutex mutex;
  std::unordered_map<ThreadId, std::unique_ptr<MessageQueue>> queues;
  std::unordered_map<WindowHandle, WindowRecord> windows;
  WindowHandle next_window = 0x10020;  // even, like HWND values; never reused
};

inline constexpr WindowHandle kDesktopWindow = 0x10010;

MessageRegistry& Registry();

// The calling thread's queue, created on first use; it is removed, with the thread's
// windows, when the thread ends.
MessageQueue& CurrentQueue();
// The calling thread's queue if it has one yet, else null.
MessageQueue* CurrentQueueIfAny();

// Queues msg and wakes the owner; false with 1816 when the queue is full. The caller holds
// the registry (shared at least).
bool Enqueue(MessageQueue& queue, const Message& msg);

// The window and its descendants, the window first; the caller holds the registry.
std::vector<WindowHandle> WindowFamily(const MessageRegistry& registry, WindowHandle window);

}  // namespace os::posix

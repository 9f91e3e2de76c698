#pragma once
// Thread message queues and the message loop, with Win32's contract on both backends:
// - a thread has a queue only once it called GetMessage/PeekMessage/PostQuitMessage or created
//   a window; posting to a thread without one fails with 1444, and the queue dies with its thread;
// - posted messages come out in the order they were posted, among those the filter lets through;
//   the others stay queued, in order;
// - a window filter of 0 takes thread messages and messages of any window of the thread,
//   kThreadMessagesOnly only thread messages, a window only that window's (and its children's);
// - PostQuitMessage raises a flag rather than queueing: WM_QUIT comes once no posted message
//   passes the filter, whatever the filter's range.
#include <cstddef>
#include <cstdint>

#include "os/thread.h"

// <windows.h> maps these names to their A/W variants; in a file that includes both, the
// layer's functions keep their own names.
#ifdef _WIN32
#undef PostThreadMessage
#undef PostMessage
#undef GetMessage
#undef PeekMessage
#undef DispatchMessage
#endif

namespace os {

// A window is an opaque number (an HWND's value on win32); 0 is no window.
using WindowHandle = std::uintptr_t;
inline constexpr WindowHandle kNullWindow = 0;
// The window filter that takes thread messages only ((HWND)-1).
inline constexpr WindowHandle kThreadMessagesOnly = ~WindowHandle{0};

// Message numbers (the WM_ macros of <windows.h> would clash with constants of those names).
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmUser = 0x0400;

// PeekMessage's remove flags.
inline constexpr std::uint32_t kPmNoRemove = 0x0000;
inline constexpr std::uint32_t kPmRemove = 0x0001;

// Windows' default limit of posted messages waiting in one queue (error 1816 beyond it).
inline constexpr std::size_t kPostedMessageLimit = 10000;

struct Message {
  WindowHandle window = kNullWindow;
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

// Queues a thread message (window 0). False with 1444 when the thread has no queue or does
// not exist (Wine says 87 for an id no thread has), 1816 when its queue is full (Wine keeps
// no limit).
bool PostThreadMessage(ThreadId thread, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam);

// Queues a message for a window on its owner thread's queue. False with 1400 for a dead or
// unknown window; window 0 posts a thread message to the calling thread.
bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam);

// Blocks until a message passing the filter (min = max = 0: any number) is queued and takes
// it. Returns >0 for a message, 0 for WM_QUIT, -1 on error (1400: the filter names no
// window). Another thread's window as filter lets nothing through.
int GetMessage(Message* msg, WindowHandle window, std::uint32_t min, std::uint32_t max);

// GetMessage without blocking: false when nothing passes the filter. kPmNoRemove leaves the
// message queued. Creates the calling thread's queue ("peek to create" before others post).
bool PeekMessage(Message* msg, WindowHandle window, std::uint32_t min, std::uint32_t max,
                 std::uint32_t remove);

// Makes the calling thread's queue yield WM_QUIT with wParam = code.
void PostQuitMessage(int code);

// Keyboard translation; the posix backend has no keyboard messages and returns false.
bool TranslateMessage(const Message& msg);

// Calls the procedure of msg.window on the calling thread and returns its result; 0 for a
// thread message.
std::intptr_t DispatchMessage(const Message& msg);

// GetMessage (any window, any number), TranslateMessage, DispatchMessage until WM_QUIT;
// returns the quit code, or -1 if GetMessage fails.
inline int RunMessageLoop() {
  Message msg;
  for (;;) {
    int rc = GetMessage(&msg, kNullWindow, 0, 0);
    if (rc == 0) return static_cast<int>(msg.wParam);
    if (rc < 0) return -1;
    TranslateMessage(msg);
    DispatchMessage(msg);
  }
}

}  // namespace os

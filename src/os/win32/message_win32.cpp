/*
 * Carries messages between os::Message and the Win32 queues. The window, the number and the two
 * parameters cross over; the time and cursor position of a MSG do not.
 */
#include <windows.h>

#include "os/message.h"

namespace os {
namespace {

Message FromMsg(const MSG& m) {
  return Message{reinterpret_cast<WindowHandle>(m.hwnd), m.message, m.wParam, m.lParam};
}

MSG ToMsg(const Message& m) {
  // Zeroed because time and pt have no source in Message.
  MSG out{};
  out.hwnd = reinterpret_cast<HWND>(m.window);
  out.message = m.message;
  out.wParam = m.wParam;
  out.lParam = m.lParam;
  return out;
}

}  // namespace

// Fails if the target thread has not created its message queue yet.
bool PostThreadMessage(ThreadId thread, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
  return ::PostThreadMessageW(thread, message, wParam, lParam) != FALSE;
}

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam) {
  return ::PostMessageW(reinterpret_cast<HWND>(window), message, wParam, lParam) != FALSE;
}

// Returns 1 for a message, 0 for WM_QUIT, which is still copied to *msg, and -1 for an error. A
// loop must therefore test for a result above 0, not for non-zero.
int GetMessage(Message* msg, WindowHandle window, std::uint32_t min, std::uint32_t max) {
  if (msg == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  MSG m{};
  BOOL rc = ::GetMessageW(&m, reinterpret_cast<HWND>(window), min, max);
  if (rc == -1) return -1;
  *msg = FromMsg(m);
  return rc == 0 ? 0 : 1;
}

// Does not wait: false usually just means that no matching message is queued.
bool PeekMessage(Message* msg, WindowHandle window, std::uint32_t min, std::uint32_t max,
                 std::uint32_t remove) {
  if (msg == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  MSG m{};
  if (!::PeekMessageW(&m, reinterpret_cast<HWND>(window), min, max, remove)) return false;
  *msg = FromMsg(m);
  return true;
}

void PostQuitMessage(int code) { ::PostQuitMessage(code); }

bool TranslateMessage(const Message& msg) {
  MSG m = ToMsg(msg);
  return ::TranslateMessage(&m) != FALSE;
}

std::intptr_t DispatchMessage(const Message& msg) {
  MSG m = ToMsg(msg);
  return ::DispatchMessageW(&m);
}

}  // namespace os

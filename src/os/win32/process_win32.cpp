/*
 * Lets a thread wait for a console stop request: the control handler records the kind and sets an
 * event, which wakes the waiter to name the reason.
 */
#include <windows.h>

#include "os/process.h"

namespace os {
namespace {

HANDLE g_stop_event = nullptr;
// The control type plus one, so 0 means none yet; Ctrl-C, type 0, is stored as 1.
volatile LONG g_stop_kind = 0;

BOOL WINAPI OnConsoleControl(DWORD type) {
  ::InterlockedExchange(&g_stop_kind, static_cast<LONG>(type) + 1);
  if (g_stop_event) ::SetEvent(g_stop_event);
  // Keep the process alive until the waiting thread has returned from main.
  return TRUE;
}

}  // namespace

void PrepareForStopRequest() {
  // Manual reset, so a request that comes before the wait is not lost.
  if (!g_stop_event) g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

const char* WaitForStopRequest() {
  if (!g_stop_event) PrepareForStopRequest();
  ::WaitForSingleObject(g_stop_event, INFINITE);
  switch (g_stop_kind - 1) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console closed";
    default: return "shutdown";
  }
}

}  // namespace os

#pragma once
// Hidden windows owned by the thread that creates them: only that thread gets their messages
// (through GetMessage/DispatchMessage), so their procedure always runs there.
#include <cstdint>
#include <string_view>

#include "os/message.h"

namespace os {

WindowHandle GetDesktopWindow();

// True while the window exists.
bool IsWindow(WindowHandle window);

// The thread that owns the window, or 0 with 1400.
ThreadId GetWindowThreadId(WindowHandle window);

// One hidden window with a C++ procedure. Derive and override OnMessage; whatever it leaves
// unhandled gets the default procedure. The object must outlive its window and stay where it
// is (the window finds it by address), hence neither copyable nor movable.
class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Detaches the object from its window first (no message reaches a half-destroyed object),
  // then destroys the window if this is its owner thread.
  virtual ~Window();

  // Creates the hidden window on the calling thread, which becomes its owner (and gets a
  // message queue). parent 0 is the desktop window. The procedure sees kWmCreate with
  // handle() already set. False with the last error set (183 if this object has a window);
  // under Wine without a display the last error is 0.
  bool Create(WindowHandle parent = kNullWindow, std::u16string_view name = {});

  // Destroys the window (kWmDestroy reaches the procedure) and drops its queued messages.
  // Only the owner thread may (5 otherwise); 1400 when there is no window.
  bool Destroy();

  WindowHandle handle() const { return handle_; }

 protected:
  // The window procedure. Set handled to keep the message from the default procedure; the
  // result is then what DispatchMessage returns.
  virtual std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wParam,
                                  std::intptr_t lParam, bool& handled) {
    handled = false;
    return 0;
  }

 private:
  friend struct WindowAccess;  // the backend's window procedure
  WindowHandle handle_ = kNullWindow;
};

}  // namespace os

#include <windows.h>

#include <string>

#include "os/window.h"

namespace os {

struct WindowAccess {
  // The class's window procedure: the object rides in GWLP_USERDATA from WM_NCCREATE on, and
  // leaves it at WM_NCDESTROY.
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      auto* object = static_cast<Window*>(create->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
      object->handle_ = reinterpret_cast<WindowHandle>(hwnd);
    }
    auto* object = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (object == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    bool handled = false;
    LRESULT result = object->OnMessage(message, wParam, lParam, handled);
    if (message == WM_NCDESTROY) {
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      object->handle_ = kNullWindow;
    }
    return handled ? result : ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
};

namespace {

const wchar_t kClassName[] = L"ZivediOsWindow";

// The module that holds this code (the DLL, not the host executable) owns the class.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// Registered once per process; 0 with the last error set if that failed.
ATOM WindowClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WindowAccess::Procedure;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kClassName;
    return ::RegisterClassExW(&wc);
  }();
  return atom;
}

}  // namespace

WindowHandle GetDesktopWindow() { return reinterpret_cast<WindowHandle>(::GetDesktopWindow()); }

bool IsWindow(WindowHandle window) { return ::IsWindow(reinterpret_cast<HWND>(window)) != FALSE; }

ThreadId GetWindowThreadId(WindowHandle window) {
  return ::GetWindowThreadProcessId(reinterpret_cast<HWND>(window), nullptr);
}

Window::~Window() {
  if (handle_ == kNullWindow) return;
  DWORD saved = ::GetLastError();
  HWND hwnd = reinterpret_cast<HWND>(handle_);
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  ::DestroyWindow(hwnd);  // fails harmlessly off the owner thread
  handle_ = kNullWindow;
  ::SetLastError(saved);
}

bool Window::Create(WindowHandle parent, std::u16string_view name) {
  if (handle_ != kNullWindow) {
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  if (WindowClass() == 0) return false;
  HWND parent_hwnd = parent == kNullWindow ? ::GetDesktopWindow() : reinterpret_cast<HWND>(parent);
  std::u16string title(name);
  // A child without WS_VISIBLE: hidden from the start.
  HWND hwnd = ::CreateWindowExW(0, kClassName, reinterpret_cast<LPCWSTR>(title.c_str()),
                                WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 0, 0,
                                parent_hwnd, nullptr, ThisModule(), this);
  if (hwnd == nullptr) {
    handle_ = kNullWindow;  // WM_NCCREATE may have set it before creation failed
    return false;
  }
  return true;
}

bool Window::Destroy() {
  if (handle_ == kNullWindow) {
    ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return ::DestroyWindow(reinterpret_cast<HWND>(handle_)) != FALSE;
}

}  // namespace os

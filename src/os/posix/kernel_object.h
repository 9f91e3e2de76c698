#pragma once
// The posix backend's handle table: a handle is a number naming a shared kernel object, so
// closing a handle while another thread still uses the object is safe, as on Windows.
#include <cstdint>
#include <memory>

#include "os/handle.h"

namespace os::posix {

struct KernelObject {
  virtual ~KernelObject() = default;
  // Its handle was closed (there is one per object). What a peer must see at once happens
  // here: the object itself may live on a moment longer in a thread that still uses it.
  virtual void HandleClosed() {}
};

// An object that carries bytes: what ReadFile and WriteFile work on. Both set the last error
// when they fail.
struct IoObject : KernelObject {
  virtual bool Read(void* buffer, std::uint32_t count, std::uint32_t* read) = 0;
  virtual bool Write(const void* buffer, std::uint32_t count, std::uint32_t* written) = 0;
};

// An object WaitForSingleObject and WaitForMultipleObjects work on. Every kind is backed by a
// descriptor that polls readable when the object may have become signalled, so one poll
// covers any mix of kinds, also objects another process sets.
struct WaitableObject : KernelObject {
  // Opens the descriptor one wait polls (the object's own, or one made for this wait); the
  // caller holds the returned watch for the wait's length.
  struct Watch {
    int fd = -1;
    bool owned = false;  // closed by ~Watch
    Watch() = default;
    Watch(int f, bool o) : fd(f), owned(o) {}
    Watch(Watch&& o) noexcept : fd(o.fd), owned(o.owned) { o.owned = false; }
    Watch& operator=(Watch&&) = delete;
    ~Watch();
  };
  // Null fd with the last error set when the object cannot be watched.
  virtual Watch BeginWait() = 0;
  // After the watch polled readable: take in what woke it (an owned descriptor's queue).
  virtual void Drain(const Watch&) {}
  // True when signalled; an auto-reset object is consumed by a true result.
  virtual bool TryAcquire() = 0;
  // True when signalled, consuming nothing (for waits on all objects at once).
  virtual bool IsSignalled() = 0;
  // Gives back what TryAcquire took, when a wait on all objects could not take every one.
  virtual void Restore() {}
};

RawHandle InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null with last error 6.
std::shared_ptr<KernelObject> LookupHandle(RawHandle handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(RawHandle handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!object) SetLastError(kErrorInvalidHandle);
  return object;
}

}  // namespace os::posix

#pragma once
// The posix backend's handle table: a handle is a number naming a shared kernel object, so
// closing a handle while another thread still uses the object is safe, as on Windows.
#include <memory>

#include "os/handle.h"

namespace os::posix {

struct KernelObject {
  virtual ~KernelObject() = default;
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

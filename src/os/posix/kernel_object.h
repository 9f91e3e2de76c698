#pragma once
// The posix backend's handle table: a handle is a number naming a shared kernel object, so
// closing a handle while another thread still uses the object is safe, as on Windows.
#include <cstdint>
#include <memory>

#include "os/handle.h"

namespace os::posix {

struct KernelObject {
  virtual ~KernelObject() = default;
};

// An object that carries bytes: what ReadFile and WriteFile work on. Both set the last error
// when they fail.
struct IoObject : KernelObject {
  virtual bool Read(void* buffer, std::uint32_t count, std::uint32_t* read) = 0;
  virtual bool Write(const void* buffer, std::uint32_t count, std::uint32_t* written) = 0;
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

#include <windows.h>

#include "os/device_io.h"

namespace os {

bool CloseDevice(RawHandle device) {
  return ::CloseHandle(reinterpret_cast<HANDLE>(device)) != FALSE;
}

UniqueDevice OpenDevice(const char* name, std::uint32_t access, std::uint32_t share,
                        std::uint32_t disposition, std::uint32_t flags) {
  HANDLE h = ::CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return UniqueDevice();
  return UniqueDevice(reinterpret_cast<RawHandle>(h));
}

bool DeviceIoControl(const UniqueDevice& device, std::uint32_t code, const void* in,
                     std::uint32_t in_size, void* out, std::uint32_t out_size,
                     std::uint32_t* returned) {
  DWORD n = 0;
  const BOOL ok = ::DeviceIoControl(reinterpret_cast<HANDLE>(device.get()), code,
                                    const_cast<void*>(in), in_size, out, out_size, &n, nullptr);
  if (returned) *returned = n;
  return ok != FALSE;
}

void SetRealtimePriority(bool realtime) {
  ::SetPriorityClass(::GetCurrentProcess(),
                     realtime ? REALTIME_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS);
}

}  // namespace os

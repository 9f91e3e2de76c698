#include "os/adapters.h"
#include "os_posix/hardware.h"

namespace os {

ErrorCode GetAdaptersInfo(std::uint32_t buffer_length, std::vector<AdapterInfo>* adapters) {
  adapters->clear();
  std::vector<AdapterInfo> found = posix::CurrentHardware().adapters;
  if (found.empty()) return kErrorNoData;
  if (found.size() > buffer_length / kAdapterRecordSize) return kErrorBufferOverflow;
  *adapters = std::move(found);
  return kErrorSuccess;
}

}  // namespace os

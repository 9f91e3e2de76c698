#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>

#include "os/adapters.h"

namespace os {

static_assert(sizeof(IP_ADAPTER_INFO) == kAdapterRecordSize);

ErrorCode GetAdaptersInfo(std::uint32_t buffer_length, std::vector<AdapterInfo>* adapters) {
  adapters->clear();
  // Records are read in place: the buffer must be aligned like one.
  std::unique_ptr<IP_ADAPTER_INFO[]> buf(
      new IP_ADAPTER_INFO[buffer_length / sizeof(IP_ADAPTER_INFO) + 1]);
  ULONG length = buffer_length;
  const DWORD rc = ::GetAdaptersInfo(buf.get(), &length);
  if (rc != ERROR_SUCCESS) return rc;
  for (const IP_ADAPTER_INFO* a = buf.get(); a; a = a->Next) {
    AdapterInfo info;
    const UINT n = a->AddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? a->AddressLength
                                                                  : MAX_ADAPTER_ADDRESS_LENGTH;
    info.address.assign(a->Address, a->Address + n);
    info.description.assign(a->Description,
                            strnlen(a->Description, sizeof a->Description));
    adapters->push_back(std::move(info));
  }
  return kErrorSuccess;
}

}  // namespace os

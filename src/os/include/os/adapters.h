#pragma once
// Network adapters, shaped like GetAdaptersInfo: the IPv4 adapters in the system's order, of
// each only the address bytes and the description.
//
// posix: the interfaces of /sys/class/net in index order, loopback left out. An interface
// with a backing device is described by its driver ("virtio_net (eth0)"); one without (below
// /sys/devices/virtual) as "Virtual adapter (NAME)". A hardware description file under the
// machine root replaces all of them (os/volume.h tells its format).
#include <cstdint>
#include <string>
#include <vector>

#include "os/error.h"

namespace os {

inline constexpr ErrorCode kErrorBufferOverflow = 111;

// The size of one adapter record of the 32-bit API: a buffer holds this many bytes per
// adapter.
inline constexpr std::uint32_t kAdapterRecordSize = 640;

struct AdapterInfo {
  std::vector<std::uint8_t> address;  // at most 8 bytes
  std::string description;            // narrow, at most 131 bytes
};

// Asks for the list into a buffer of `buffer_length` bytes. Returns 0, 111 when the list
// does not fit (nothing is returned then), 232 when there is no adapter, or another Win32
// code.
ErrorCode GetAdaptersInfo(std::uint32_t buffer_length, std::vector<AdapterInfo>* adapters);

}  // namespace os

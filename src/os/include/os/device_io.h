#pragma once
// Raw device I/O, shaped like CreateFileA on "\\.\" device names and DeviceIoControl.
//
// posix: a stand-in for the one disk the module asks about. "\\.\PhysicalDrive0" exists when
// the machine has IDENTIFY data for its first disk (the hardware description file, os/volume.h,
// or else the serial that sysfs reports for the first real disk, packed into the IDENTIFY
// layout); "\\.\Scsi0:" only when the description says so; any other name, like a missing
// device on Windows, gives last error 2. The drive answers SMART_GET_VERSION,
// SMART_RCV_DRIVE_DATA (IDENTIFY DEVICE only; SMART needs read and write access, as on
// Windows), IOCTL_STORAGE_QUERY_PROPERTY (the standard device property) and, on the SCSI port,
// the miniport IDENTIFY; any other request gives last error 1.
#include <cstdint>

#include "os/error.h"
#include "os/handle.h"

namespace os {

inline constexpr std::uint32_t kIoctlSmartGetVersion = 0x74080;
inline constexpr std::uint32_t kIoctlSmartRcvDriveData = 0x7C088;
inline constexpr std::uint32_t kIoctlScsiMiniport = 0x4D008;
inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x2D1400;
inline constexpr std::uint32_t kIoctlScsiMiniportIdentify = 0x1B0501;

inline constexpr std::uint32_t kFileFlagDeleteOnClose = 0x04000000;

inline constexpr ErrorCode kErrorInvalidFunction = 1;

bool CloseDevice(RawHandle device);

// An open device.
using UniqueDevice = UniqueAny<HandleTraits<RawHandle, &CloseDevice, kNullHandle, kInvalidHandle>>;

// CreateFileA on a device name; an empty result with the last error on failure.
UniqueDevice OpenDevice(const char* name, std::uint32_t access, std::uint32_t share,
                        std::uint32_t disposition, std::uint32_t flags);

bool DeviceIoControl(const UniqueDevice& device, std::uint32_t code, const void* in,
                     std::uint32_t in_size, void* out, std::uint32_t out_size,
                     std::uint32_t* returned);

// The process's priority class, for the legacy drive query that wants real time while it
// runs. posix: accepted and ignored.
void SetRealtimePriority(bool realtime);

}  // namespace os

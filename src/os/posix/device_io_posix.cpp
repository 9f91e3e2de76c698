// The stand-in drive of os/device_io.h. A handle is a heap record of the device's kind, its
// access and the hardware as it was when the device was opened.
#include <cctype>
#include <cstring>
#include <string>

#include "os/device_io.h"
#include "os/file.h"
#include "os_posix/hardware.h"

namespace os {
namespace {

enum class DeviceKind { kDisk, kScsiPort };

struct Device {
  DeviceKind kind;
  std::uint32_t access;
  posix::Hardware hardware;
};

bool EqualsIgnoreCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

bool Fail(ErrorCode code) {
  SetLastError(code);
  return false;
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets of the structures as the 32-bit API packs them.
constexpr std::uint32_t kSendCmdInSize = 32;    // SENDCMDINPARAMS without its data byte
constexpr std::uint32_t kCommandOffset = 10;    // irDriveRegs.bCommandReg
constexpr std::uint32_t kDriveNumberOffset = 12;
constexpr std::uint32_t kSendCmdOutHeader = 16;  // cBufferSize + DRIVERSTATUS
constexpr std::uint32_t kSrbHeader = 28;         // SRB_IO_CONTROL
constexpr std::uint8_t kIdentifyDevice = 0xEC;

bool SmartGetVersion(const Device& d, void* out, std::uint32_t out_size,
                     std::uint32_t* returned) {
  if (out_size < 24) return Fail(kErrorInsufficientBuffer);
  auto* p = static_cast<std::uint8_t*>(out);
  std::memset(p, 0, 24);
  p[0] = 1;                              // bVersion
  p[1] = 1;                              // bRevision
  p[3] = d.hardware.smart_device_map;    // bIDEDeviceMap
  Put32(p + 4, 7);                       // ATA ID, ATAPI ID and SMART commands
  *returned = 24;
  return true;
}

// An IDENTIFY DEVICE command block at `cmd` (SENDCMDINPARAMS) answered into `result`
// (SENDCMDOUTPARAMS): false with the last error when it cannot be.
bool Identify(const Device& d, const std::uint8_t* cmd, std::uint32_t cmd_size,
              std::uint8_t* result, std::uint32_t result_size) {
  if (cmd_size < kSendCmdInSize || result_size < kSendCmdOutHeader + posix::kIdentifySize) {
    return Fail(kErrorInsufficientBuffer);
  }
  if (cmd[kDriveNumberOffset] != 0) return Fail(kErrorInvalidParameter);
  // The stand-in drive is no packet device: IDENTIFY PACKET DEVICE is aborted.
  if (cmd[kCommandOffset] != kIdentifyDevice) return Fail(1117);  // ERROR_IO_DEVICE
  std::memset(result, 0, kSendCmdOutHeader);
  Put32(result, posix::kIdentifySize);
  std::memcpy(result + kSendCmdOutHeader, d.hardware.identify->data(), posix::kIdentifySize);
  return true;
}

bool StorageQuery(const Device& d, const void* in, std::uint32_t in_size, void* out,
                  std::uint32_t out_size, std::uint32_t* returned) {
  if (in_size < 12) return Fail(kErrorInvalidParameter);
  std::uint32_t property = 0, query = 0;
  std::memcpy(&property, in, 4);
  std::memcpy(&query, static_cast<const std::uint8_t*>(in) + 4, 4);
  if (property != 0 || query != 0) return Fail(kErrorInvalidFunction);
  if (out_size < 8) return Fail(kErrorInsufficientBuffer);
  // STORAGE_DEVICE_DESCRIPTOR: 40 bytes of header, then the texts it points at.
  std::string body(40, '\0');
  auto text = [&body](const std::string& s) {
    const auto at = static_cast<std::uint32_t>(body.size());
    body += s;
    body += '\0';
    return at;
  };
  const std::uint32_t vendor = text("ZIVEDI");
  const std::uint32_t product = text("STAND-IN DISK");
  const std::uint32_t revision = text("1.0");
  const std::uint32_t serial = d.hardware.storage_serial ? text(*d.hardware.storage_serial) : 0;
  auto* b = reinterpret_cast<std::uint8_t*>(body.data());
  Put32(b, 40);                                     // Version
  Put32(b + 4, static_cast<std::uint32_t>(body.size()));  // Size
  Put32(b + 12, vendor);
  Put32(b + 16, product);
  Put32(b + 20, revision);
  Put32(b + 24, serial);
  Put32(b + 28, 3);  // BusTypeAta
  const std::uint32_t n = out_size < body.size() ? out_size : static_cast<std::uint32_t>(body.size());
  std::memcpy(out, body.data(), n);
  *returned = n;
  return true;
}

bool ScsiMiniportIdentify(const Device& d, const void* in, std::uint32_t in_size, void* out,
                          std::uint32_t out_size, std::uint32_t* returned) {
  const auto* p = static_cast<const std::uint8_t*>(in);
  if (in_size < kSrbHeader + kSendCmdInSize) return Fail(kErrorInvalidParameter);
  std::uint32_t control = 0;
  std::memcpy(&control, p + 16, 4);
  if (std::memcmp(p + 4, "SCSIDISK", 8) != 0 || control != kIoctlScsiMiniportIdentify) {
    return Fail(kErrorInvalidFunction);
  }
  if (out_size < kSrbHeader) return Fail(kErrorInsufficientBuffer);
  // The request and the answer may share one buffer: take the command first.
  std::uint8_t cmd[kSendCmdInSize];
  std::memcpy(cmd, p + kSrbHeader, sizeof cmd);
  auto* o = static_cast<std::uint8_t*>(out);
  if (o != p) std::memcpy(o, p, kSrbHeader);
  if (!Identify(d, cmd, sizeof cmd, o + kSrbHeader, out_size - kSrbHeader)) return false;
  *returned = kSrbHeader + kSendCmdOutHeader + posix::kIdentifySize;
  return true;
}

}  // namespace

bool CloseDevice(RawHandle device) {
  if (device == kNullHandle || device == kInvalidHandle) return Fail(kErrorInvalidHandle);
  delete reinterpret_cast<Device*>(device);
  return true;
}

UniqueDevice OpenDevice(const char* name, std::uint32_t access, std::uint32_t share,
                        std::uint32_t disposition, std::uint32_t flags) {
  posix::Hardware hw = posix::CurrentHardware();
  DeviceKind kind;
  if (name && EqualsIgnoreCase(name, "\\\\.\\PhysicalDrive0") && hw.identify) {
    kind = DeviceKind::kDisk;
  } else if (name && EqualsIgnoreCase(name, "\\\\.\\Scsi0:") && hw.identify && hw.scsi_port) {
    kind = DeviceKind::kScsiPort;
  } else {
    SetLastError(kErrorFileNotFound);
    return UniqueDevice();
  }
  SetLastError(kErrorSuccess);
  return UniqueDevice(reinterpret_cast<RawHandle>(new Device{kind, access, std::move(hw)}));
}

bool DeviceIoControl(const UniqueDevice& device, std::uint32_t code, const void* in,
                     std::uint32_t in_size, void* out, std::uint32_t out_size,
                     std::uint32_t* returned) {
  std::uint32_t ignored = 0;
  if (!returned) returned = &ignored;
  *returned = 0;
  if (!device) return Fail(kErrorInvalidHandle);
  const Device& d = *reinterpret_cast<const Device*>(device.get());
  if (!in && in_size) return Fail(kErrorInvalidParameter);
  if (!out && out_size) return Fail(kErrorInvalidParameter);
  const bool read_write = (d.access & (kGenericRead | kGenericWrite)) == (kGenericRead | kGenericWrite);
  if (d.kind == DeviceKind::kScsiPort) {
    if (code != kIoctlScsiMiniport) return Fail(kErrorInvalidFunction);
    return ScsiMiniportIdentify(d, in, in_size, out, out_size, returned);
  }
  switch (code) {
    case kIoctlSmartGetVersion:
      if (!d.hardware.smart) return Fail(kErrorInvalidFunction);
      if (!read_write) return Fail(kErrorAccessDenied);
      return SmartGetVersion(d, out, out_size, returned);
    case kIoctlSmartRcvDriveData: {
      if (!d.hardware.smart) return Fail(kErrorInvalidFunction);
      if (!read_write) return Fail(kErrorAccessDenied);
      if (in_size < kSendCmdInSize) return Fail(kErrorInvalidParameter);
      // In and out may be one buffer.
      std::uint8_t cmd[kSendCmdInSize];
      std::memcpy(cmd, in, sizeof cmd);
      if (!Identify(d, cmd, sizeof cmd, static_cast<std::uint8_t*>(out), out_size)) {
        return false;
      }
      *returned = kSendCmdOutHeader + posix::kIdentifySize;
      return true;
    }
    case kIoctlStorageQueryProperty:
      return StorageQuery(d, in, in_size, out, out_size, returned);
    default:
      return Fail(kErrorInvalidFunction);
  }
}

void SetRealtimePriority(bool) {}

}  // namespace os

#include "peerid/hardware_id.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "os/adapters.h"
#include "os/device_io.h"
#include "os/file.h"
#include "os/os_version.h"
#include "os/volume.h"
#include "support/ascii.h"

namespace zivedi {
namespace {

constexpr std::uint32_t kAdapterBufferLength = 10368;
constexpr std::size_t kMaxAdapters = 16;

constexpr const char* kMacFilters[] = {
    "000000000000", "111111111111", "EE06756C0000", "05091D2A0000", "044B80808003",
    "8000600FE800", "NNFFFFFFNNNN", "005056C0NNNN", "44455354NNNN", "0000000000NN",
    "0800NN00000N", "000NNN00000N", "222222222222", "00E006095566", "02004C4F4F50",
    "0250F23D0001", "0600AF090C00", "101111111111", "F8F8F8F8F8F8", "FF075D0C0000"};

// Descriptions of dial-up and virtual adapters; "VMare" is how the word is matched.
constexpr const char* kSkippedWords[] = {"PPP", "VMare", "Virtual", "SLIP", "P.P.P"};

bool Adapters(std::vector<os::AdapterInfo>* adapters) {
  if (os::GetAdaptersInfo(kAdapterBufferLength, adapters) != 0) return false;
  if (adapters->size() > kMaxAdapters) adapters->resize(kMaxAdapters);
  return true;
}

std::string AdapterMac(const os::AdapterInfo& a) {
  std::uint8_t bytes[6] = {};
  std::copy_n(a.address.begin(), std::min<std::size_t>(a.address.size(), 6), bytes);
  return MacText(bytes);
}

std::string WithoutSpaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

bool Accept(const std::string& text, std::string* serial) {
  std::string s = WithoutSpaces(text);
  if (s.empty()) return false;
  *serial = std::move(s);
  return true;
}

// SMART and miniport command blocks, packed as the 32-bit API lays them out.
constexpr std::uint32_t kSendCmdInSize = 32;
constexpr std::size_t kCommandOffset = 10;
constexpr std::size_t kSendCmdOutHeader = 16;
constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr std::uint8_t kIdentifyPacketDevice = 0xA1;
constexpr std::uint32_t kOpenReadWrite = os::kGenericRead | os::kGenericWrite;

bool SmartVersion(const os::UniqueDevice& drive, std::array<std::uint8_t, 24>* version) {
  std::uint32_t n = 0;
  version->fill(0);
  return os::DeviceIoControl(drive, os::kIoctlSmartGetVersion, nullptr, 0, version->data(),
                             version->size(), &n);
}

bool Method1(std::string* serial) {
  os::UniqueDevice drive = os::OpenDevice("\\\\.\\PhysicalDrive0", kOpenReadWrite,
                                          os::kFileShareRead | os::kFileShareWrite,
                                          os::kOpenExisting, 0);
  if (!drive) return false;
  std::array<std::uint8_t, 24> version;
  if (!SmartVersion(drive, &version)) return false;
  const std::uint8_t map = version[3];
  if (map == 0) return false;
  std::array<std::uint8_t, kSendCmdInSize> in{};
  std::array<std::uint8_t, kSendCmdOutHeader + kIdentifySize> out{};
  in[0] = static_cast<std::uint8_t>(kIdentifySize & 0xFF);  // cBufferSize
  in[1] = static_cast<std::uint8_t>(kIdentifySize >> 8);
  in[5] = 1;     // sector count
  in[9] = 0xA0;  // drive/head: drive 0
  in[kCommandOffset] = (map & 0x10) ? kIdentifyPacketDevice : kIdentifyDevice;
  std::uint32_t n = 0;
  if (!os::DeviceIoControl(drive, os::kIoctlSmartRcvDriveData, in.data(), in.size(),
                           out.data(), out.size(), &n)) {
    return false;
  }
  return Accept(IdentifySerial(out.data() + kSendCmdOutHeader), serial);
}

bool Method2(std::string* serial) {
  os::UniqueDevice port =
      os::OpenDevice("\\\\.\\Scsi0:", kOpenReadWrite, os::kFileShareRead | os::kFileShareWrite,
                     os::kOpenExisting, 0);
  if (!port) return false;
  constexpr std::size_t kSrbHeader = 28;
  std::array<std::uint8_t, 557> buf{};
  auto put32 = [&buf](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, kSrbHeader);
  std::memcpy(buf.data() + 4, "SCSIDISK", 8);
  put32(12, 10000);
  put32(16, os::kIoctlScsiMiniportIdentify);
  put32(24, 529);
  buf[kSrbHeader + kCommandOffset] = kIdentifyDevice;
  std::uint32_t n = 0;
  if (!os::DeviceIoControl(port, os::kIoctlScsiMiniport, buf.data(), 60, buf.data(),
                           buf.size(), &n)) {
    return false;
  }
  const std::uint8_t* identify = buf.data() + kSrbHeader + kSendCmdOutHeader;
  if (identify[std::size_t{27} * 2] == 0) return false;  // no model number: no drive answered
  return Accept(IdentifySerial(identify), serial);
}

bool Method3(std::string* serial) {
  os::UniqueDevice drive = os::OpenDevice("\\\\.\\PhysicalDrive0", 0,
                                          os::kFileShareRead | os::kFileShareWrite,
                                          os::kOpenExisting, 0);
  if (!drive) return false;
  const std::uint8_t query[12] = {};  // StorageDeviceProperty, PropertyStandardQuery
  std::vector<std::uint8_t> out(10000, 0);
  std::uint32_t n = 0;
  if (!os::DeviceIoControl(drive, os::kIoctlStorageQueryProperty, query, sizeof query,
                           out.data(), static_cast<std::uint32_t>(out.size()), &n)) {
    return false;
  }
  std::string text;
  return StorageDescriptorSerial(out.data(), out.size(), &text) && Accept(text, serial);
}

bool Method4(std::string* serial) {
  os::UniqueDevice drive = os::OpenDevice(
      "\\\\.\\PhysicalDrive0", kOpenReadWrite,
      os::kFileShareRead | os::kFileShareWrite | os::kFileShareDelete, os::kOpenExisting, 0);
  if (!drive) return false;
  std::array<std::uint8_t, 24> version;
  if (!SmartVersion(drive, &version)) return false;
  std::array<std::uint8_t, 545> buf{};
  buf[kCommandOffset] = kIdentifyDevice;
  std::uint32_t n = 0;
  if (!os::DeviceIoControl(drive, os::kIoctlSmartRcvDriveData, buf.data(), 33, buf.data(),
                           buf.size(), &n)) {
    return false;
  }
  return Accept(IdentifySerial(buf.data() + kSendCmdOutHeader), serial);
}

// The drive query of the old non-NT systems, through their VxD.
bool Method5(std::string* serial) {
  os::SetRealtimePriority(true);
  std::array<std::uint8_t, 4108> record{};
  bool asked = false;
  {
    os::UniqueDevice vxd =
        os::OpenDevice("\\\\.\\IDE21201.VXD", 0, 0, 0, os::kFileFlagDeleteOnClose);
    std::uint32_t n = 0;
    asked = vxd && os::DeviceIoControl(vxd, 1, nullptr, 0, record.data(), record.size(), &n);
  }
  std::string last;
  if (asked) {
    for (int drive = 0; drive < 8; ++drive) {
      if (record[drive / 2] == 0 || record[4 + drive] == 0) continue;
      last = WithoutSpaces(IdentifySerial(record.data() + 12 + drive * kIdentifySize));
    }
  }
  os::SetRealtimePriority(false);
  return Accept(last, serial);
}

bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

void BuildMacFilters(std::vector<std::string>& filters) {
  filters.assign(std::begin(kMacFilters), std::end(kMacFilters));
}

bool MatchMacFilter(const std::string& mac, const std::vector<std::string>& filters) {
  for (const std::string& pattern : filters) {
    bool match = mac.size() >= 12 && pattern.size() >= 12;
    for (std::size_t i = 0; match && i < 12; ++i) {
      match = pattern[i] == 'N' || pattern[i] == mac[i];
    }
    if (match) return true;
  }
  return false;
}

std::string MacText(const std::uint8_t* a) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return buf;
}

bool GetMacAddress(std::string& mac) {
  mac.clear();
  std::vector<std::string> filters;
  BuildMacFilters(filters);
  std::vector<os::AdapterInfo> adapters;
  if (!Adapters(&adapters)) return false;
  for (const os::AdapterInfo& a : adapters) {
    const std::string text = AdapterMac(a);
    const bool skipped = std::any_of(std::begin(kSkippedWords), std::end(kSkippedWords),
                                     [&a](const char* word) {
                                       return a.description.find(word) != std::string::npos;
                                     });
    if (skipped || MatchMacFilter(text, filters)) continue;
    mac = text;
    return true;
  }
  return false;
}

bool IsMacOnThisMachine(const std::string& mac) {
  std::vector<std::string> filters;
  BuildMacFilters(filters);
  if (MatchMacFilter(mac, filters)) return false;
  std::vector<os::AdapterInfo> adapters;
  if (!Adapters(&adapters)) return false;
  return std::any_of(adapters.begin(), adapters.end(),
                     [&mac](const os::AdapterInfo& a) { return AdapterMac(a) == mac; });
}

std::string VolumeSerialText(std::uint32_t serial) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X", serial & 0xFF,
                (serial >> 8) & 0xFF, (serial >> 16) & 0xFF, serial >> 24, 0u, 0u);
  return buf;
}

bool GetVolumeSerialText(std::string& text) {
  text.clear();
  std::uint32_t serial = 0;
  if (!os::GetVolumeSerialNumber("c:\\", &serial)) return false;
  text = VolumeSerialText(serial);
  return true;
}

bool GetDiskSerial(std::string& serial) {
  os::OsVersion version;
  const bool nt = os::GetVersionEx(&version) && version.platform_id == os::kVerPlatformWin32Nt;
  if (!nt) return Method5(&serial);
  return Method1(&serial) || Method2(&serial) || Method3(&serial) || Method4(&serial);
}

std::string IdentifySerial(const std::uint8_t* identify) {
  std::string out;
  for (std::size_t word = 10; word < 20; ++word) {
    const std::uint8_t hi = identify[word * 2 + 1], lo = identify[word * 2];
    if (hi == 0) return out;
    out.push_back(static_cast<char>(hi));
    if (lo == 0) return out;
    out.push_back(static_cast<char>(lo));
  }
  return out;
}

bool StorageDescriptorSerial(const std::uint8_t* descriptor, std::size_t size,
                             std::string* serial) {
  if (size < 28) return false;
  std::uint32_t offset = 0;
  for (int i = 0; i < 4; ++i) offset |= std::uint32_t{descriptor[24 + i]} << (8 * i);
  if (offset == 0) return false;
  std::string text = DecodeSerialText(descriptor, size, offset, true);
  const auto good = [&text](std::size_t i) {
    return i < text.size() && IsAlnum(static_cast<unsigned char>(text[i]));
  };
  if (!good(0) && !(text.size() >= 20 && good(19))) return false;
  *serial = std::move(text);
  return true;
}

std::string DecodeSerialText(const std::uint8_t* bytes, std::size_t size, std::int64_t offset,
                             bool flip) {
  if (offset < 1 || static_cast<std::uint64_t>(offset) >= size) return std::string();
  const std::uint8_t* text = bytes + offset;
  std::size_t length = 0;
  while (offset + length < size && text[length] != 0) ++length;

  std::string out;
  bool hex = true;
  unsigned byte = 0;
  int digits = 0;
  for (std::size_t i = 0; i < length && hex; ++i) {
    unsigned char c = static_cast<unsigned char>(AsciiLower(static_cast<char>(text[i])));
    if (IsSpace(c)) c = '0';
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      hex = false;
      break;
    }
    byte = byte << 4 | d;
    if (++digits == 2) {
      if (byte != 0 && !IsPrintable(static_cast<unsigned char>(byte))) {
        hex = false;
        break;
      }
      out.push_back(static_cast<char>(byte));
      byte = 0;
      digits = 0;
    }
  }
  if (hex) {
    // A zero byte ends the text.
    out.resize(std::strlen(out.c_str()));
  } else {
    out.clear();
    for (std::size_t i = 0; i < length; ++i) {
      if (!IsPrintable(text[i])) return std::string();
      out.push_back(static_cast<char>(text[i]));
    }
  }
  if (flip && !out.empty()) {
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    // An odd last character trades places with the terminator, which drops it.
    if (out.size() % 2) out.pop_back();
  }
  const auto first = out.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) return std::string();
  const auto last = out.find_last_not_of(" \t\n\v\f\r");
  return out.substr(first, last - first + 1);
}

}  // namespace zivedi

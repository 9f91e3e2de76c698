// What drives answer, on any bytes: IDENTIFY data, storage descriptors and the serial texts
// in them. The decoding stays inside the bytes and yields texts without control bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peerid/hardware_id.h"

namespace {
void CheckText(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) __builtin_trap();
  }
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the bytes given, so that the sanitizer sees any read past them.
  std::vector<std::uint8_t> bytes(data, data + size);
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4},
                              static_cast<std::int64_t>(size) - 1}) {
    CheckText(zivedi::DecodeSerialText(bytes.data(), bytes.size(), offset, false));
    CheckText(zivedi::DecodeSerialText(bytes.data(), bytes.size(), offset, true));
  }
  std::string serial;
  if (zivedi::StorageDescriptorSerial(bytes.data(), bytes.size(), &serial)) {
    CheckText(serial);
    if (serial.empty()) __builtin_trap();
  }
  if (size >= zivedi::kIdentifySize) {
    const std::string id = zivedi::IdentifySerial(bytes.data());
    if (id.size() > 20 || id.find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}

#pragma once
// The posix build's hardware: the description file under the machine root when it exists
// (its format is written down in os/volume.h), otherwise what the kernel tells.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/adapters.h"

namespace os::posix {

inline constexpr std::size_t kIdentifySize = 512;
using IdentifyData = std::array<std::uint8_t, kIdentifySize>;

struct Hardware {
  std::vector<AdapterInfo> adapters;
  std::optional<std::uint32_t> volume_serial;  // empty: none when described, else the filesystem's
  std::optional<IdentifyData> identify;        // empty: no physical drive 0
  std::uint8_t smart_device_map = 1;
  bool smart = true;
  bool scsi_port = false;
  std::optional<std::string> storage_serial;
  bool described = false;  // read from the description file
};

// "<root>/hardware.txt".
std::string HardwareDescriptionPath();

// Parses the description's text (exposed for tests).
Hardware ParseHardwareDescription(const std::string& text);

// The machine's hardware, read afresh at every call.
Hardware CurrentHardware();

// IDENTIFY bytes carrying `serial` (words 10-19) and `model` (words 27-46), each padded with
// spaces and stored as drives do, every word's high byte first in the text.
IdentifyData PackIdentify(const std::string& serial, const std::string& model);

}  // namespace os::posix

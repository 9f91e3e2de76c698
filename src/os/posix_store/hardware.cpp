#include "os_posix/hardware.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

#include "os_posix/machine_root.h"
#include "os_posix/small_file.h"
#include "os_posix/unique_fd.h"

namespace os::posix {
namespace {

// A small sysfs or description file; empty when it cannot be read. A FIFO, a device or a file
// over 1 MiB there is none: it would block or flood the thread that asks.
std::string ReadTextFile(const std::string& path, bool* exists = nullptr) {
  if (exists) *exists = false;
  const UniqueFd fd(OpenWithoutWaiting(path, O_RDONLY));
  struct stat st;
  std::string out;
  if (fd.get() < 0 || CheckRegular(fd.get(), &st) != kErrorSuccess ||
      posix::ReadSmallFile(fd.get(), &out) != kErrorSuccess) {
    return std::string();
  }
  if (exists) *exists = true;
  return out;
}

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc" or "aa-bb-cc", 1 to 8 bytes of two digits each.
bool ParseAddress(const std::string& text, std::vector<std::uint8_t>* out) {
  out->clear();
  for (std::size_t i = 0;; i += 3) {
    if (i + 2 > text.size() || out->size() == 8) return false;
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    if (i + 2 == text.size()) return true;
    if (text[i + 2] != ':' && text[i + 2] != '-') return false;
  }
}

void PutText(IdentifyData* id, std::size_t word, std::size_t words, const std::string& text) {
  std::string padded = text.substr(0, words * 2);
  padded.resize(words * 2, ' ');
  for (std::size_t w = 0; w < words; ++w) {
    // Each word's little-endian storage holds the first character in its high byte.
    (*id)[(word + w) * 2] = static_cast<std::uint8_t>(padded[w * 2 + 1]);
    (*id)[(word + w) * 2 + 1] = static_cast<std::uint8_t>(padded[w * 2]);
  }
}

constexpr char kStandInModel[] = "ZIVEDI STAND-IN DISK";

std::vector<AdapterInfo> KernelAdapters() {
  struct Entry {
    int index;
    AdapterInfo info;
  };
  std::vector<Entry> found;
  DIR* dir = ::opendir("/sys/class/net");
  if (!dir) return {};
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = "/sys/class/net/" + name;
    if (Trim(ReadTextFile(base + "/type")) == std::to_string(ARPHRD_LOOPBACK)) continue;
    AdapterInfo info;
    if (!ParseAddress(Trim(ReadTextFile(base + "/address")), &info.address)) continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlink((base + "/device/driver").c_str(), target, sizeof target - 1);
    if (::access((base + "/device").c_str(), F_OK) != 0) {
      info.description = "Virtual adapter (" + name + ")";
    } else if (n > 0) {
      target[n] = '\0';
      const std::string driver = target;
      info.description = driver.substr(driver.rfind('/') + 1) + " (" + name + ")";
    } else {
      info.description = "Network adapter (" + name + ")";
    }
    info.description.resize(std::min<std::size_t>(info.description.size(), 131));
    int index = 0;
    std::istringstream(ReadTextFile(base + "/ifindex")) >> index;
    found.push_back({index, std::move(info)});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.index < b.index; });
  std::vector<AdapterInfo> out;
  out.reserve(found.size());
  for (Entry& e : found) out.push_back(std::move(e.info));
  return out;
}

// The first disk with a device behind it (loop, ram and zram disks have none) whose serial
// sysfs reports.
std::optional<std::string> KernelDiskSerial() {
  DIR* dir = ::opendir("/sys/block");
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string base = "/sys/block/" + name;
    if (::access((base + "/device").c_str(), F_OK) != 0) continue;
    for (const char* leaf : {"/serial", "/device/serial"}) {
      const std::string serial = Trim(ReadTextFile(base + leaf));
      if (!serial.empty()) return serial;
    }
    // SCSI: the unit serial number page, after its 4-byte header.
    const std::string page = ReadTextFile(base + "/device/vpd_pg80");
    if (page.size() > 4) {
      const std::string serial = Trim(page.substr(4));
      if (!serial.empty()) return serial;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string HardwareDescriptionPath() { return MachineRoot() + "/hardware.txt"; }

IdentifyData PackIdentify(const std::string& serial, const std::string& model) {
  IdentifyData id{};
  PutText(&id, 10, 10, serial);
  PutText(&id, 27, 20, model);
  return id;
}

Hardware ParseHardwareDescription(const std::string& text) {
  Hardware hw;
  hw.described = true;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::size_t sp = trimmed.find_first_of(" \t");
    const std::string key = trimmed.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : Trim(trimmed.substr(sp));
    if (key == "adapter") {
      const std::size_t end = rest.find_first_of(" \t");
      AdapterInfo info;
      if (!ParseAddress(rest.substr(0, end), &info.address)) continue;
      if (end != std::string::npos) info.description = Trim(rest.substr(end)).substr(0, 131);
      hw.adapters.push_back(std::move(info));
    } else if (key == "volume-serial") {
      if (rest.empty() || rest.size() > 8) continue;
      std::uint32_t v = 0;
      bool ok = true;
      for (char c : rest) {
        const int d = HexDigit(c);
        ok = ok && d >= 0;
        v = v << 4 | static_cast<std::uint32_t>(d & 0xF);
      }
      if (ok) hw.volume_serial = v;
    } else if (key == "identify") {
      IdentifyData id{};
      std::size_t n = 0;
      int hi = -1;
      bool ok = true;
      for (char c : rest) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int d = HexDigit(c);
        if (d < 0 || n == kIdentifySize) {
          ok = false;
          break;
        }
        if (hi < 0) {
          hi = d;
        } else {
          id[n++] = static_cast<std::uint8_t>(hi << 4 | d);
          hi = -1;
        }
      }
      if (ok && n == kIdentifySize) hw.identify = id;
    } else if (key == "disk-serial") {
      hw.identify = PackIdentify(rest, kStandInModel);
    } else if (key == "smart-device-map") {
      unsigned v = 0;
      std::istringstream in(rest);
      if (in >> v && v <= 255) hw.smart_device_map = static_cast<std::uint8_t>(v);
    } else if (key == "smart") {
      if (rest == "off") hw.smart = false;
      if (rest == "on") hw.smart = true;
    } else if (key == "scsi-port") {
      hw.scsi_port = rest == "on";
    } else if (key == "storage-serial") {
      hw.storage_serial = rest;
    }
  }
  return hw;
}

Hardware CurrentHardware() {
  bool exists = false;
  const std::string text = ReadTextFile(HardwareDescriptionPath(), &exists);
  if (exists) return ParseHardwareDescription(text);
  Hardware hw;
  hw.adapters = KernelAdapters();
  if (std::optional<std::string> serial = KernelDiskSerial()) {
    hw.identify = PackIdentify(*serial, kStandInModel);
    hw.storage_serial = *serial;
  }
  return hw;
}

}  // namespace os::posix

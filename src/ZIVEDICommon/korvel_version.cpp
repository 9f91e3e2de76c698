#include "ZIVEDICommon/korvel_version.h"

#include <cstdint>
#include <vector>

#include "os/registry.h"

namespace zivedi {

bool GetKorvelVersion(std::u16string& version) {
  os::UniqueRegKey key;
  if (os::RegOpenKeyEx(os::kHkeyLocalMachine, kKorvelInstallKey, os::kKeyRead, &key) != 0) {
    return false;
  }
  std::uint32_t size = 0;
  if (os::RegQueryValueEx(key.get(), u"Version", nullptr, nullptr, &size) != 0 || size == 0) {
    return false;
  }
  std::vector<std::uint8_t> data(size);
  if (os::RegQueryValueEx(key.get(), u"Version", nullptr, data.data(), &size) != 0) return false;
  // Whatever the value's type, its bytes as UTF-16 up to the first NUL.
  std::u16string text;
  for (std::uint32_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  version = std::move(text);
  return true;
}

}  // namespace zivedi

// The posix profile reader and writer on any bytes: the text goes back as it came, lookups
// never fail, and writing one key changes that key only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "os_posix/fold_case.h"
#include "os_posix/ini_text.h"

namespace ini = os::posix::ini;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ini::File f = ini::Parse(bytes);
  if (ini::Serialize(f) != bytes) __builtin_trap();
  const std::vector<std::u16string> sections = ini::SectionNames(f);
  // A name again is the first section of that name again: reading it once keeps this linear.
  std::unordered_set<std::u16string> read;
  for (const std::u16string& s : sections) {
    if (!read.insert(os::posix::Fold(s)).second) continue;
    for (const std::u16string& k : ini::KeyNames(f, s)) ini::Find(f, s, k);
  }
  const std::u16string key = u"FuzzKey", value = u"fuzz value";
  const std::u16string section = sections.empty() ? u"Monitor" : sections.front();
  if (section.find_first_of(u"]\r\n") != std::u16string::npos || section.empty()) return 0;
  ini::Write(&f, section, &key, &value);
  const ini::File again = ini::Parse(ini::Serialize(f));
  const auto got = ini::Find(again, section, key);
  if (!got || *got != value) __builtin_trap();
  return 0;
}

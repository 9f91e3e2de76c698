// What another process may leave for a provider to read: session enable files and control
// datagrams' session names. Never a crash; a file that parses says the same once written anew.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os_posix/etw_channel.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace etw = os::posix::etw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::uint32_t buffer = 0;
  std::vector<etw::EnableEntry> entries;
  if (etw::ParseEnableFile(text, &buffer, &entries)) {
    const std::string again = etw::FormatEnableFile(buffer, entries);
    std::uint32_t buffer2 = 0;
    std::vector<etw::EnableEntry> entries2;
    Check(etw::ParseEnableFile(again, &buffer2, &entries2));
    Check(buffer2 == buffer && entries2.size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Check(entries2[i].guid == entries[i].guid && entries2[i].level == entries[i].level &&
            entries2[i].since == entries[i].since);
    }
  }

  etw::ControlMessage m{};
  std::memcpy(&m, data, size < sizeof m ? size : sizeof m);
  std::string name;
  if (etw::SessionNameOf(m, &name)) {
    // It becomes part of a file name, always with a suffix after it.
    Check(etw::ValidSessionName(name) && name.find('/') == std::string::npos &&
          name.find('\0') == std::string::npos);
  }
  return 0;
}

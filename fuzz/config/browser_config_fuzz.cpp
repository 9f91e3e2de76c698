// Any bytes as a browser configuration document: no crash, no leak, records only from a root
// named browserconfig, every type 0, 1 or 2 and every guid free of capitals.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZIVEDICommon/browser_config.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivedi;
  fuzz::WriteInput(data, size);
  std::vector<BrowserCfgData> records;
  ConfigParseError error = -1;
  const bool ok = CBroserConfig::ParseConfigXml(fuzz::InputPath().c_str(), records, error);
  fuzz::Check(error == 0 || error == 4 || error == 5 || error == 6);
  fuzz::Check(!ok || error == 0);
  if (error != 0) fuzz::Check(records.empty());
  for (const BrowserCfgData& r : records) {
    fuzz::Check(r.type >= 0 && r.type <= 2);
    for (char16_t c : r.guid) fuzz::Check(c < u'A' || c > u'Z');
  }
  return 0;
}

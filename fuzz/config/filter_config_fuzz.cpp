// Any bytes as a filter configuration document: no crash, no leak, and a true result only with
// the three required sections filled.
#include <cstddef>
#include <cstdint>

#include "ZIVEDIDownload/config.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivedi;
  fuzz::WriteInput(data, size);
  XmlCfgData cfg;
  SubUrlFilterMap sub;
  ConfigParseError error = -1;
  const bool ok = CZivediConfig::ParseConfigXml(fuzz::InputPath().c_str(), cfg, sub, error);
  fuzz::Check(error == 0 || error == 4 || error == 5);
  fuzz::Check(!ok || (error == 0 && !cfg.processVector.empty() && !cfg.filtersMap.empty() &&
                      !cfg.cbFieldList.empty()));
  for (const auto& [key, items] : cfg.filtersMap) {
    if (key == u"minsize" || key == u"monitorftp") {
      fuzz::Check(items.size() == 1);
    } else {
      fuzz::Check(!items.empty());
    }
  }
  return 0;
}

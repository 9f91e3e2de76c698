#pragma once
// The filter configuration document: what the module subscribes to at the monitor service.
#include <list>
#include <map>
#include <string>
#include <vector>

#include "config_parse_error.h"

namespace zivedi {

struct XmlCfgData {
  std::vector<std::u16string> processVector;  // browser names
  std::list<std::u16string> cbFieldList;      // fields every notification carries
  std::map<std::u16string, std::list<std::u16string>> filtersMap;
};

// Browser name to its sub-URL filters.
using SubUrlFilterMap = std::map<std::u16string, std::list<std::u16string>>;

class CZivediConfig {
 public:
  // Reads the document at lpFilePath into the record and the sub-URL filters (both passed
  // empty). True when processVector, filtersMap and cbFieldList all came out non-empty; on
  // false both may hold part of the document. `error` tells an early failure (1 to 5) from a
  // document that was read but lacked content (0).
  static bool ParseConfigXml(const char16_t* lpFilePath, XmlCfgData& xmlCfgData,
                             SubUrlFilterMap& subUrlFilterMap, ConfigParseError& error);
};

}  // namespace zivedi

#pragma once
// The filter configuration document: what the module subscribes to at the monitor service.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ZIVEDICommon/config_parse_error.h"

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
  // The process's one object, created on first use.
  static CZivediConfig& GetInstance();

  // Takes the sub-version from the download manager's installed version.
  CZivediConfig();
  CZivediConfig(const CZivediConfig&) = delete;
  CZivediConfig& operator=(const CZivediConfig&) = delete;

  // "ZIVEDIConfig_<sub-version>.xml" beside the host executable into `path` (empty when no
  // such path can be built); true when a file is there.
  bool GetProfilesXmlPath(std::u16string& path) const;

  // Downloads the document; on failure reports it ("84"). The result of the download.
  bool HttpDownloadConfigXml(const std::u16string& url, const std::u16string& path) const;

  // Reads the document at lpFilePath; on failure reports it ("85") unless the file is missing.
  bool UpdateConfigXml(const char16_t* lpFilePath, XmlCfgData& xmlCfgData,
                       SubUrlFilterMap& subUrlFilterMap) const;

  // Refresh types: read the local document, or download it first.
  static constexpr std::int32_t kReadLocal = 1;
  static constexpr std::int32_t kDownloadAndRead = 2;

  // Reads the document (type 2: after downloading it) and the download manager's settings, and
  // merges them: the filter sites join the document's host black-list (sorted, once each), a
  // browsers setting replaces the document's browsers. `xmlCfgData` is replaced on success
  // only; `subUrlFilterMap` (passed empty) gets the document's sub-URL filters. -1 unknown
  // type, -2 no readable document; else 2 when the document's host black-list gave a host, 1
  // when only the filter sites did, 0 when neither. Serialised with GetSettingsStrings.
  std::int32_t UpdataConfigData(std::int32_t type, XmlCfgData& xmlCfgData,
                                SubUrlFilterMap& subUrlFilterMap);

  // The reading and merge of a refresh, of the document at `path` (UpdataConfigData's results
  // from -2 up), for a document that is not the one beside the executable.
  std::int32_t MergeConfigDocument(const std::u16string& path, XmlCfgData& xmlCfgData,
                                   SubUrlFilterMap& subUrlFilterMap);

  // The filter sites and browsers settings the last refresh read, both of the same refresh.
  void GetSettingsStrings(std::u16string& filterSites, std::u16string& browsers) const;

  const std::u16string& SubVersion() const { return m_strSubVersion; }

  // Reads the document at lpFilePath into the record and the sub-URL filters (both passed
  // empty). True when processVector, filtersMap and cbFieldList all came out non-empty; on
  // false both may hold part of the document. `error` tells an early failure (1 to 5) from a
  // document that was read but lacked content (0).
  static bool ParseConfigXml(const char16_t* lpFilePath, XmlCfgData& xmlCfgData,
                             SubUrlFilterMap& subUrlFilterMap, ConfigParseError& error);

 private:
  std::int32_t MergeLocked(const std::u16string& path, XmlCfgData& xmlCfgData,
                           SubUrlFilterMap& subUrlFilterMap);

  // Held for a whole refresh and for the reads of the two settings strings.
  mutable std::mutex m_lock;
  std::u16string m_strFilterSites;
  std::u16string m_strBrowsers;
  std::u16string m_strSubVersion;
};

}  // namespace zivedi

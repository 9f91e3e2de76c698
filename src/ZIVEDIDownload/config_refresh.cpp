// The filter configuration's life: its names, download, reading and the merge with the
// download manager's settings.
#include <array>
#include <set>
#include <utility>

#include "ZIVEDICommon/config_location.h"
#include "ZIVEDICommon/httpdownload.h"
#include "ZIVEDIDownload/config.h"
#include "ZIVEDIDownload/korvel_settings.h"
#include "os/path.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u".\\Config";
constexpr const char16_t* kCtor = u"CZivediConfig::CZivediConfig";
constexpr const char16_t* kGetPath = u"CZivediConfig::GetProfilesXmlPath";
constexpr const char16_t* kUpdateXml = u"CZivediConfig::UpdateConfigXml";
constexpr const char16_t* kDownload = u"CZivediConfig::HttpDownloadConfigXml";
constexpr const char16_t* kUpdata = u"CZivediConfig::UpdataConfigData";

constexpr const char16_t* kHostBlacklist = u"hostblacklist";

// "ZIVEDIConfig_<sub-version>.xml", or empty when it does not fit in 260 characters.
std::u16string DocumentName(const std::u16string& sub_version) {
  std::array<char16_t, os::kMaxPath> name{};
  if (FormatTo(name.data(), name.size(), u"ZIVEDIConfig_%s.xml", sub_version) < 0) return {};
  return name.data();
}

}  // namespace

CZivediConfig& CZivediConfig::GetInstance() {
  static CZivediConfig instance;
  return instance;
}

CZivediConfig::CZivediConfig() {
  TraceScope scope(kUnit, kCtor, __LINE__);
  GetSubVersionOrTrace(kUnit, kCtor, __LINE__, m_strSubVersion);
}

bool CZivediConfig::GetProfilesXmlPath(std::u16string& path) const {
  TraceScope scope(kUnit, kGetPath, __LINE__);
  const std::u16string name = DocumentName(m_strSubVersion);
  path = HostSideFilePath(name);
  if (path.empty()) {
    TraceLog(kUnit, kGetPath, kTraceError, __LINE__,
             u"szFilePath is not beside the executable! name = %s", name);
    return false;
  }
  if (!os::PathFileExists(path)) {
    TraceLog(kUnit, kGetPath, kTraceError, __LINE__, u"xmlfile is not exist! szFilePath = %s",
             path);
    return false;
  }
  return true;
}

bool CZivediConfig::HttpDownloadConfigXml(const std::u16string& url,
                                          const std::u16string& path) const {
  const bool ok = DownLoadFile(url.c_str(), path.c_str()) != 0;
  if (!ok) {
    TraceLog(kUnit, kDownload, kTraceError, __LINE__, u"%s HttpDownloadConfigXml fail! url:%s",
             path, url);
    PostConfigStat(u"84", url);
  }
  return ok;
}

bool CZivediConfig::UpdateConfigXml(const char16_t* lpFilePath, XmlCfgData& xmlCfgData,
                                    SubUrlFilterMap& subUrlFilterMap) const {
  TraceScope scope(kUnit, kUpdateXml, __LINE__);
  if (!lpFilePath) {
    TraceLog(kUnit, kUpdateXml, kTraceError, __LINE__, u"lpFilePath is null!");
    return false;
  }
  if (!os::PathFileExists(lpFilePath)) {
    TraceLog(kUnit, kUpdateXml, kTraceError, __LINE__, u"xmlfile is not exist! lpFilePath = %s",
             lpFilePath);
    return false;
  }
  ConfigParseError error = kConfigParseOk;
  if (!ParseConfigXml(lpFilePath, xmlCfgData, subUrlFilterMap, error)) {
    TraceLog(kUnit, kUpdateXml, kTraceError, __LINE__, u"ParseConfigXml failed! lpFilePath = %s",
             lpFilePath);
    PostConfigStat(u"85", error);
    return false;
  }
  return true;
}

std::int32_t CZivediConfig::UpdataConfigData(std::int32_t type, XmlCfgData& xmlCfgData,
                                             SubUrlFilterMap& subUrlFilterMap) {
  TraceScope scope(kUnit, kUpdata, __LINE__);
  std::lock_guard<std::mutex> hold(m_lock);
  std::u16string path;
  GetProfilesXmlPath(path);
  const std::u16string url = ConfigDocumentUrl(DocumentName(m_strSubVersion));
  if (type == kDownloadAndRead) {
    // Nothing is downloaded to a path that is not beside the executable; the read fails below.
    if (!path.empty()) HttpDownloadConfigXml(url, path);
  } else if (type != kReadLocal) {
    TraceLog(kUnit, kUpdata, kTraceError, __LINE__, u"Unkown Type!");
    return -1;
  }
  return MergeLocked(path, xmlCfgData, subUrlFilterMap);
}

std::int32_t CZivediConfig::MergeConfigDocument(const std::u16string& path,
                                                XmlCfgData& xmlCfgData,
                                                SubUrlFilterMap& subUrlFilterMap) {
  TraceScope scope(kUnit, kUpdata, __LINE__);
  std::lock_guard<std::mutex> hold(m_lock);
  return MergeLocked(path, xmlCfgData, subUrlFilterMap);
}

std::int32_t CZivediConfig::MergeLocked(const std::u16string& path, XmlCfgData& xmlCfgData,
                                        SubUrlFilterMap& subUrlFilterMap) {
  GetBHOFilterSites(m_strFilterSites);
  GetBHOBrowsers(m_strBrowsers);

  std::int32_t result = 0;
  std::set<std::u16string> hosts;
  if (std::set<std::u16string> sites; ParseFilterSitesString(m_strFilterSites, sites)) {
    hosts.merge(sites);
    result = 1;
  } else {
    TraceLog(kUnit, kUpdata, kTraceError, __LINE__, u"GetBHOFilterSites fail!");
  }

  XmlCfgData scratch;
  if (!UpdateConfigXml(path.c_str(), scratch, subUrlFilterMap)) {
    TraceLog(kUnit, kUpdata, kTraceError, __LINE__, u"UpdateConfigXml fail!");
    return -2;
  }

  auto& filters = scratch.filtersMap;
  if (const auto it = filters.find(kHostBlacklist); it != filters.end()) {
    if (it->second.empty()) {
      TraceLog(kUnit, kUpdata, kTraceError, __LINE__, u"xmlCfgData hostblacklist is empty!");
    } else {
      for (std::u16string& host : it->second) hosts.insert(std::move(host));
      result = 2;
    }
  }
  // The document's own list reaches the subscription sorted, once each, with the filter sites.
  std::list<std::u16string>& merged = filters[kHostBlacklist];
  merged.clear();
  while (!hosts.empty()) merged.push_back(std::move(hosts.extract(hosts.begin()).value()));

  if (!m_strBrowsers.empty()) {
    std::vector<std::u16string> browsers;
    if (!ParseBrowsersString(m_strBrowsers, browsers)) {
      TraceLog(kUnit, kUpdata, kTraceError, __LINE__, u"ParseBrowsersString fail!");
    }
    scratch.processVector = std::move(browsers);
  }

  xmlCfgData = std::move(scratch);
  return result;
}

void CZivediConfig::GetSettingsStrings(std::u16string& filterSites,
                                       std::u16string& browsers) const {
  std::lock_guard<std::mutex> hold(m_lock);
  filterSites = m_strFilterSites;
  browsers = m_strBrowsers;
}

}  // namespace zivedi

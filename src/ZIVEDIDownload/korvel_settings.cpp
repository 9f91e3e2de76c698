#include "ZIVEDIDownload/korvel_settings.h"

#include <cstdint>
#include <utility>

#include "os/path.h"
#include "os/profile.h"
#include "os/registry.h"
#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = kKorvelToolUnit;

// Room the shell's reader is offered: 512 bytes, 255 characters and the NUL.
constexpr std::uint32_t kRegStringBytes = 512;
// The profile reader's buffer: 1023 characters and the NUL.
constexpr std::uint32_t kConfigValueChars = 1024;

}  // namespace

const char16_t kBuiltinFilterSites[] =
    u"*.mail.google.com||*.mail.yahoo.com||*.outlook.live.com||*.mail.aol.com||"
    u"*.mail.yandex.com||*.mail.163.com||*.mail.126.com||*.exmail.qq.com||"
    u"*.mail.sina.com.cn||*.mail.sohu.com||*.mail.139.com||*.mail.aliyun.com||"
    u"*.mail.zoho.com||*.mail.proton.me||*.mail.gmx.com||*.mail.com||*.fastmail.com||"
    u"*.mail.tutanota.com||*.e.mail.ru||*.mail.icloud.com||*.mail.rediff.com||*.mail.tom.com"
    u"||||||||||||||||||||||||||||||||||||||||";
static_assert(sizeof(kBuiltinFilterSites) / sizeof(char16_t) == 418 + 1);

bool ReadRegString(const char16_t* name, std::u16string& value) {
  TraceScope trace(kUnit, u"ReadRegString", __LINE__);
  char16_t buf[kRegStringBytes / sizeof(char16_t)] = {};
  std::uint32_t type = 0;
  std::uint32_t size = kRegStringBytes;
  if (os::SHGetValue(os::kHkeyLocalMachine, kKorvelInstallKey, name, &type, buf, &size) != 0) {
    value.clear();
    TraceLog(kUnit, u"ReadRegString", kTraceError, __LINE__, u"SHGetValue failed!");
    return false;
  }
  // Up to the first NUL; data that fills the buffer without one ends at its end.
  std::size_t n = 0;
  while (n < sizeof buf / sizeof buf[0] && buf[n] != 0) ++n;
  value.assign(buf, n);
  return true;
}

bool GetBHOConfigPath(std::u16string& path) {
  TraceScope trace(kUnit, u"GetBHOConfigPath", __LINE__);
  path.clear();
  std::u16string dir;
  if (!ReadRegString(u"LowPath", dir)) {
    TraceLog(kUnit, u"GetBHOConfigPath", kTraceError, __LINE__, u"ReadRegString failed!");
    return false;
  }
  std::u16string combined;
  os::PathCombine(&combined, dir, u"BHO\\config.ini");
  if (combined.empty() || !os::PathFileExists(combined)) {
    TraceLog(kUnit, u"GetBHOConfigPath", kTraceError, __LINE__, u"ConfigPath is not exist!");
    return false;
  }
  path = std::move(combined);
  return true;
}

bool GetConfigValue(const char16_t* file, const char16_t* section, const char16_t* key,
                    std::u16string& value) {
  TraceScope trace(kUnit, u"GetConfigValue", __LINE__);
  value.clear();
  if (!file || !section || !key) {
    TraceLog(kUnit, u"GetConfigValue", kTraceError, __LINE__,
             u"NULL == lpszFileName || NULL == lpszSectionName || NULL == lpszKeyName");
    return false;
  }
  if (!os::PathFileExists(file)) {
    TraceLog(kUnit, u"GetConfigValue", kTraceError, __LINE__,
             u"FilePath is not Exists! lpszFileName:%s", file);
    return false;
  }
  char16_t buf[kConfigValueChars] = {};
  const std::uint32_t n =
      os::GetPrivateProfileString(section, key, u"", buf, kConfigValueChars, file);
  value.assign(buf, n < kConfigValueChars ? n : kConfigValueChars - 1);
  return true;
}

bool GetBHOFilterSites(std::u16string& sites) {
  TraceScope trace(kUnit, u"GetBHOFilterSites", __LINE__);
  sites = kBuiltinFilterSites;
  std::u16string path;
  if (!GetBHOConfigPath(path)) {
    TraceLog(kUnit, u"GetBHOFilterSites", kTraceError, __LINE__, u"GetBhoConfigPath fail!");
    return false;
  }
  std::u16string value;
  if (!GetConfigValue(path.c_str(), u"Monitor", u"FilterSitesForUI", value)) {
    TraceLog(kUnit, u"GetBHOFilterSites", kTraceError, __LINE__, u"GetConfigValue fail!");
    return false;
  }
  sites = std::move(value);
  TraceLog(kUnit, u"GetBHOFilterSites", kTraceDetail, __LINE__, u"GetBHOFilterSites strValue %s",
           sites);
  return true;
}

bool GetBHOBrowsers(std::u16string& browsers) {
  TraceScope trace(kUnit, u"GetBHOBrowsers", __LINE__);
  browsers.clear();
  std::u16string path;
  if (!GetBHOConfigPath(path)) {
    TraceLog(kUnit, u"GetBHOBrowsers", kTraceError, __LINE__, u"GetBhoConfigPath fail!");
    return false;
  }
  std::u16string value;
  if (!GetConfigValue(path.c_str(), u"Monitor", u"ConfigBrowsers", value)) {
    TraceLog(kUnit, u"GetBHOBrowsers", kTraceError, __LINE__, u"GetConfigValue fail!");
    return false;
  }
  if (value.empty()) return false;
  browsers = std::move(value);
  TraceLog(kUnit, u"GetBHOBrowsers", kTraceDetail, __LINE__, u"GetBHOBrowsers strValue %s",
           browsers);
  return true;
}

bool IsVaildUrl(const std::u16string& url) {
  TraceScope trace(kUnit, u"IsVaildUrl", __LINE__);
  if (url.empty()) {
    TraceLog(kUnit, u"IsVaildUrl", kTraceError, __LINE__, u"strUrl is empty!");
    return false;
  }
  if (url.size() < 6) {
    TraceLog(kUnit, u"IsVaildUrl", kTraceError, __LINE__, u"strUrl length is to small! strUrl:%s",
             url);
    return false;
  }
  if (url.compare(0, 2, u"*.") != 0 || url.find(u' ') != std::u16string::npos ||
      url.find(u"\r\n") != std::u16string::npos) {
    TraceLog(kUnit, u"IsVaildUrl", kTraceError, __LINE__, u"strUrl is not Vaild! strUrl:%s", url);
    return false;
  }
  return true;
}

bool ParseFilterSitesString(std::u16string text, std::set<std::u16string>& sites) {
  TraceScope trace(kUnit, u"ParseFilterSitesString", __LINE__);
  sites.clear();
  bool result = false;
  if (text.empty()) {
    TraceLog(kUnit, u"ParseFilterSitesString", kTraceError, __LINE__, u"strFilters is empty!");
    return false;
  }
  while (true) {
    const std::size_t sep = text.find(u"||");
    std::u16string piece = sep == std::u16string::npos ? text : text.substr(0, sep);
    if (IsVaildUrl(piece)) {
      sites.insert(std::move(piece));
      result = true;
    }
    if (sep == std::u16string::npos) break;
    text.erase(0, sep + 2);
    // The built-in value's trailing run of '|' holds no pattern: the scan ends there.
    if (text.find(u"*.") == std::u16string::npos) break;
  }
  return result;
}

bool ParseBrowsersString(std::u16string text, std::vector<std::u16string>& browsers) {
  TraceScope trace(kUnit, u"ParseBrowsersString", __LINE__);
  browsers.clear();
  bool result = false;
  if (text.empty()) {
    TraceLog(kUnit, u"ParseBrowsersString", kTraceError, __LINE__, u"strBrowsers is empty!");
    return false;
  }
  while (true) {
    const std::size_t sep = text.find(u"||");
    std::u16string piece = sep == std::u16string::npos ? text : text.substr(0, sep);
    if (!piece.empty()) {
      browsers.push_back(std::move(piece));
      result = true;
    }
    if (sep == std::u16string::npos) break;
    text.erase(0, sep + 2);
    if (text.find(u"||") == std::u16string::npos) break;
  }
  return result;
}

}  // namespace zivedi

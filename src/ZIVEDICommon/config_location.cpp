#include "ZIVEDICommon/config_location.h"

#include <array>

#include "ZIVEDICommon/korvel_version.h"
#include "ZIVEDICommon/server_hosts.h"
#include "ZIVEDICommon/stat_sender.h"
#include "os/path.h"
#include "support/format.h"
#include "support/trace_log.h"

namespace zivedi {

SubVersionStatus GetSubVersion(std::u16string& sub_version, std::u16string& version,
                               char16_t* refused) {
  sub_version.clear();
  version.clear();
  if (!GetKorvelVersion(version)) return SubVersionStatus::kNoVersion;
  const std::size_t dot = version.rfind(u'.');
  if (dot == std::u16string::npos) return SubVersionStatus::kNoDot;
  std::u16string sub = version.substr(0, dot);
  const std::u16string_view kNotInAName = u"\\/:?*<>|\"";
  for (const char16_t c : sub) {
    if (c <= u' ' || c == 0x7F || kNotInAName.find(c) != std::u16string_view::npos) {
      if (refused) *refused = c;
      return SubVersionStatus::kNotAName;
    }
  }
  sub_version = std::move(sub);
  return SubVersionStatus::kOk;
}

void GetSubVersionOrTrace(const char16_t* unit, const char16_t* operation, std::uint32_t line,
                          std::u16string& sub_version) {
  std::u16string version;
  char16_t refused = 0;
  switch (GetSubVersion(sub_version, version, &refused)) {
    case SubVersionStatus::kOk:
      break;
    case SubVersionStatus::kNoVersion:
      TraceLog(unit, operation, kTraceError, line, u"GetKorvelVersion fail!");
      break;
    case SubVersionStatus::kNoDot:
      TraceLog(unit, operation, kTraceError, line, u"GetSubVersion fail!");
      break;
    case SubVersionStatus::kNotAName:
      TraceLog(unit, operation, kTraceError, line,
               u"GetSubVersion fail! not a file name: strVersion:%s; character:0x%02X", version,
               static_cast<std::uint32_t>(refused));
      break;
  }
}

std::u16string HostSideFilePath(std::u16string_view file_name) {
  const std::u16string exe = os::HostExecutablePath();
  if (file_name.empty() || exe.empty()) return {};
  std::u16string path;
  if (!os::PathCombine(&path, exe, u"..\\" + std::u16string(file_name))) return {};
  std::u16string dir = path;
  if (!os::PathRemoveFileSpec(&dir) || dir != os::HostExecutableDirectory()) return {};
  return path;
}

std::u16string ConfigDocumentUrl(std::u16string_view file_name) {
  std::array<char16_t, os::kMaxPath> url{};
  if (FormatTo(url.data(), url.size(), u"http://%s/config/%s", ConfigServerHost(), file_name) <
      0) {
    return {};
  }
  return url.data();
}

namespace {

void Post(std::u16string url) {
  if (!url.empty()) GetStatSender()->PostStatUrl(std::move(url));
}

}  // namespace

void PostConfigStat(const char16_t* event_id, const std::u16string& value1) {
  std::u16string url;
  Post(BuildStatUrl(url, event_id, u"&value1=%s", value1));
}

void PostConfigStat(const char16_t* event_id, std::int32_t value1) {
  std::u16string url;
  Post(BuildStatUrl(url, event_id, u"&value1=%d", value1));
}

}  // namespace zivedi

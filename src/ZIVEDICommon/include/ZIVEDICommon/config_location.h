#pragma once
// Where the two configuration documents live: their names carry the download manager's
// version, the local copy sits beside the host executable, the master on the configuration
// server. Shared by the filter configuration (module) and the browser configuration (this
// library), so it sits here, below both.
#include <cstdint>
#include <string>
#include <string_view>

namespace zivedi {

enum class SubVersionStatus {
  kOk,
  kNoVersion,  // the version cannot be read
  kNoDot,      // the version has no "."
  kNotAName,   // the text before the last "." cannot be part of a file name and a URL path
};

// The download manager's version without its last dotted component ("7.9.34.4908" gives
// "7.9.34") in `sub_version`, and the whole version in `version`; `sub_version` stays empty
// unless kOk. The version comes from the registry and ends up in a local path and in the
// request line, so a text holding a blank, a control character or one that no Windows file
// name holds (\ / : ? * < > | ") is refused, with that character in `refused`.
SubVersionStatus GetSubVersion(std::u16string& sub_version, std::u16string& version,
                               char16_t* refused = nullptr);

// GetSubVersion for a configuration's constructor: on failure, an error record of `operation`
// in `unit` at `line` says why `sub_version` stays empty.
void GetSubVersionOrTrace(const char16_t* unit, const char16_t* operation, std::uint32_t line,
                          std::u16string& sub_version);

// `file_name` in the directory of the host process's executable (not of this module): the
// executable's full path joined with "..\" and the name. Empty when the name is empty, the
// path does not fit in 260 characters or it would name a file elsewhere.
std::u16string HostSideFilePath(std::u16string_view file_name);

// "http://" + the configuration server's host + "/config/" + `file_name`; empty when it does
// not fit in 260 characters.
std::u16string ConfigDocumentUrl(std::u16string_view file_name);

// Posts the statistics event `event_id` with the tail "&value1=%s" or "&value1=%d".
void PostConfigStat(const char16_t* event_id, const std::u16string& value1);
void PostConfigStat(const char16_t* event_id, std::int32_t value1);

}  // namespace zivedi

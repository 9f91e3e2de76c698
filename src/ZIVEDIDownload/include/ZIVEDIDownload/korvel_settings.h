#pragma once
// The download manager's settings as its installation leaves them: string values under the
// installation key, and the "Monitor" section of the add-on's BHO\config.ini.
#include <set>
#include <string>
#include <vector>

#include "ZIVEDICommon/korvel_version.h"

namespace zivedi {

// The trace unit of the settings readers, the launch and its statistics.
inline constexpr const char16_t* kKorvelToolUnit = u".\\KorvelTool";

// Sites never taken over when the settings cannot be read: web-mail, whose attachments open
// in the browser.
extern const char16_t kBuiltinFilterSites[];

// A string value of the installation key, at most 255 characters (the value is emptied and
// false returned when it cannot be read whole).
bool ReadRegString(const char16_t* name, std::u16string& value);

// "<LowPath>\BHO\config.ini" when that file exists.
bool GetBHOConfigPath(std::u16string& path);

// One key of a profile file, cut at 1023 characters. True also when the key is absent (the
// value is then empty); false when an argument is missing or the file does not exist.
bool GetConfigValue(const char16_t* file, const char16_t* section, const char16_t* key,
                    std::u16string& value);

// "FilterSitesForUI"; without the settings file or the value, false and the built-in sites.
bool GetBHOFilterSites(std::u16string& sites);

// "ConfigBrowsers"; false and empty when it cannot be read or is empty.
bool GetBHOBrowsers(std::u16string& browsers);

// A site pattern: "*." and at least four more characters, no blank, no CR LF.
bool IsVaildUrl(const std::u16string& url);

// The valid patterns of a "||"-joined text, once each and sorted; false when none.
bool ParseFilterSitesString(std::u16string text, std::set<std::u16string>& sites);

// The non-empty names of a "||"-joined text in order; a last name without "||" after it counts
// only when it is the only one. False when none.
bool ParseBrowsersString(std::u16string text, std::vector<std::u16string>& browsers);

}  // namespace zivedi

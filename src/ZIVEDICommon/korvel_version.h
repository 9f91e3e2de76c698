#pragma once
// The download manager's installed version, for the configuration objects and the statistics.
#include <string>

namespace zivedi {

// The "Version" value of the installation key, as text; false when it cannot be read or is
// empty.
bool GetKorvelVersion(std::u16string& version);

}  // namespace zivedi

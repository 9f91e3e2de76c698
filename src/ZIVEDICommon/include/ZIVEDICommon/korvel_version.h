#pragma once
// The download manager's installed version, for the configuration objects and the statistics.
// It sits below both the module's own project and the common library, which both read it.
#include <string>

namespace zivedi {

// The download manager's installation key in HKEY_LOCAL_MACHINE.
inline constexpr char16_t kKorvelInstallKey[] =
    u"SOFTWARE\\Korvel Network\\KorvelOem\\korvel_backwnd";

// The "Version" value of the installation key, as text; false when it cannot be read or is
// empty.
bool GetKorvelVersion(std::u16string& version);

}  // namespace zivedi

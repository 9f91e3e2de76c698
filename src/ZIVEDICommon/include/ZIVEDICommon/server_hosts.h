#pragma once
// The hosts of the configuration and the statistics server: the build's defaults (CMake cache
// variables ZIVEDI_CONFIG_HOST and ZIVEDI_STAT_HOST), which the environment variables of the
// same names override when they are set and not empty.
#include <string>

namespace zivedi {

std::u16string ConfigServerHost();
std::u16string StatServerHost();

}  // namespace zivedi

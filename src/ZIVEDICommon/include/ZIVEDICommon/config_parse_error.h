#pragma once
// Why a configuration document was not read. Shared by the filter configuration (module) and
// the browser configuration (this library), so it sits here, below both.
#include <cstdint>

namespace zivedi {

using ConfigParseError = std::int32_t;

inline constexpr ConfigParseError kConfigParseOk = 0;  // also: read, but rejected for content
inline constexpr ConfigParseError kConfigPathNull = 1;
inline constexpr ConfigParseError kConfigFileMissing = 2;
inline constexpr ConfigParseError kConfigCreateFailed = 3;
inline constexpr ConfigParseError kConfigLoadFailed = 4;
inline constexpr ConfigParseError kConfigNoRoot = 5;
inline constexpr ConfigParseError kConfigWrongRoot = 6;  // browser configuration only

}  // namespace zivedi

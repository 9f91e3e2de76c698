#include "ZIVEDICommon/server_hosts.h"

#include "os/environment.h"

namespace zivedi {
namespace {

std::u16string Setting(const char16_t* variable, const char16_t* built_in) {
  std::u16string value;
  if (os::GetEnvironmentVariable(variable, &value) && !value.empty()) return value;
  return built_in;
}

}  // namespace

std::u16string ConfigServerHost() {
  return Setting(u"ZIVEDI_CONFIG_HOST", u"" ZIVEDI_CONFIG_HOST_DEFAULT);
}

std::u16string StatServerHost() {
  return Setting(u"ZIVEDI_STAT_HOST", u"" ZIVEDI_STAT_HOST_DEFAULT);
}

}  // namespace zivedi

#pragma once
// The browser configuration: how each supported browser is found on the machine, by name.
#include <cstdint>
#include <string>
#include <vector>

#include "ZIVEDICommon/config_parse_error.h"

namespace zivedi {

struct BrowserRegData {
  std::u16string regRoot;  // "HKEY_CURRENT_USER", ...
  std::u16string regKey;
  std::u16string regName;
};

struct BrowserCfgData {
  std::u16string name;
  // 1 through filePath ("appPath"), 0 through reg ("appReg"), 2 no known way (also when the
  // record has no type).
  std::int32_t type = 2;
  std::u16string proName;
  std::u16string guid;  // ASCII letters lowered
  std::u16string filePath;
  BrowserRegData reg;
};

class CBroserConfig {
 public:
  // The process's one object, created on first use.
  static CBroserConfig& GetInstance();

  // Takes the sub-version from the download manager's installed version.
  CBroserConfig();
  CBroserConfig(const CBroserConfig&) = delete;
  CBroserConfig& operator=(const CBroserConfig&) = delete;

  // Until a read succeeds: downloads "BrowserConfig_<sub-version>.xml" into
  // "<name>_<sub-version>.xml" beside the host executable and reads that file, whatever the
  // download did. 0 on success or when already initialised, -1 when the read failed.
  std::int32_t InitConfigData(const std::u16string& name);

  // Reads the document at lpFilePath into `records` (passed empty). True when some browsers
  // section had a record; `records` then holds those of the last browsers section.
  static bool ParseConfigXml(const char16_t* lpFilePath, std::vector<BrowserCfgData>& records,
                             ConfigParseError& error);

  // Reads the document at lpFilePath; on success its records replace the object's and the
  // object counts as initialised. Failure leaves the object as it was.
  bool ReadConfigData(const char16_t* lpFilePath, ConfigParseError& error);
  bool IsInitialised() const { return m_bInit != 0; }

  // Copies the first record named exactly lpName.
  bool GetConfigDataByName(const char16_t* lpName, BrowserCfgData& data) const;

  const std::u16string& SubVersion() const { return m_strSubVersion; }

 private:
  std::int32_t m_bInit = 0;
  std::vector<BrowserCfgData> m_cfgData;
  std::u16string m_strSubVersion;
};

}  // namespace zivedi

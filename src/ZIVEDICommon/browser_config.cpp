#include "ZIVEDICommon/browser_config.h"

#include <array>
#include <utility>

#include "ZIVEDICommon/config_location.h"
#include "ZIVEDICommon/httpdownload.h"
#include "os/path.h"
#include "support/ascii.h"
#include "support/trace_log.h"
#include "xml/xml_dom.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\BrowserConfig";
constexpr const char16_t* kCtor = u"CBroserConfig::CBroserConfig";
constexpr const char16_t* kInit = u"CBroserConfig::InitConfigData";
constexpr const char16_t* kParse = u"CBroserConfig::ParseConfigXml";
constexpr const char16_t* kGetByName = u"CBroserConfig::GetConfigDataByName";

using vex::xml::xml_element;

BrowserCfgData ReadRecord(const xml_element& record) {
  BrowserCfgData data;
  for (const auto& field : record.children()) {
    const std::u16string& name = field->name();
    if (name == u"name") {
      data.name = field->text();
    } else if (name == u"type") {
      const std::u16string& t = field->text();
      data.type = t == u"appPath" ? 1 : t == u"appReg" ? 0 : 2;
    } else if (name == u"proName") {
      data.proName = field->text();
    } else if (name == u"guid") {
      data.guid = ToAsciiLower(field->text());
    } else if (name == u"filePath") {
      data.filePath = field->text();
    } else if (name == u"reg") {
      for (const auto& r : field->children()) {
        const std::u16string& rn = r->name();
        if (rn == u"regRoot") {
          data.reg.regRoot = r->text();
        } else if (rn == u"regKey") {
          data.reg.regKey = r->text();
        } else if (rn == u"regName") {
          data.reg.regName = r->text();
        }
      }
    }
  }
  return data;
}

}  // namespace

CBroserConfig& CBroserConfig::GetInstance() {
  static CBroserConfig instance;
  return instance;
}

CBroserConfig::CBroserConfig() { GetSubVersionOrTrace(kUnit, kCtor, __LINE__, m_strSubVersion); }

std::int32_t CBroserConfig::InitConfigData(const std::u16string& name) {
  TraceLog(kUnit, kInit, kTraceEnterLeave, __LINE__, u"Enter!");
  std::int32_t result = 0;
  if (!m_bInit) {
    std::array<char16_t, os::kMaxPath> file{};
    std::u16string path;
    if (FormatTo(file.data(), file.size(), u"%s_%s.xml", name, m_strSubVersion) >= 0) {
      path = HostSideFilePath(file.data());
    }
    if (FormatTo(file.data(), file.size(), u"BrowserConfig_%s.xml", m_strSubVersion) < 0) {
      file[0] = 0;
    }
    const std::u16string url = ConfigDocumentUrl(file.data());
    if (path.empty()) {
      // Nothing is downloaded to a path that is not beside the executable.
      TraceLog(kUnit, kInit, kTraceError, __LINE__,
               u"szFilePath is not beside the executable! name:%s", name);
    } else if (!DownLoadFile(url.c_str(), path.c_str())) {
      TraceLog(kUnit, kInit, kTraceError, __LINE__, u"%s DownloadConfigXml fail! url:%s", path,
               url);
      PostConfigStat(u"82", url);
    }
    ConfigParseError error = kConfigParseOk;
    if (!ReadConfigData(path.c_str(), error)) {
      TraceLog(kUnit, kInit, kTraceError, __LINE__, u"ParseConfigXml failed!");
      result = -1;
      PostConfigStat(u"83", error);
    }
  }
  TraceLog(kUnit, kInit, kTraceEnterLeave, __LINE__, u"Leave!");
  return result;
}

bool CBroserConfig::ParseConfigXml(const char16_t* lpFilePath, std::vector<BrowserCfgData>& records,
                                   ConfigParseError& error) {
  error = kConfigParseOk;
  bool result = false;
  TraceLog(kUnit, kParse, kTraceEnterLeave, __LINE__, u"Enter!");
  if (!lpFilePath) {
    error = kConfigPathNull;
    TraceLog(kUnit, kParse, kTraceError, __LINE__, u"NULL == lpFilePath");
  } else if (!os::PathFileExists(lpFilePath)) {
    error = kConfigFileMissing;
    TraceLog(kUnit, kParse, kTraceError, __LINE__, u"ConfigXml is not exist! lpFilePath:%s",
             lpFilePath);
  } else {
    vex::xml::xml_dom_parser parser;
    vex::xml::node_ref<xml_element> root;
    if (!parser.create()) {
      error = kConfigCreateFailed;
      TraceLog(kUnit, kParse, kTraceError, __LINE__, u"create failed");
    } else if (!parser.load_from_file(lpFilePath)) {
      error = kConfigLoadFailed;
      TraceLog(kUnit, kParse, kTraceError, __LINE__, u"load_from_file failed");
    } else if (!(root = parser.root())) {
      error = kConfigNoRoot;
    } else if (root->name() != u"browserconfig") {
      error = kConfigWrongRoot;
    } else {
      for (const auto& section : root->children()) {
        if (section->name() != u"browsers") continue;
        // Each browsers section starts over: the last one wins.
        records.clear();
        if (section->child_count() > 0) result = true;
        for (const auto& record : section->children()) records.push_back(ReadRecord(*record));
      }
    }
  }
  TraceLog(kUnit, kParse, kTraceEnterLeave, __LINE__, u"Leave!");
  return result;
}

bool CBroserConfig::ReadConfigData(const char16_t* lpFilePath, ConfigParseError& error) {
  std::vector<BrowserCfgData> records;
  if (!ParseConfigXml(lpFilePath, records, error)) return false;
  m_cfgData = std::move(records);
  m_bInit = 1;
  return true;
}

bool CBroserConfig::GetConfigDataByName(const char16_t* lpName, BrowserCfgData& data) const {
  TraceLog(kUnit, kGetByName, kTraceEnterLeave, __LINE__, u"Enter!");
  bool result = false;
  if (!lpName) {
    TraceLog(kUnit, kGetByName, kTraceError, __LINE__, u"lpName == NULL");
  } else if (m_cfgData.empty()) {
    TraceLog(kUnit, kGetByName, kTraceError, __LINE__, u"m_cfgDatais empty!");
  } else {
    const std::u16string_view name(lpName);
    for (const BrowserCfgData& record : m_cfgData) {
      if (record.name == name) {
        data = record;
        result = true;
        break;
      }
    }
  }
  TraceLog(kUnit, kGetByName, kTraceEnterLeave, __LINE__, u"Leave!");
  return result;
}

}  // namespace zivedi

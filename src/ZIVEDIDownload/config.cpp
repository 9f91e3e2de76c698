#include "ZIVEDIDownload/config.h"

#include <string_view>

#include "os/path.h"
#include "support/trace_log.h"
#include "xml/xml_dom.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u".\\Config";
constexpr const char16_t* kParse = u"CZivediConfig::ParseConfigXml";

using vex::xml::node_ref;
using vex::xml::xml_element;

// List elements of a filters section whose items are their children's texts, and the key each
// is stored under.
struct ListKey {
  std::u16string_view element;
  const char16_t* key;
};
constexpr ListKey kListKeys[] = {
    {u"mimelist", u"mime"},
    {u"extblacklist", u"extblacklist"},
    {u"extwhitelist", u"extwhitelist"},
    {u"attachmentblacklist", u"attachmentblacklist"},
    {u"attachmentwhitelist", u"attachmentwhitelist"},
    {u"hostblacklist", u"hostblacklist"},
    {u"hostwhitelist", u"hostwhitelist"},
};

// The tree is ours for this call alone, so each text is moved out rather than copied.
template <class Container>
Container ChildTexts(const xml_element& e) {
  Container items;
  if constexpr (requires { items.reserve(0); }) items.reserve(e.child_count());
  for (const auto& c : e.children()) items.push_back(c->take_text());
  return items;
}

void ReadFilters(const xml_element& section, XmlCfgData& cfg) {
  std::map<std::u16string, std::list<std::u16string>> local;
  for (const auto& list : section.children()) {
    const std::u16string& name = list->name();
    if (name == u"minsize" || name == u"monitorftp") {
      // The first one wins, even when it is empty.
      std::list<std::u16string> one;
      one.push_back(list->take_text());
      local.emplace(name, std::move(one));
      continue;
    }
    for (const ListKey& k : kListKeys) {
      if (name != k.element) continue;
      auto items = ChildTexts<std::list<std::u16string>>(*list);
      // The first non-empty list of a name wins.
      if (!items.empty()) local.emplace(k.key, std::move(items));
      break;
    }
  }
  cfg.filtersMap = std::move(local);
}

void ReadSubUrlFilters(const xml_element& section, SubUrlFilterMap& out) {
  SubUrlFilterMap local;
  bool any = false;
  for (const auto& entry : section.children()) {
    const std::u16string* name = entry->get_attribute(u"name");
    if (!name) {
      TraceLog(kUnit, kParse, kTraceError, __LINE__,
               u"suburlfilters child without name skipped! element = %s", entry->name());
      continue;
    }
    local.emplace(*name, ChildTexts<std::list<std::u16string>>(*entry));
    any = true;
  }
  // A section without entries leaves what an earlier one gave.
  if (any) out = std::move(local);
}

void ReadDocument(const xml_element& root, XmlCfgData& cfg, SubUrlFilterMap& sub_url_filters) {
  for (const auto& section : root.children()) {
    const std::u16string& name = section->name();
    if (name == u"filters") {
      ReadFilters(*section, cfg);
    } else if (name == u"browsers") {
      cfg.processVector = ChildTexts<std::vector<std::u16string>>(*section);
    } else if (name == u"fields") {
      cfg.cbFieldList = ChildTexts<std::list<std::u16string>>(*section);
    } else if (name == u"suburlfilters") {
      ReadSubUrlFilters(*section, sub_url_filters);
    }
  }
}

}  // namespace

bool CZivediConfig::ParseConfigXml(const char16_t* lpFilePath, XmlCfgData& xmlCfgData,
                                   SubUrlFilterMap& subUrlFilterMap, ConfigParseError& error) {
  error = kConfigParseOk;
  TraceLog(kUnit, kParse, kTraceEnterLeave, __LINE__, u"Enter!");
  if (!lpFilePath) {
    error = kConfigPathNull;
    TraceLog(kUnit, kParse, kTraceError, __LINE__, u"lpFilePath is null!");
  } else if (!os::PathFileExists(lpFilePath)) {
    error = kConfigFileMissing;
    TraceLog(kUnit, kParse, kTraceError, __LINE__, u"xmlfile is not exist! lpFilePath = %s",
             lpFilePath);
  } else {
    vex::xml::xml_dom_parser parser;
    if (!parser.create()) {
      error = kConfigCreateFailed;
      TraceLog(kUnit, kParse, kTraceError, __LINE__, u"create failed!");
    } else if (!parser.load_from_file(lpFilePath)) {
      error = kConfigLoadFailed;
      TraceLog(kUnit, kParse, kTraceError, __LINE__, u"load_from_file failed!");
    } else if (node_ref<xml_element> root = parser.root(); !root) {
      error = kConfigNoRoot;
    } else {
      ReadDocument(*root, xmlCfgData, subUrlFilterMap);
    }
  }
  bool result = true;
  if (xmlCfgData.processVector.empty() || xmlCfgData.filtersMap.empty() ||
      xmlCfgData.cbFieldList.empty()) {
    TraceLog(kUnit, kParse, kTraceError, __LINE__,
             u"processVector or filtersMap or cbFieldList is empty!");
    result = false;
  }
  TraceLog(kUnit, kParse, kTraceEnterLeave, __LINE__, u"Leave!");
  return result;
}

}  // namespace zivedi

#include "ZIVEDICommon/ClientManagerText.h"

#include <cstring>
#include <new>

#include "support/trace_log.h"
#include "support/trace_scope.h"

namespace zivedi {
namespace {

constexpr const char16_t* kUnit = u"..\\..\\ZIVEDICommon\\ClientManager";

std::u16string Join(const std::list<std::u16string>& values) {
  std::u16string out;
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += u", ";
    out += v;
    first = false;
  }
  return out;
}

}  // namespace

std::u16string SerializeContextToWstring(const std::u16string& channelId,
                                         const SubscribeContext& context,
                                         const AppIdLookup& lookup) {
  constexpr const char16_t* kOp = u"CClientManager::SerializeContextToWstring";
  TraceScope scope(kUnit, kOp, __LINE__);
  if (channelId.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"m_strChannelId is empty!");
    return {};
  }
  const std::u16string session = u"session: " + channelId + u"\r\n";

  std::u16string mode = u"mode: ";
  if (context.m_nType == kSubscribeDownload) {
    mode += u"download\r\n";
  } else if (context.m_nType == kSubscribeMonitor) {
    mode += u"monitor\r\n";
  } else {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"unknow type!");
    return {};
  }

  const std::u16string enable =
      std::u16string(u"enable: ") + (context.m_bEnable ? u"true\r\n" : u"false\r\n");

  std::u16string paths = u"path=", keys = u"key=";
  bool resolved = false;
  for (const auto& name : context.m_processVector) {
    std::u16string key, id;
    if (!lookup || !lookup(name, key, id)) continue;
    if (resolved) {
      paths += u", ";
      keys += u", ";
    }
    paths += id;
    keys += key;
    resolved = true;
  }
  const std::u16string process =
      resolved ? u"process: " + paths + u"; " + keys + u"\r\n" : std::u16string();

  std::u16string filter = u"filter: ";
  bool any_value = false;
  std::size_t visited = 0;
  for (const auto& [name, values] : context.m_filtersMap) {
    filter += name;
    filter += u"=";
    filter += Join(values);
    if (!values.empty()) any_value = true;
    if (++visited != context.m_filtersMap.size()) filter += u"; ";
  }
  filter += u"\r\n";
  if (!any_value) return {};

  std::u16string subscribe = u"subscribe: ";
  if (context.m_cbFieldList.empty()) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"not found browser");
    return {};
  }
  subscribe += Join(context.m_cbFieldList);
  subscribe += u"\r\n\r\n";

  if (!context.m_fncb) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == _context.m_fncb");
    return {};
  }
  return session + mode + enable + process + filter + subscribe;
}

bool BuildSubUrlFilterMessage(const std::u16string& channelId, const SubUrlFilterMap& filters,
                              const AppIdLookup& lookup, std::u16string* message) {
  std::u16string line = u"suburlfilter: ";
  bool written = false;
  for (const auto& [name, values] : filters) {
    if (values.empty()) continue;
    std::u16string key, id;
    if (!lookup || !lookup(name, key, id)) continue;
    if (written) line += u"; ";
    line += key;
    line += u"=";
    line += Join(values);
    written = true;
  }
  line += u"\r\n\r\n";
  if (message) *message = u"session: " + channelId + u"\r\n" + line;
  return written;
}

std::unique_ptr<std::uint8_t[]> ToUtf16LeBody(std::u16string_view text, bool with_nul,
                                              std::uint32_t* size) {
  const std::size_t chars = text.size() + (with_nul ? 1 : 0);
  if (size) *size = 0;
  std::unique_ptr<std::uint8_t[]> body(new (std::nothrow) std::uint8_t[chars * 2 + 1]);
  if (!body) return nullptr;
  std::size_t i = 0;
  for (char16_t c : text) {
    body[i++] = static_cast<std::uint8_t>(c & 0xFF);
    body[i++] = static_cast<std::uint8_t>(c >> 8);
  }
  if (with_nul) {
    body[i++] = 0;
    body[i++] = 0;
  }
  if (size) *size = static_cast<std::uint32_t>(i);
  return body;
}

bool SplitSessionIdAndInformationByRecvData(const char* data, std::uint32_t dataLen,
                                            std::string& session, std::string& information) {
  constexpr const char16_t* kOp = u"CClientManager::SplitSessionIdAndInformationByRecvData";
  TraceScope scope(kUnit, kOp, __LINE__);
  session.clear();
  information.clear();
  if (!data || dataLen == 0) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"NULL == data || dataLen <= 0!");
    return false;
  }
  const void* nul = std::memchr(data, 0, dataLen);
  const std::string_view text(data, nul ? static_cast<const char*>(nul) - data : dataLen);
  const std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"stEndPos ==  std::string::npos!");
    return false;
  }
  constexpr std::string_view kMarker = "session: ";
  const std::size_t begin = text.substr(0, end).find(kMarker);
  if (begin == std::string_view::npos) {
    TraceLog(kUnit, kOp, kTraceError, __LINE__, u"stBeginPos ==  std::string::npos!");
    return false;
  }
  session.assign(data + begin + kMarker.size(), end - begin - kMarker.size());
  information.assign(data + end + 2, dataLen - end - 2);
  return true;
}

FilterRefusal CheckSubscribeFilters(std::int32_t nType, const FiltersMap& filtersMap,
                                    const std::list<std::u16string>& cbFieldList) {
  if (filtersMap.empty()) return {-3, u"filters is empty!"};
  if (cbFieldList.empty()) return {-4, u"cbField is empty!"};
  if (filtersMap.find(u"mime") == filtersMap.end()) return {-5, u"mime == filters.end()"};
  if (nType == kSubscribeDownload) {
    if (filtersMap.find(u"extblacklist") == filtersMap.end()) {
      return {-6, u"extblacklist == filters.end()"};
    }
  } else if (nType == kSubscribeMonitor) {
    if (filtersMap.find(u"hostwhitelist") == filtersMap.end()) {
      return {-6, u"hostwhitelist == filters.end()"};
    }
  } else {
    return {-7, nullptr};
  }
  return {};
}

}  // namespace zivedi

// zivedi-config: what the module reads from a configuration document, as JSON, for people who
// write these documents.
//
//   zivedi-config filter FILE    the filter configuration
//   zivedi-config browser FILE   the browser configuration
//   zivedi-config fetch URL FILE one download with the module's own HTTP client, with its trace
//   zivedi-config effective [--json] FILTER BROWSER
//                                the messages the module would send on this machine, and how
//                                each browser of the process list was located
//
// Exit code 0 when the read succeeded (fetch: the file was written), 1 when it did not, 2 for a
// wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ZIVEDICommon/BrowserManager.h"
#include "ZIVEDICommon/ClientManagerText.h"
#include "ZIVEDICommon/browser_config.h"
#include "ZIVEDICommon/httpdownload.h"
#include "ZIVEDIDownload/config.h"
#include "os/time.h"
#include "support/text.h"
#include "support/trace_logger.h"
#include "tool.h"
#include "trace_record.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using zivedi::BrowserCfgData;
using zivedi::ConfigParseError;

// JSON text of a UTF-16 string: UTF-8, with what JSON cannot carry raw (quotes, backslashes,
// control characters, unpaired surrogates) as escapes, so every string shows exactly as read.
void AppendString(std::string& out, const std::u16string& s) {
  out += '"';
  // Collects units that can go out unescaped. They are converted together so that both halves of a
  // surrogate pair reach the conversion in one string.
  std::u16string run;
  auto flush = [&] {
    out += zivedi::WstringToUtf8String(run);
    run.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    // A high surrogate counts as a pair only when a low one follows; both are taken and the index
    // skips the second. D83D DE00 passes as U+1F600, while a lone D83D falls through to be
    // escaped.
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      run += c;
      run += s[++i];
      continue;
    }
    if (c >= 0x20 && c != u'"' && c != u'\\' && !high && !low) {
      run += c;
      continue;
    }
    // The collected text has to go out before the escape, or the two would change places.
    flush();
    switch (c) {
      case u'"':
        out += "\\\"";
        break;
      case u'\\':
        out += "\\\\";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'\t':
        out += "\\t";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
        out += buf;
      }
    }
  }
  // Writes what followed the last escape, or the whole string if there was none.
  flush();
  out += '"';
}

template <class Container>
void AppendList(std::string& out, const Container& items, const char* indent) {
  // Items go two spaces deeper than indent and the closing bracket at indent, so the caller passes
  // the indent of the line on which the list starts. No line end follows the bracket.
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  bool first = true;
  for (const auto& item : items) {
    // The comma goes before each item but the first, since JSON allows none after the last.
    out += first ? "\n" : ",\n";
    out += indent;
    out += "  ";
    AppendString(out, item);
    first = false;
  }
  out += "\n";
  out += indent;
  out += "]";
}

template <class Map>
void AppendMapOfLists(std::string& out, const Map& map, const char* indent) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  // With an indent of two spaces, keys stand at four and their items at six, because this string
  // is handed on to AppendList as its indent.
  const std::string inner = std::string(indent) + "  ";
  out += "{";
  bool first = true;
  for (const auto& [key, items] : map) {
    out += first ? "\n" : ",\n";
    out += inner;
    AppendString(out, key);
    out += ": ";
    AppendList(out, items, inner.c_str());
    first = false;
  }
  out += "\n";
  out += indent;
  out += "}";
}

// Leaves the object open: the caller adds further members, each starting with a comma, and the
// closing brace.
void AppendHead(std::string& out, bool result, ConfigParseError error) {
  out += "{\n  \"result\": ";
  out += result ? "true" : "false";
  out += ",\n  \"error\": " + std::to_string(error);
}

std::string FilterJson(const std::u16string& path, bool* ok, ConfigParseError* code) {
  zivedi::XmlCfgData cfg;
  zivedi::SubUrlFilterMap sub;
  ConfigParseError& error = *code;
  *ok = zivedi::CZivediConfig::ParseConfigXml(path.c_str(), cfg, sub, error);
  std::string out;
  AppendHead(out, *ok, error);
  out += ",\n  \"processVector\": ";
  AppendList(out, cfg.processVector, "  ");
  out += ",\n  \"cbFieldList\": ";
  AppendList(out, cfg.cbFieldList, "  ");
  out += ",\n  \"filtersMap\": ";
  AppendMapOfLists(out, cfg.filtersMap, "  ");
  out += ",\n  \"subUrlFilters\": ";
  AppendMapOfLists(out, sub, "  ");
  out += "\n}\n";
  return out;
}

// Starts with a comma, so it can only follow another member. The name is written without escaping
// and has to be plain text, unlike the value.
void AppendField(std::string& out, const char* name, const std::u16string& value,
                 const char* indent) {
  out += ",\n";
  out += indent;
  out += "\"";
  out += name;
  out += "\": ";
  AppendString(out, value);
}

std::string BrowserJson(const std::u16string& path, bool* ok, ConfigParseError* code) {
  std::vector<BrowserCfgData> records;
  ConfigParseError& error = *code;
  *ok = zivedi::CBroserConfig::ParseConfigXml(path.c_str(), records, error);
  std::string out;
  AppendHead(out, *ok, error);
  out += ",\n  \"records\": ";
  if (records.empty()) out += "[]";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const BrowserCfgData& r = records[i];
    out += i == 0 ? "[\n" : ",\n";
    out += "    {\n      \"name\": ";
    AppendString(out, r.name);
    out += ",\n      \"type\": " + std::to_string(r.type);
    AppendField(out, "proName", r.proName, "      ");
    AppendField(out, "guid", r.guid, "      ");
    AppendField(out, "filePath", r.filePath, "      ");
    out += ",\n      \"reg\": {\n        \"regRoot\": ";
    AppendString(out, r.reg.regRoot);
    AppendField(out, "regKey", r.reg.regKey, "        ");
    AppendField(out, "regName", r.reg.regName, "        ");
    out += "\n      }\n    }";
    if (i + 1 == records.size()) out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

// A trace session of the tool's own at level 4: every record of the download, printed as the
// trace consumer prints it.
namespace printed_trace {

os::TraceControlCallback g_callback = nullptr;
void* g_context = nullptr;

std::uint32_t Register(os::TraceControlCallback cb, void* ctx, const os::Guid&, const os::Guid&,
                       os::TraceHandle* handle) {
  g_callback = cb;
  g_context = ctx;
  *handle = 1;
  return 0;
}
std::uint32_t Unregister(os::TraceHandle) { return 0; }
os::TraceHandle LoggerHandle(void*) { return 1; }
std::uint8_t EnableLevel(os::TraceHandle) { return 4; }
std::uint32_t Event(os::TraceHandle, void* record) {
  const auto* p = static_cast<const std::uint8_t*>(record);
  zivedi::trace_record::Record r;
  std::string error;
  if (zivedi::trace_record::Decode(p, static_cast<std::size_t>(p[0] | p[1] << 8), &r, &error)) {
    std::printf("%s\n", zivedi::trace_record::FormatLine(r).c_str());
  } else {
    std::printf("(a trace record that does not decode: %s)\n", error.c_str());
  }
  return 0;
}
void Print(const char* text) { std::fputs(text, stdout); }

const zivedi::TraceCalls kCalls = {&Register, &Unregister, &LoggerHandle, &EnableLevel,
                                   &Event,    &os::GetLocalTime, &Print};

}  // namespace printed_trace

// True when FILE was written.
bool Fetch(const std::u16string& url, const std::u16string& path) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  zivedi::TraceLogger logger(printed_trace::kCalls);
  std::uint32_t reserved = 0;
  int buffer = 0;
  printed_trace::g_callback(os::kWmiEnableEvents, printed_trace::g_context, &reserved, &buffer);
  zivedi::TraceLogger* previous = zivedi::SetProcessTraceLogger(&logger);
  const int result = zivedi::DownLoadFile(url.c_str(), path.c_str());
  zivedi::SetProcessTraceLogger(previous);
  std::printf("DownLoadFile: %d\n", result);
  std::fflush(stdout);
  return result == 1;
}

std::string Meaning(ConfigParseError error, bool browser);
std::string NotRead(const std::string& file, ConfigParseError code, bool browser);
std::string FileTrouble(const std::string& file);

// The module's subscription as it would go out on this machine: the filter document merged with
// the download manager's settings, the browsers located through BROWSER.
namespace effective {

constexpr char16_t kChannelId[] = u"ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}";

struct Browser {
  std::u16string name, key, path, id;
  bool resolved = false;
  zivedi::LocateReport report;
};

const char* MergeMeaning(std::int32_t result) {
  switch (result) {
    case -2: return "the filter document was not read";
    case 0: return "no host black-list";
    case 1: return "host black-list from the filter sites only";
    case 2: return "host black-list from the document (and the filter sites)";
    default: return "unknown";
  }
}

std::string U8(const std::u16string& s) { return zivedi::WstringToUtf8String(s); }

// A message for a person: its lines indented, each CR LF a line end.
void AppendMessage(std::string& out, const std::u16string& text) {
  std::string body = U8(text);
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    out += "  | " + body.substr(start, end - start) + "\n";
    start = end + 2;
  }
}

std::string Detail(const zivedi::LocateReport& r) {
  std::string out = zivedi::LocateStepName(r.step);
  std::string more = U8(r.detail);
  if (r.status != 0) more += (more.empty() ? "" : ", ") + std::string("code ") + std::to_string(r.status);
  if (r.reason != 0) more += (more.empty() ? "" : ", ") + std::string("reason ") + std::to_string(r.reason);
  if (!more.empty()) out += " (" + more + ")";
  return out;
}

int Run(const std::u16string& filter, const std::u16string& browser, bool json) {
  zivedi::ConfigParseError browser_error = 0;
  const bool browser_read =
      zivedi::CBroserConfig::GetInstance().ReadConfigData(browser.c_str(), browser_error);
  zivedi::XmlCfgData cfg;
  zivedi::SubUrlFilterMap sub;
  zivedi::CZivediConfig& config = zivedi::CZivediConfig::GetInstance();
  const std::int32_t merge = config.MergeConfigDocument(filter, cfg, sub);
  std::u16string sites, browsers_setting;
  config.GetSettingsStrings(sites, browsers_setting);

  std::vector<Browser> located;
  for (const auto& name : cfg.processVector) {
    Browser b;
    b.name = name;
    os::FwpByteBlob* id = nullptr;
    b.resolved = zivedi::GetApplicationIdByAppName(name.c_str(), b.key, &id, &b.report);
    if (b.resolved) {
      b.path = b.report.detail;
      for (std::size_t i = 0; i + 1 < id->size; i += 2) {
        const char16_t c = static_cast<char16_t>(id->data[i] | id->data[i + 1] << 8);
        if (c == 0) break;
        b.id += c;
      }
      os::FwpmFreeMemory0(&id);
    }
    located.push_back(std::move(b));
  }

  std::string refusal, subscription_text, filters_text;
  bool subscription_sent = false, filters_sent = false;
  if (merge >= 0) {
    if (const char16_t* why =
            zivedi::CheckSubscribeFilters(zivedi::kSubscribeDownload, cfg.filtersMap, cfg.cbFieldList).text) {
      refusal = U8(why);
    }
    if (refusal.empty()) {
      zivedi::SubscribeContext context;
      context.m_strSessionId = kChannelId;
      context.m_nType = zivedi::kSubscribeDownload;
      context.m_bEnable = true;
      context.m_processVector = cfg.processVector;
      context.m_filtersMap = cfg.filtersMap;
      context.m_cbFieldList = cfg.cbFieldList;
      context.m_fncb = [](const char16_t*) {};
      const std::u16string text =
          zivedi::SerializeContextToWstring(kChannelId, context, zivedi::LocatorAppIdLookup());
      subscription_sent = !text.empty();
      if (subscription_sent) {
        subscription_text = U8(text);
      } else {
        refusal = "no message could be built (the filters have no value)";
      }
    }
    std::u16string message;
    filters_sent = zivedi::BuildSubUrlFilterMessage(kChannelId, sub, zivedi::LocatorAppIdLookup(),
                                                    &message);
    if (filters_sent) filters_text = U8(message);
  } else {
    refusal = "the filter document was not read";
  }

  std::string out;
  if (json) {
    out += "{\n  \"browserDocument\": {\"read\": ";
    out += browser_read ? "true" : "false";
    out += ", \"error\": " + std::to_string(browser_error) + "},\n";
    out += "  \"merge\": " + std::to_string(merge) + ",\n  \"filterSites\": ";
    AppendString(out, sites);
    out += ",\n  \"configBrowsers\": ";
    AppendString(out, browsers_setting);
    out += ",\n  \"browsers\": [";
    for (std::size_t i = 0; i < located.size(); ++i) {
      const Browser& b = located[i];
      out += i == 0 ? "\n" : ",\n";
      out += "    {\"name\": ";
      AppendString(out, b.name);
      out += std::string(", \"resolved\": ") + (b.resolved ? "true" : "false");
      if (b.resolved) {
        out += ", \"path\": ";
        AppendString(out, b.path);
        out += ", \"key\": ";
        AppendString(out, b.key);
        out += ", \"id\": ";
        AppendString(out, b.id);
      } else {
        out += ", \"step\": \"" + std::string(zivedi::LocateStepName(b.report.step)) + "\", \"detail\": ";
        AppendString(out, b.report.detail);
        out += ", \"code\": " + std::to_string(b.report.status) +
               ", \"reason\": " + std::to_string(b.report.reason);
      }
      out += "}";
    }
    out += located.empty() ? "],\n" : "\n  ],\n";
    out += "  \"subscription\": ";
    if (subscription_sent) {
      AppendString(out, zivedi::Utf8StringToWstring(subscription_text));
    } else {
      out += "null,\n  \"subscriptionRefused\": ";
      AppendString(out, zivedi::Utf8StringToWstring(refusal));
    }
    out += ",\n  \"subUrlFilter\": ";
    if (filters_sent) {
      AppendString(out, zivedi::Utf8StringToWstring(filters_text));
    } else {
      out += "null";
    }
    out += "\n}\n";
  } else {
    out += "browser document: ";
    out += browser_read ? "read\n" : NotRead(U8(browser), browser_error, true) + "\n";
    out += "filter document: merge result " + std::to_string(merge) + ", " + MergeMeaning(merge);
    const std::string trouble = merge == -2 ? FileTrouble(U8(filter)) : std::string();
    if (!trouble.empty()) out += " (" + trouble + ")";
    out += "\n";
    out += "settings: FilterSitesForUI \"" + U8(sites) + "\", ConfigBrowsers \"" +
           U8(browsers_setting) + "\"\n";
    out += "browsers:" + std::string(located.empty() ? " none\n" : "\n");
    for (const Browser& b : located) {
      if (b.resolved) {
        out += "  " + U8(b.name) + ": resolved\n    executable: " + U8(b.path) +
               "\n    key: " + U8(b.key) + "\n    id: " + U8(b.id) + "\n";
      } else {
        out += "  " + U8(b.name) + ": not resolved: " + Detail(b.report) + "\n";
      }
    }
    out += "subscription message";
    if (subscription_sent) {
      out += " (lines end in CR LF):\n";
      AppendMessage(out, zivedi::Utf8StringToWstring(subscription_text));
    } else {
      out += ": not sent: " + refusal + "\n";
    }
    out += "sub-URL filter message";
    if (filters_sent) {
      out += " (lines end in CR LF):\n";
      AppendMessage(out, zivedi::Utf8StringToWstring(filters_text));
    } else {
      out += ": not sent: no browser of the sub-URL filters resolved\n";
    }
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return merge >= 0 ? zivedi::tool::kExitOk : 1;
}

}  // namespace effective

using zivedi::tool::Cli;

const Cli kCli(
    "zivedi-config",
    "usage: zivedi-config filter FILE    what the filter configuration yields, as JSON\n"
    "       zivedi-config browser FILE   what the browser configuration yields, as JSON\n"
    "       zivedi-config fetch URL FILE what the module's own client downloads from URL into\n"
    "                                    FILE, with the download's trace lines\n"
    "       zivedi-config effective [--json] FILTER BROWSER\n"
    "                                    the subscription and sub-URL filter messages the module\n"
    "                                    would send on this machine (FILTER merged with the\n"
    "                                    download manager's settings), and for each browser of\n"
    "                                    the process list where it was found or which step failed\n"
    "The JSON has the result, the error code and the records, every string exactly as read.\n"
    "Error codes: 1 no path, 2 no file, 3 parser not created, 4 not well-formed or an unknown\n"
    "encoding, 5 no root element, 6 root not browserconfig; 0 also when a filter document\n"
    "lacks a non-empty browsers, fields or filters, or a browser document has no browsers\n"
    "element with records.\n"
    "Exit codes: 0 the document was read (fetch: FILE was written), 1 it was not (one line on\n"
    "standard error says why), 2 usage error.\n");

// The error code's meaning, for the line on standard error.
std::string Meaning(ConfigParseError error, bool browser) {
  switch (error) {
    case 0:
      return browser ? "it has no browsers element with records"
                     : "it lacks a non-empty browsers, fields or filters";
    case 1: return "no path";
    case 2: return "the file cannot be opened";
    case 3: return "no parser could be created";
    case 4: return "not well-formed XML, or an unknown encoding";
    case 5: return "no root element";
    case 6: return "the root element is not browserconfig";
    default: return "an error the module does not name";
  }
}

// What keeps FILE from being a document before its text is read: a folder, a device, an empty
// file; empty for a file with text, or none at all.
std::string FileTrouble(const std::string& file) {
  const std::string problem = zivedi::tool::FileProblem(file);
  if (problem == "no such file") return std::string();
  if (!problem.empty()) return problem;
  std::error_code ec;
  if (std::filesystem::file_size(std::filesystem::u8path(file), ec) == 0 && !ec) {
    return "the file is empty";
  }
  return std::string();
}

// Why FILE was not read. Trouble with the file itself in words only: its number would read
// like one of a document's codes.
std::string NotRead(const std::string& file, ConfigParseError code, bool browser) {
  const std::string trouble = FileTrouble(file);
  if (!trouble.empty()) return "not read: " + trouble;
  if (code == 2 && zivedi::tool::FileProblem(file) == "no such file") {
    return "not read, error 2 (no such file)";
  }
  if (code == 0) return "not read";
  return "not read, error " + std::to_string(code) + " (" + Meaning(code, browser) + ")";
}

int Run(const Cli& cli, const std::vector<std::string>& args) {
  zivedi::tool::Parsed parsed;
  std::string error;
  if (!zivedi::tool::ParseArgs(args, {"--json"}, {}, &parsed, &error)) return cli.UsageError(error);
  const bool as_json = !parsed.options.empty();
  if (!parsed.operands.empty() && parsed.operands[0] == "effective") {
    if (parsed.operands.size() != 3) return cli.UsageError("effective takes a FILTER and a BROWSER document");
    // It looks the browsers up on the machine (registry, system drive).
    if (!zivedi::tool::MachineRootReady(cli)) return zivedi::tool::kExitFailure;
    const int rc = effective::Run(zivedi::Utf8StringToWstring(parsed.operands[1]),
                                  zivedi::Utf8StringToWstring(parsed.operands[2]), as_json);
    if (rc == zivedi::tool::kExitOk) return rc;
    return cli.Failure(parsed.operands[1] + ": " + NotRead(parsed.operands[1], 0, false) +
                       ", so nothing would be subscribed");
  }
  if (as_json) return cli.UsageError("--json goes with effective only");
  if (!parsed.operands.empty() && parsed.operands[0] == "fetch") {
    if (parsed.operands.size() != 3) return cli.UsageError("fetch takes a URL and a FILE");
    const std::string& url = parsed.operands[1];
    const std::string& file = parsed.operands[2];
    // The download replaces FILE by renaming over it: a folder would fail late, a device
    // (/dev/null, as root) would be replaced by a plain file.
    const std::string problem = zivedi::tool::ExistingFileProblem(file);
    if (!problem.empty()) return cli.Failure(file + ": " + problem);
    if (Fetch(zivedi::Utf8StringToWstring(url), zivedi::Utf8StringToWstring(file))) {
      return zivedi::tool::kExitOk;
    }
    return cli.Failure(url + ": not downloaded into " + file + " (the trace lines say why)");
  }
  if (parsed.operands.size() != 2) return cli.UsageError("a document kind and a FILE expected");
  const std::string& what = parsed.operands[0];
  const std::string& file = parsed.operands[1];
  const std::u16string path = zivedi::Utf8StringToWstring(file);
  bool ok = false;
  ConfigParseError code = 0;
  std::string json;
  if (what == "filter") {
    json = FilterJson(path, &ok, &code);
  } else if (what == "browser") {
    json = BrowserJson(path, &ok, &code);
  } else {
    return cli.UsageError("the document kind is filter or browser, not " + what);
  }
#ifdef _WIN32
  // The same bytes as on posix: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fflush(stdout);
  if (ok) return zivedi::tool::kExitOk;
  // A folder or a device reads as "not well-formed"; say what it really is.
  const bool browser = what == "browser";
  if (code == 0) return cli.Failure(file + ": not read, error 0 (" + Meaning(0, browser) + ")");
  return cli.Failure(file + ": " + NotRead(file, code, browser));
}

}  // namespace

int main(int argc, char** argv) { return zivedi::tool::Main(kCli, argc, argv, Run); }

// Reading a 1 MB filter configuration into XmlCfgData, against expat alone parsing the same file
// with empty callbacks (the same 16 KB reads; target at most 1.5), and against pugixml loading
// it (a reference point). The whole refresh of that document (type 1: read beside the
// executable, merged with the download manager's built-in filter sites) against the same
// expat anchor: target at most 1.6.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "ZIVEDICommon/korvel_version.h"
#include "ZIVEDIDownload/config.h"
#include "median_reporter.h"
#include "os/file.h"
#include "os/path.h"
#include "os/registry.h"
#include "xml/xml_dom.h"

namespace {

// Shaped like the documents the configuration server gives out: indented lists of a few
// thousand items, most of them hosts and sub-URL patterns.
std::string MakeDocument() {
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ZIVEDIConfig>\r\n  <filters>\r\n";
  // Appends one list to d, one item per line. The text parameter is generic because each call
  // passes its own lambda, and its result goes in unescaped, so it must not yield & or <.
  auto list = [&](const char* name, const char* item, int n, auto text) {
    d += std::string("    <") + name + ">\r\n";
    for (int i = 0; i < n; ++i) {
      d += std::string("      <") + item + ">" + text(i) + "</" + item + ">\r\n";
    }
    d += std::string("    </") + name + ">\r\n";
  };
  list("mimelist", "mime", 120,
       [](int i) { return "application/x-vendor-type-" + std::to_string(i); });
  list("extblacklist", "ext", 300, [](int i) { return ".e" + std::to_string(i); });
  list("extwhitelist", "ext", 200, [](int i) { return ".w" + std::to_string(i); });
  list("attachmentblacklist", "name", 150,
       [](int i) { return "attachment-" + std::to_string(i) + ".bin"; });
  list("attachmentwhitelist", "name", 150,
       [](int i) { return "allowed-" + std::to_string(i) + ".zip"; });
  list("hostblacklist", "host", 2500,
       [](int i) { return "cdn" + std::to_string(i) + ".static-content.example-provider.com"; });
  list("hostwhitelist", "host", 1200,
       [](int i) { return "downloads" + std::to_string(i) + ".mirror.example.org"; });
  d += "    <minsize>102400</minsize>\r\n    <monitorftp>1</monitorftp>\r\n  </filters>\r\n";
  d += "  <browsers>\r\n";
  for (const char* b : {"chrome", "firefox", "msedge", "iexplore", "opera", "360se", "qqbrowser"}) {
    d += std::string("    <browser>") + b + "</browser>\r\n";
  }
  d += "  </browsers>\r\n  <fields>\r\n";
  for (int i = 0; i < 24; ++i) d += "    <field>field" + std::to_string(i) + "</field>\r\n";
  d += "  </fields>\r\n  <suburlfilters>\r\n";
  // Sub-URL patterns fill the rest up to 1 MB.
  const char* browsers[] = {"chrome", "firefox", "msedge", "iexplore"};
  // Splits what is left of 1,048,576 bytes among the four browsers. The 400 bytes held back cover
  // the tags outside the per-browser budget, about 220 bytes, so the document ends just under 1
  // MB. The subtraction is unsigned: lists grown past 1,048,176 bytes would wrap it to a huge
  // budget.
  const std::size_t per_browser = ((1u << 20) - 400 - d.size()) / 4;
  int n = 0;
  for (const char* b : browsers) {
    d += std::string("    <browser name=\"") + b + "\">\r\n";
    const std::size_t end = d.size() + per_browser;
    // One filter line takes under 150 bytes, so with 200 bytes of headroom a section never passes
    // end. n runs on across the browsers, which keeps the URLs distinct.
    while (d.size() + 200 < end) {
      d += "      <filter>https://www.example-video-site.com/watch/segment/" + std::to_string(n++) +
           "/playlist.m3u8?quality=high&amp;token=0123456789abcdef0123456789abcdef</filter>\r\n";
    }
    d += "    </browser>\r\n";
  }
  d += "  </suburlfilters>\r\n</ZIVEDIConfig>\r\n";
  return d;
}

// Writes the document and parses it once before any timing, so the benchmarks share one file that
// is known to parse. path16 serves the config and os calls, path serves pugixml.
struct Fixture {
  std::filesystem::path path;
  std::u16string path16;
  std::size_t bytes = 0;
  std::size_t items = 0;
  Fixture() {
    path = std::filesystem::temp_directory_path() /
           ("zivedi-config-bench-" + std::to_string(::getpid()) + ".xml");
    const std::string doc = MakeDocument();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parse below opens it. Binary mode keeps the bytes as built.
    std::ofstream(path, std::ios::binary)
        .write(doc.data(), static_cast<std::streamsize>(doc.size()));
    path16 = path.u16string();
    bytes = doc.size();
    zivedi::XmlCfgData cfg;
    zivedi::SubUrlFilterMap sub;
    zivedi::ConfigParseError error = 0;
    // A rejected document ends the program here, because timings of a parse that gives up early
    // would pass for a fast one.
    if (!zivedi::CZivediConfig::ParseConfigXml(path16.c_str(), cfg, sub, error)) {
      std::fprintf(stderr, "the benchmark document was not read (error %d)\n", error);
      std::abort();
    }
    items = cfg.processVector.size() + cfg.cbFieldList.size();
    for (const auto& [k, v] : cfg.filtersMap) items += v.size();
    for (const auto& [k, v] : sub) items += v.size();
  }
  ~Fixture() { std::filesystem::remove(path); }
};

// The library calls a benchmark function several times, so the fixture is built on the first call
// and then shared. Callers take the reference before their loop, which keeps the setup out of the
// timing. The file is removed at static destruction, after main returns.
const Fixture& Doc() {
  static Fixture f;
  return f;
}

// The same document as the refresh finds it: beside this program, named by a version of this
// run's own (in a registry root of its own), so that runs side by side do not meet.
struct RefreshFixture {
  std::filesystem::path root, local;
  std::unique_ptr<zivedi::CZivediConfig> config;
  RefreshFixture() {
    const std::string tag = "bench" + std::to_string(::getpid());
    root = std::filesystem::temp_directory_path() / ("zivedi-refresh-bench-" + tag);
    std::filesystem::create_directories(root);
    ::setenv("ZIVEDI_ROOT", root.c_str(), 1);
    os::UniqueRegKey key;
    if (os::RegCreateKeyEx(os::kHkeyLocalMachine, zivedi::kKorvelInstallKey, os::kKeyAllAccess,
                           &key) != 0 ||
        os::RegSetStringValue(key.get(), u"Version",
                              std::u16string(tag.begin(), tag.end()) + u".1") != 0) {
      std::fprintf(stderr, "the benchmark's version could not be set\n");
      std::abort();
    }
    local = std::filesystem::path(os::HostExecutableDirectory()) /
            ("ZIVEDIConfig_" + tag + ".xml");
    std::filesystem::copy_file(Doc().path, local,
                               std::filesystem::copy_options::overwrite_existing);
    config = std::make_unique<zivedi::CZivediConfig>();
    zivedi::XmlCfgData cfg;
    zivedi::SubUrlFilterMap sub;
    if (config->UpdataConfigData(1, cfg, sub) != 2) {
      std::fprintf(stderr, "the benchmark's refresh did not read the document\n");
      std::abort();
    }
  }
  ~RefreshFixture() {
    std::filesystem::remove(local);
    std::filesystem::remove_all(root);
  }
};

const RefreshFixture& Refresh() {
  static RefreshFixture f;
  return f;
}

void BM_ParseConfigXml(benchmark::State& state) {
  const Fixture& f = Doc();
  for (auto _ : state) {
    // Fresh containers in each iteration: no entries carry over, and destroying them is part of
    // the measured time.
    zivedi::XmlCfgData cfg;
    zivedi::SubUrlFilterMap sub;
    zivedi::ConfigParseError error = 0;
    bool ok = zivedi::CZivediConfig::ParseConfigXml(f.path16.c_str(), cfg, sub, error);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["items"] = static_cast<double>(f.items);
  state.counters["bytes"] = static_cast<double>(f.bytes);
}

void BM_UpdataConfigData(benchmark::State& state) {
  const RefreshFixture& f = Refresh();
  for (auto _ : state) {
    zivedi::XmlCfgData cfg;
    zivedi::SubUrlFilterMap sub;
    std::int32_t result = f.config->UpdataConfigData(1, cfg, sub);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Doc().bytes));
}

// The tree alone, without walking it into the record.
void BM_DomLoad(benchmark::State& state) {
  const Fixture& f = Doc();
  for (auto _ : state) {
    vex::xml::xml_dom_parser parser;
    parser.create();
    bool ok = parser.load_from_file(f.path16);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// With no handlers set, expat would skip these calls. Registering empty ones charges it for a call
// per tag and per run of text.
void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

// The anchor: the same file, read the same way, through expat with callbacks that do nothing.
void BM_ExpatEmptyCallbacks(benchmark::State& state) {
  const Fixture& f = Doc();
  std::vector<char> block(16384);
  for (auto _ : state) {
    os::UniqueHandle file(os::CreateFile(f.path16, os::kGenericRead, os::kFileShareRead,
                                         os::kOpenExisting, os::kFileAttributeNormal));
    // The nulls mean: encoding taken from the document, default allocator, no namespace
    // processing.
    XML_Parser p = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
    XML_SetElementHandler(p, &NoStart, &NoEnd);
    XML_SetCharacterDataHandler(p, &NoText);
    std::uint32_t got = 0;
    bool ok = true;
    // Ends on a parse error, a failed read or the empty read at the end of the file. Blocks are
    // passed as not final, so expat holds a tag cut at a block's edge and completes it from the
    // next one.
    while (ok && os::ReadFile(file.get(), block.data(), 16384, &got) && got > 0) {
      ok = XML_Parse(p, block.data(), static_cast<int>(got), XML_FALSE) != XML_STATUS_ERROR;
    }
    benchmark::DoNotOptimize(ok);
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_Pugixml(benchmark::State& state) {
  const Fixture& f = Doc();
  const std::string path = f.path.string();
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_file(path.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_ParseConfigXml)->MinTime(0.1)->Repetitions(25)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpdataConfigData)->MinTime(0.1)->Repetitions(25)->ReportAggregatesOnly(true);
BENCHMARK(BM_DomLoad)->MinTime(0.1)->Repetitions(25)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExpatEmptyCallbacks)->MinTime(0.1)->Repetitions(25)->ReportAggregatesOnly(true);
BENCHMARK(BM_Pugixml)->MinTime(0.1)->Repetitions(25)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  zivedi::bench::InitializeInterleaved(argc, argv);
  zivedi::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("ParseConfigXml 1 MB / expat with empty callbacks", "BM_ParseConfigXml",
                      "BM_ExpatEmptyCallbacks", 1.5);
  reporter.PrintRatio("UpdataConfigData type 1, 1 MB / expat with empty callbacks",
                      "BM_UpdataConfigData", "BM_ExpatEmptyCallbacks", 1.6);
  reporter.PrintRatio("document tree alone / expat with empty callbacks", "BM_DomLoad",
                      "BM_ExpatEmptyCallbacks", 0);
  reporter.PrintRatio("ParseConfigXml 1 MB / pugixml load_file", "BM_ParseConfigXml", "BM_Pugixml",
                      0);
  benchmark::Shutdown();
  return 0;
}

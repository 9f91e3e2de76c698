#pragma once
// Documents written to a temp folder, and the reader's trace as "LEVEL message" lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/text.h"
#include "temp_dir.h"
#include "trace_capture.h"
#include "trace_text.h"

namespace zivedi::testing {

inline std::string U8(const std::u16string& s) { return WstringToUtf8String(s); }

inline std::u16string WriteDoc(const zivedi::testing::TempDir& dir, const std::string& name,
                               const std::string& bytes) {
  std::ofstream out(dir.path() / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "could not write " << name;
  return dir.U16(name);
}

// Every record as "LEVEL message"; each must come from `unit` and `operation`.
inline std::vector<std::string> Messages(TraceCapture& capture, const std::u16string& unit,
                                         const std::u16string& operation) {
  std::vector<std::string> out;
  const std::string want_unit = U8(unit), want_operation = U8(operation);
  for (const TracedLine& l : TracedLines(capture)) {
    EXPECT_TRUE(l.unit == want_unit && l.operation == want_operation)
        << "[" << l.unit << " - " << l.operation << "] " << l.message;
    out.push_back(std::to_string(l.level) + " " + l.message);
  }
  return out;
}

// `doc` (a declaration, then a root with children) with one long token put in: a comment or an
// attribute at the start, in the middle (before the root's first child) and at the end. Each
// size is the token's whole length, so that it straddles the reader's blocks in every way.
struct LongTokenVariant {
  std::string what, doc;
};
inline std::vector<LongTokenVariant> WithLongTokens(const std::string& doc) {
  const std::size_t block = 16 * 1024;
  const std::size_t declaration_end = doc.find("?>") + 2;
  const std::size_t root_tag_end = doc.find('>', declaration_end);  // no "/>": it has children
  const std::size_t first_child = doc.find('<', root_tag_end);
  const std::size_t first_child_name_end = doc.find_first_of(" />", first_child);
  const std::size_t root_end = doc.rfind("</");
  std::size_t last_tag = root_end;
  do {
    last_tag = doc.rfind('<', last_tag - 1);
  } while (last_tag != std::string::npos && doc[last_tag + 1] == '/');
  const std::size_t last_tag_name_end = doc.find_first_of(" />", last_tag);
  EXPECT_TRUE(declaration_end != 1 && first_child != std::string::npos && last_tag > first_child)
      << "the document does not have the expected shape:\n" << doc;
  std::vector<LongTokenVariant> out;
  for (std::size_t size : {block - 1, block, block + 1, std::size_t{40 * 1024}, std::size_t{1} << 20}) {
    const std::string comment = "<!--" + std::string(size - 7, 'c') + "-->";
    const std::string attribute = " long=\"" + std::string(size - 8, 'a') + "\"";
    const struct {
      const char* what;
      std::size_t at;
      const std::string& token;
    } places[] = {
        {"a comment before the root", declaration_end, comment},
        {"an attribute on the root", root_tag_end, attribute},
        {"a comment before the first child", first_child, comment},
        {"an attribute on the first child", first_child_name_end, attribute},
        {"an attribute on the last start tag", last_tag_name_end, attribute},
        {"a comment before the root's end", root_end, comment},
        {"a comment after the root", doc.size(), comment},
    };
    for (const auto& p : places) {
      std::string variant = doc;
      variant.insert(p.at, p.token);
      out.push_back({std::string(p.what) + ", " + std::to_string(size) + " bytes", variant});
    }
  }
  return out;
}

}  // namespace zivedi::testing

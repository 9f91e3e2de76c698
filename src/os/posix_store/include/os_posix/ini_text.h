#pragma once
// A profile (INI) file as lines, for the posix profile functions: read the way Windows reads
// one, and changed one line at a time so that the rest of the file stays as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace os::posix::ini {

enum class Encoding { kAnsi, kUtf8Bom, kUtf16 };

// Lines hold the file's text losslessly, so that a line no write touches goes back byte for
// byte: in a UTF-8 file each byte that is not valid UTF-8 stands as a lone low surrogate
// U+DC80..U+DCFF (no valid UTF-8 decodes to one); what the lookups hand out shows such runs
// as U+FFFD, as reading the bytes would.
//
// Parse classifies the lines once: each section with its line range and its keys, found by
// name through an index, so that looking up every key of a file costs time in proportion to
// the file. Write keeps the index; a caller that changes `lines` itself calls Reindex.
struct Section {
  std::size_t begin = 0, end = 0;  // its header line, and the line after its last
  std::vector<std::size_t> keys;   // its key lines, in file order
  std::unordered_map<std::u16string, std::size_t> key_by_name;  // folded name: first line
};

struct File {
  Encoding encoding = Encoding::kAnsi;
  bool crlf = true;  // the line break that new lines get
  std::vector<std::u16string> lines;  // each with its own line break, if it has one
  std::string odd_byte;  // UTF-16: a last byte that makes no unit
  std::vector<Section> sections;  // in file order
  std::unordered_map<std::u16string, std::size_t> section_by_name;  // folded name: first one
};

void Reindex(File* file);

// Serialize(Parse(bytes)) == bytes, whatever the bytes.
File Parse(std::string_view bytes);
std::string Serialize(const File& file);

// The value of `key` in `section` (the first of each that matches), trimmed and unquoted.
std::optional<std::u16string> Find(const File& file, std::u16string_view section,
                                   std::u16string_view key);
// Every section name, or every key name of `section`, in file order.
std::vector<std::u16string> SectionNames(const File& file);
std::vector<std::u16string> KeyNames(const File& file, std::u16string_view section);

// The changes of WritePrivateProfileString: value null deletes the key, key null the section.
// Returns whether anything changed.
bool Write(File* file, std::u16string_view section, const std::u16string* key,
           const std::u16string* value);

}  // namespace os::posix::ini

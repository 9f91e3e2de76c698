#pragma once
// The text of a .reg file ("Windows Registry Editor Version 5.00"): the posix registry keeps
// its hives in it, and zivedi-reg exports and imports it. The reader never fails: a line it
// cannot read is reported as a problem and left out, the rest is read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace os::posix::reg {

inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
// Levels of a key below its hive's top (HKEY_CURRENT_USER's keys count their SID).
inline constexpr std::size_t kMaxKeyDepth = 512;

struct Value {
  std::u16string name;  // empty: the default value
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Lookups by name are hashed (values) or a binary search (subkeys), so that a key with many
// values or subkeys reads and writes in O(n log n). Change a key only through its functions,
// which keep the index.
struct Key {
  std::u16string name;  // as first written
  std::vector<Value> values;  // in the order they were first set
  // By folded name: the registry's order.
  std::vector<std::pair<std::u16string, std::unique_ptr<Key>>> subkeys;

  Value* FindValue(std::u16string_view value_name);
  const Value* FindValue(std::u16string_view value_name) const {
    return const_cast<Key*>(this)->FindValue(value_name);
  }
  Key* FindSubkey(std::u16string_view key_name) const;
  Key* AddSubkey(std::u16string_view key_name);  // the existing one if there is one
  // Sets or replaces a value; a replaced value keeps its name's spelling and position.
  void SetValue(Value value);
  bool DeleteValue(std::u16string_view value_name);
  bool DeleteSubkey(std::u16string_view key_name);
  std::unique_ptr<Key> TakeSubkey(std::u16string_view key_name);  // null when there is none
  void Clear();  // every value and subkey

 private:
  std::unordered_map<std::u16string, std::size_t> value_index_;  // folded name -> position
};

enum class Root { kLocalMachine, kUsers, kCurrentUser, kClassesRoot };

// "HKEY_LOCAL_MACHINE" or "HKLM" and so on, without regard to case; false for anything else.
bool ParseRoot(std::u16string_view text, Root* root);
const char16_t* RootName(Root root);

struct Problem {
  std::size_t line = 0;  // 1-based; 0: the file as a whole
  std::string what;
};

struct Entry {
  enum class Op { kKey, kDeleteKey, kValue, kDeleteValue };
  Op op = Op::kKey;
  Root root = Root::kLocalMachine;
  std::vector<std::u16string> path;  // below the root
  Value value;                       // kValue; kDeleteValue uses its name
  std::size_t line = 0;
};

struct Document {
  bool has_header = false;  // the first line is the version 5.00 header
  std::vector<Entry> entries;
  std::vector<Problem> problems;
};

// Bytes of a file: UTF-16LE with its byte-order mark, or UTF-8 (a mark is skipped). A UTF-8
// line with bytes that are not UTF-8 is a problem and left out, never read with replacement
// characters that a rewrite would then store in place of the bytes.
Document Parse(std::string_view bytes);

// Splits a key path at '\'; false when it starts with '\' or has an over-long element.
bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string>* parts);

// Whether the hive's text can keep `name` as it is: no line break, no lone surrogate (UTF-8
// has no form for one).
bool TextCanHold(std::u16string_view name);

// The lines of `key` and every key below it, `display` being the full name written for `key`
// (root first). A key is written with its values, then its subkeys in the registry's order.
// Keys without values or subkeys are written too; `key` itself only when `include_self`.
void WriteKeyLines(const Key& key, const std::u16string& display, bool include_self,
                   std::vector<std::u16string>* lines);

// The header line and a blank line.
inline constexpr char16_t kHeader[] = u"Windows Registry Editor Version 5.00";

// Lines joined as UTF-8 with "\n" (hive files), or as UTF-16LE with its mark and "\r\n"
// (exports, as Windows writes them).
std::string JoinUtf8(const std::vector<std::u16string>& lines);
std::string JoinUtf16(const std::vector<std::u16string>& lines);

}  // namespace os::posix::reg

#pragma once
// The reader of .reg text ("Windows Registry Editor Version 5.00"): the posix registry keeps
// its hives in it, and zivedi-reg imports it. The reader never fails: a line it cannot read is
// reported as a problem and left out, the rest is read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os_posix/reg_key.h"

namespace os::posix::reg {

struct Problem {
  std::size_t line = 0;  // 1-based; 0: the file as a whole
  std::string what;
};

// The key a key line names.
struct KeyPath {
  Root root = Root::kLocalMachine;
  std::vector<std::u16string> path;  // below the root
};

struct Entry {
  enum class Op : std::uint8_t { kKey, kDeleteKey, kValue, kDeleteValue };
  Op op = Op::kKey;
  std::size_t key = 0;  // in Document::keys: the key line's own, or that of the last [KEY]
  Value value;          // kValue; kDeleteValue uses its name
  std::size_t line = 0;
};

struct Document {
  bool has_header = false;  // the first line is the version 5.00 header
  std::vector<KeyPath> keys;  // one per key line
  std::vector<Entry> entries;
  std::vector<Problem> problems;
};

// What a reader of .reg text is told, line by line in the file's order.
class Sink {
 public:
  virtual ~Sink() = default;
  // A key line, [KEY] or [-KEY] (`remove`); a value line belongs to the last [KEY].
  virtual void OnKey(Root root, const std::vector<std::u16string>& path, bool remove,
                     std::size_t line) = 0;
  // `data` holds only during the call.
  virtual void OnValue(std::u16string_view name, std::uint32_t type,
                       std::span<const std::uint8_t> data, std::size_t line) = 0;
  virtual void OnDeleteValue(std::u16string_view name, std::size_t line) = 0;
  virtual void OnProblem(std::size_t line, std::string what) = 0;
};

// Bytes of a file: UTF-16LE with its byte-order mark, or UTF-8 (a mark is skipped). A UTF-8
// line with bytes that are not UTF-8 is a problem and left out, never read with replacement
// characters that a rewrite would then store in place of the bytes. Returns whether the first
// line is the version 5.00 header.
bool Parse(std::string_view bytes, Sink* sink);
Document Parse(std::string_view bytes);

}  // namespace os::posix::reg

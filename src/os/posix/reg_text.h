#pragma once
// The text of a .reg file ("Windows Registry Editor Version 5.00"): the posix registry keeps
// its hives in it, and zivedi-reg exports and imports it. The reader never fails: a line it
// cannot read is reported as a problem and left out, the rest is read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace os::posix::reg {

inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
// Levels of a key below its hive's top (HKEY_CURRENT_USER's keys count their SID).
inline constexpr std::size_t kMaxKeyDepth = 512;

// A value as its owner hands it over or gets it back.
struct Value {
  std::u16string name;  // empty: the default value
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// A value inside a key: valid until the key is next changed.
struct ValueView {
  std::u16string_view name;
  std::uint32_t type = 0;
  std::span<const std::uint8_t> data;
};

// Memory for names and data that never moves: blocks that grow, freed with their owner. A
// copy is one step of a pointer, not a malloc, and a view into it holds as long as the arena.
class Arena {
 public:
  std::u16string_view Copy(std::u16string_view s);
  std::span<const std::uint8_t> Copy(std::span<const std::uint8_t> d);
  void Clear();

 private:
  void* Take(std::size_t n, std::size_t align);
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_ = 4096;  // the size of the next block
};

// An array of trivially copyable items in memory of malloc's: growing a large one moves its
// pages' mappings (realloc), not its bytes, and touches no fresh pages for a copy.
template <class T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodArray() = default;
  PodArray(PodArray&& o) noexcept : items_(o.items_), size_(o.size_), capacity_(o.capacity_) {
    o.items_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  PodArray& operator=(PodArray&& o) noexcept {
    std::swap(items_, o.items_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~PodArray() { std::free(items_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  void push_back(const T& item) {
    if (size_ == capacity_) reserve(capacity_ ? 2 * capacity_ : 16);
    items_[size_++] = item;
  }
  void erase(std::size_t i) {
    std::memmove(items_ + i, items_ + i + 1, (size_ - i - 1) * sizeof(T));
    --size_;
  }
  void clear() { size_ = 0; }
  void truncate(std::size_t n) { size_ = n; }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(items_, n * sizeof(T));
    if (!grown) throw std::bad_alloc();
    items_ = static_cast<T*>(grown);
    capacity_ = n;
  }

 private:
  T* items_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Lookups by name are hashed (values) or a binary search (subkeys), so that a key with many
// values or subkeys reads and writes in O(n log n). A key keeps its values' names and data in
// an arena of its own rather than two allocations per value: a hive of 100,000 values is
// read and written without a malloc per value. Change a key only through its functions.
struct Key {
  using SubkeyList = std::vector<std::pair<std::u16string, std::unique_ptr<Key>>>;

  std::u16string name;  // as first written
  // By folded name: the registry's order. Keys added out of order wait in a sorted side list
  // (FindSubkey reads it too) and join the rest in one merge, and keys taken out leave a hole
  // that goes at the next such read: neither moves every key after it each time.
  const SubkeyList& Subkeys() const {
    MergeSubkeys();
    return subkeys_;
  }

  std::size_t ValueCount() const {
    Index();
    return slots_.size();
  }
  ValueView ValueAt(std::size_t i) const;  // in the order they were first set
  std::optional<ValueView> FindValue(std::u16string_view value_name) const;
  Key* FindSubkey(std::u16string_view key_name) const;
  Key* AddSubkey(std::u16string_view key_name);  // the existing one if there is one
  // `sub` under its own name; the existing one, with `sub` dropped, if there is one.
  Key* AdoptSubkey(std::unique_ptr<Key> sub);
  // Sets or replaces a value; a replaced value keeps its name's spelling and position.
  void SetValue(std::u16string_view value_name, std::uint32_t type,
                std::span<const std::uint8_t> data);
  void SetValue(const Value& v) { SetValue(v.name, v.type, v.data); }
  // Room for `n` values in all, so that a key about to get many does not grow step by step.
  void ReserveValues(std::size_t n);
  // The same without a copy: `value_name` and `data` must stay as they are for as long as the
  // key lives (a tree of one change applying a script that outlives it). With a `line`, the
  // value's line as the writer writes it (see PlainLineData), `data` may be empty: it is read
  // from the line when first asked for, and the writer copies the line as it stands.
  void SetValueBorrowed(std::u16string_view value_name, std::uint32_t type,
                        std::span<const std::uint8_t> data, std::string_view line = {});
  // A reader's values, added as they come without a lookup each: a name given again is
  // resolved as SetValue would (the last data under the first spelling) when the key is first
  // looked into. AppendValueLine's data is read from `line` (as above) when first asked for;
  // the name is copied, the line must outlive the key. Such values may be read by several
  // threads at once.
  void AppendValue(std::u16string_view value_name, std::uint32_t type,
                   std::span<const std::uint8_t> data);
  void AppendValueLine(std::u16string_view value_name, std::uint32_t type, std::string_view line);
  // The value's line in the writer's form when it was set from one, else empty.
  std::string_view LineAt(std::size_t i) const;
  // Value lines of a hive file as they stand (see Sink::OnValueLines), read when the key is
  // first looked into as a whole: until then FindValue scans them for the one name it is
  // asked for. The lines must outlive the key.
  void DeferValueLines(std::string_view lines);
  // Value lines in the writer's form, one value each under names that differ without regard
  // to case (the caller knows), for a key without values: kept unread as DeferValueLines keeps
  // them, and written as they stand until the key is next changed. False, with nothing done,
  // when the key has values. The lines must outlive the key.
  bool TakeValueLines(std::string_view lines);
  // The lines of TakeValueLines while the key is as it left it, else empty.
  std::string_view VerbatimLines() const;
  // Sets the values of value lines one by one, as SetValue would: names are copied, the lines
  // must outlive the key.
  void SetValueLines(std::string_view lines);
  bool DeleteValue(std::u16string_view value_name);
  bool DeleteSubkey(std::u16string_view key_name);
  std::unique_ptr<Key> TakeSubkey(std::u16string_view key_name);  // null when there is none
  void Clear();  // every value and subkey

 private:
  struct Slot {
    const char16_t* name = nullptr;
    const std::uint8_t* data = nullptr;  // null with a line: not read from it yet
    std::size_t data_size = 0;
    const char* line = nullptr;
    std::uint32_t line_size = 0;
    std::uint32_t name_size = 0;
    std::uint32_t type = 0;
    std::uint32_t hash = 0;  // of the folded name
  };
  static std::u16string_view NameOf(const Slot& s) { return {s.name, s.name_size}; }
  // The slot's position, or kNone; `*probe` is where it is in the table or would go.
  std::size_t Lookup(std::u16string_view value_name, std::uint32_t hash, std::size_t* probe) const;
  void Reindex(std::size_t capacity);
  // The table over appended values, made once and under lazy_mutex_ (a snapshot's keys are
  // shared); names given twice are merged first.
  void Index() const;
  // `from`, a later value of the same name, replaces `into`'s data.
  void Replace(Slot& into, const Slot& from) const;
  void Append(Slot s);
  // The values of deferred lines join slots_ through these, in the lines' order.
  class LinesSink;
  void AddValue(std::u16string_view value_name, std::uint32_t type,
                std::span<const std::uint8_t> data);
  void AddValueLine(std::u16string_view value_name, std::uint32_t type, std::string_view line);
  // FindValue's answer from the deferred lines, or nullopt when the index has to answer.
  std::optional<std::optional<ValueView>> FindDeferred(std::u16string_view value_name) const;
  void Put(std::u16string_view value_name, std::uint32_t type, std::span<const std::uint8_t> data,
           bool copy, std::string_view line);
  // `made` (or a new key named `key_name`) under `folded` unless there is one.
  Key* InsertSubkey(std::u16string folded, std::u16string_view key_name,
                    std::unique_ptr<Key> made);
  // pending_ into subkeys_ and the holes out of it, under lazy_mutex_ (a snapshot's keys are
  // shared).
  void MergeSubkeys() const;

  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Data read from lines goes into arena_ under lazy_mutex_: a snapshot's keys are shared.
  mutable PodArray<Slot> slots_;
  // Replaced data stays here until the key is written again; a tree lives for one change.
  mutable Arena arena_;
  mutable std::mutex lazy_mutex_;
  bool lazy_ = false;  // some slot has data still to be read from its line
  bool verbatim_ = false;  // deferred_ is what TakeValueLines took (until indexed)
  mutable std::vector<std::uint32_t> table_;  // open addressing: slot position or kEmpty
  mutable std::atomic<bool> indexed_{true};  // table_ covers every slot
  mutable std::atomic<bool> merged_{true};   // no pending_, no holes in subkeys_
  mutable SubkeyList subkeys_;
  mutable std::size_t holes_ = 0;  // entries of subkeys_ whose key was taken out (null)
  // Subkeys added out of order, not yet in subkeys_; null when there are none.
  mutable std::unique_ptr<std::map<std::u16string, std::unique_ptr<Key>, std::less<>>> pending_;
  // Set while the tree is built, then only read: runs of value lines, those from
  // deferred_read_ on not yet in slots_ (under lazy_mutex_).
  std::vector<std::string_view> deferred_;
  mutable std::size_t deferred_read_ = 0;
  // Names FindDeferred has answered, with their answers (data in arena_), under lazy_mutex_.
  struct Found {
    std::u16string folded;
    std::optional<ValueView> value;
  };
  mutable std::vector<Found> found_;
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
  enum class Op : std::uint8_t { kKey, kDeleteKey, kValue, kDeleteValue };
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

// What a reader of .reg text is told, line by line in the file's order.
class Sink {
 public:
  virtual ~Sink() = default;
  // A value line exactly as the writer writes it (`text`, a view of the bytes read, without
  // its line break): a sink may keep the view and leave the data to PlainLineData. By default
  // it is told as any value.
  virtual void OnValueLine(std::u16string_view name, std::uint32_t type, std::string_view text,
                           std::size_t line);
  // A key line, [KEY] or [-KEY] (`remove`); a value line belongs to the last [KEY].
  virtual void OnKey(Root root, const std::vector<std::u16string>& path, bool remove,
                     std::size_t line) = 0;
  // `data` holds only during the call.
  virtual void OnValue(std::u16string_view name, std::uint32_t type,
                       std::span<const std::uint8_t> data, std::size_t line) = 0;
  virtual void OnDeleteValue(std::u16string_view name, std::size_t line) = 0;
  virtual void OnProblem(std::size_t line, std::string what) = 0;
  // Whether the sink takes the value lines below the last [KEY] as they stand, unread
  // (OnValueLines), when they can be read apart from the rest (UTF-8 files only).
  virtual bool DefersValues() const { return false; }
  // The lines up to the next key line, as one view of the bytes read; ReadValueLines reads
  // them later as they would have been read here. Their problems are not told.
  virtual void OnValueLines(std::string_view lines) { (void)lines; }
};

// Bytes of a file: UTF-16LE with its byte-order mark, or UTF-8 (a mark is skipped). A UTF-8
// line with bytes that are not UTF-8 is a problem and left out, never read with replacement
// characters that a rewrite would then store in place of the bytes. Returns whether the first
// line is the version 5.00 header.
bool Parse(std::string_view bytes, Sink* sink);
Document Parse(std::string_view bytes);
// Lines given to Sink::OnValueLines, read as they were below their key.
void ReadValueLines(std::string_view lines, Sink* sink);

// A .reg file's changes in their order, as compact as the text: values' names and data in an
// arena, and each key line's path once.
struct Script {
  struct KeyLine {
    Root root = Root::kLocalMachine;
    std::vector<std::u16string> path;
    std::size_t values = 0;  // value lines that follow it
  };
  // One per line of a large import but for runs: kept to 40 bytes, positions and sizes in 32
  // bits (the text is under 4 GB).
  struct Op {
    std::u16string_view name() const { return {name_chars, name_size}; }
    // Empty when text() is set.
    std::span<const std::uint8_t> data() const {
      if (is_text) return {};
      return {static_cast<const std::uint8_t*>(payload), payload_size};
    }
    // The line, when in the writer's form; of a run, its lines without the last line break.
    std::string_view text() const {
      if (!is_text) return {};
      return {static_cast<const char*>(payload), payload_size};
    }

    std::uint32_t lines() const { return is_run ? type : 1; }

    const char16_t* name_chars = nullptr;
    const void* payload = nullptr;  // the data or the line
    std::uint32_t name_size = 0;
    std::uint32_t payload_size = 0;
    std::uint32_t key = 0;  // in keys
    std::uint32_t line = 0;
    std::uint32_t type = 0;  // of a run, how many lines it has
    Entry::Op op = Entry::Op::kKey;
    bool is_text = false;
    // A kValue of lines in a row (text()), each a whole line in the writer's form: their values
    // are read from them when they are applied. `distinct`: no name comes twice in them.
    bool is_run = false;
    bool distinct = false;
  };
  bool has_header = false;
  std::vector<KeyLine> keys;
  std::vector<Op> ops;
  std::vector<Problem> problems;
  Arena arena;  // the ops' names and data
};
// Lines in the writer's form are kept as views of `bytes` (Op::text), their data not read:
// `bytes` must outlive the script. Text of 4 GB or more is not read (a problem of the file).
Script ParseScript(std::string_view bytes);

// The data of a value line in the writer's form (as told to Sink::OnValueLine), appended to
// `out`.
void PlainLineData(std::string_view line, std::vector<std::uint8_t>* out);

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

// Bytes in one buffer of their own: `bytes`, or for a large file read whole, from `at` in
// `pages`, memory of malloc's aligned for huge pages where the system gives them: reading
// megabytes into small fresh pages spends more time in page faults than in the copy.
struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};
struct Text {
  std::unique_ptr<char[]> bytes;
  std::unique_ptr<char, FreeBytes> pages;
  const char* at = nullptr;  // in pages
  std::size_t size = 0;
  std::string_view view() const { return {pages ? at : bytes.get(), size}; }
};

// A hive file's text (UTF-8): the header and the lines of WriteKeyLines(top, top.name,
// top has values) in one pass, the same bytes as JoinUtf8 of them. Lines the tree keeps in
// the writer's form are not copied: pieces of the text are views of the bytes they were read
// from (as long runs as they stand there), which must outlive the text.
struct HiveBytes {
  Text own;                             // what was written for the rest
  std::vector<std::string_view> pieces;  // the text, in order
  std::size_t size = 0;
  std::string Joined() const;
};
HiveBytes HiveText(const Key& top);

// The header line and a blank line.
inline constexpr char16_t kHeader[] = u"Windows Registry Editor Version 5.00";

// Lines joined as UTF-8 with "\n" (hive files), or as UTF-16LE with its mark and "\r\n"
// (exports, as Windows writes them).
std::string JoinUtf8(const std::vector<std::u16string>& lines);
std::string JoinUtf16(const std::vector<std::u16string>& lines);

}  // namespace os::posix::reg

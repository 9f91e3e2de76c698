#pragma once
// A key of the posix registry as plain data, and the names of keys: what the hive's reader
// builds, the registry functions change and the writer writes. Names are compared without
// regard to case (fold_case.h).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os::posix::reg {

inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
// Levels of a key below its hive's top (HKEY_CURRENT_USER's keys count their SID).
inline constexpr std::size_t kMaxKeyDepth = 512;

// The first line of .reg text ("version 5.00"), followed by a blank line when written.
inline constexpr char16_t kHeader[] = u"Windows Registry Editor Version 5.00";

struct Value {
  std::u16string name;  // empty: the default value
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Values in the order they were first set, found by name through an index; subkeys in the
// registry's order (by folded name). Finding or setting a value and every change of subkeys is
// one lookup, so that a key with many values or subkeys is read and written in O(n log n);
// deleting a value moves those after it.
class Key {
 public:
  using SubkeyMap = std::map<std::u16string, std::unique_ptr<Key>>;  // by folded name

  std::u16string name;  // as first written

  const std::vector<Value>& Values() const { return values_; }
  const Value* FindValue(std::u16string_view value_name) const;  // null when there is none
  // Sets or replaces a value; a replaced value keeps its name's spelling and its position.
  void SetValue(Value value);
  bool DeleteValue(std::u16string_view value_name);

  const SubkeyMap& Subkeys() const { return subkeys_; }
  const Key* FindSubkey(std::u16string_view key_name) const;
  Key* FindSubkey(std::u16string_view key_name);
  Key* AddSubkey(std::u16string_view key_name);  // the existing one if there is one
  // `sub` under its own name; the existing one, with `sub` dropped, if there is one.
  Key* AdoptSubkey(std::unique_ptr<Key> sub);
  std::unique_ptr<Key> TakeSubkey(std::u16string_view key_name);  // null when there is none

  void Clear();  // every value and subkey

 private:
  // A place in values_ and the hash of its folded name; `at` is kFree in a free slot. (A key
  // of 2^32 values would take hundreds of gigabytes.)
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t at = 0;
  };
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
  // The slot of index_ that holds the value named `value_name` (of hash `hash`), or the free
  // one where it would go.
  std::size_t Lookup(std::u16string_view value_name, std::uint32_t hash) const;
  void Reindex(std::size_t slots);

  std::vector<Value> values_;
  // Open addressing, at most half full: a flat table rather than a node and a folded copy of
  // the name per value, and a hash to pass other names by without reading them.
  std::vector<Slot> index_;
  SubkeyMap subkeys_;
};

enum class Root { kLocalMachine, kUsers, kCurrentUser, kClassesRoot };

// "HKEY_LOCAL_MACHINE" or "HKLM" and so on, without regard to case; false for anything else.
bool ParseRoot(std::u16string_view text, Root* root);
const char16_t* RootName(Root root);

// Splits a key path at '\'; false when it starts with '\' or has an over-long element.
bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string>* parts);

}  // namespace os::posix::reg

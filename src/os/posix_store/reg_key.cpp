/*
 * Keeps a registry key in memory: its values in the order they were first set, and its subkeys
 * under folded names, so that case does not matter. Values are found through index_, a hash table
 * whose slots hold positions in values_, so a change to one must be carried into the other. The
 * free functions read root names and split key paths.
 */
#include "os_posix/reg_key.h"

#include <algorithm>

#include "os_posix/fold_case.h"

namespace os::posix::reg {

namespace {

// Folding first gives names that differ only in case the same hash, without which Lookup would
// miss them.
std::uint32_t FoldedHash(std::u16string_view s) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (char16_t c : s) h = (h ^ FoldChar(c)) * 1099511628211ull;
  // The table takes the low bits, which FNV mixes least.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

}  // namespace

// Gives the slot that holds the name, or the free slot where the search ended, which SetValue then
// fills. The mask needs a table size that is a power of two, and without a free slot a search for
// an absent name would not end.
std::size_t Key::Lookup(std::u16string_view value_name, std::uint32_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = index_[i];
    if (s.at == kFree || (s.hash == hash && EqualNoCase(values_[s.at].name, value_name))) return i;
  }
}

// Places the slots again by their stored hashes; the names are already distinct, so none are
// compared.
void Key::Reindex(std::size_t slots) {
  const std::vector<Slot> old = std::move(index_);
  index_.assign(slots, Slot{0, kFree});
  const std::size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (s.at == kFree) continue;
    std::size_t i = s.hash & mask;
    while (index_[i].at != kFree) i = (i + 1) & mask;
    index_[i] = s;
  }
}

// The pointer goes into values_ and may dangle after SetValue or DeleteValue.
const Value* Key::FindValue(std::u16string_view value_name) const {
  if (index_.empty()) return nullptr;
  const std::uint32_t at = index_[Lookup(value_name, FoldedHash(value_name))].at;
  return at == kFree ? nullptr : &values_[at];
}

void Key::SetValue(Value value) {
  // Keeps the table at most half full: with 16 slots the ninth value makes 18 > 16, so it grows to
  // 32. This must come before Lookup, because Reindex moves the slots.
  if (2 * (values_.size() + 1) > index_.size()) Reindex(std::max<std::size_t>(16, 2 * index_.size()));
  const std::uint32_t hash = FoldedHash(value.name);
  Slot& s = index_[Lookup(value.name, hash)];
  if (s.at == kFree) {
    s = {hash, static_cast<std::uint32_t>(values_.size())};
    values_.push_back(std::move(value));
    return;
  }
  // The value keeps its place and the first spelling of its name.
  Value& old = values_[s.at];
  old.type = value.type;
  old.data = std::move(value.data);
}

bool Key::DeleteValue(std::u16string_view value_name) {
  if (index_.empty()) return false;
  Slot& s = index_[Lookup(value_name, FoldedHash(value_name))];
  const std::uint32_t at = s.at;
  if (at == kFree) return false;
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(at));
  s.at = kFree;
  // The values after it move up one place, and the slots after a freed one are placed again.
  for (Slot& other : index_) {
    if (other.at != kFree && other.at > at) --other.at;
  }
  // Just freeing the slot would cut off names whose search had passed over it.
  Reindex(index_.size());
  return true;
}

const Key* Key::FindSubkey(std::u16string_view key_name) const {
  const auto it = subkeys_.find(Fold(key_name));
  return it == subkeys_.end() ? nullptr : it->second.get();
}

Key* Key::FindSubkey(std::u16string_view key_name) {
  return const_cast<Key*>(static_cast<const Key*>(this)->FindSubkey(key_name));
}

Key* Key::AddSubkey(std::u16string_view key_name) {
  std::unique_ptr<Key>& sub = subkeys_[Fold(key_name)];
  if (!sub) {
    sub = std::make_unique<Key>();
    sub->name = std::u16string(key_name);
  }
  return sub.get();
}

// `sub` must not be null. If its name is taken, the key already there stays and `sub` is
// destroyed, so go on with the returned pointer.
Key* Key::AdoptSubkey(std::unique_ptr<Key> sub) {
  std::unique_ptr<Key>& place = subkeys_[Fold(sub->name)];
  if (!place) place = std::move(sub);
  return place.get();
}

std::unique_ptr<Key> Key::TakeSubkey(std::u16string_view key_name) {
  const auto it = subkeys_.find(Fold(key_name));
  if (it == subkeys_.end()) return nullptr;
  std::unique_ptr<Key> taken = std::move(it->second);
  subkeys_.erase(it);
  return taken;
}

void Key::Clear() {
  values_.clear();
  // The slots hold positions in values_, so they must go with it.
  index_.clear();
  subkeys_.clear();
}

bool ParseRoot(std::u16string_view text, Root* root) {
  struct Name {
    const char16_t* full;
    const char16_t* shorter;
    Root root;
  };
  static const Name kNames[] = {
      {u"HKEY_LOCAL_MACHINE", u"HKLM", Root::kLocalMachine},
      {u"HKEY_USERS", u"HKU", Root::kUsers},
      {u"HKEY_CURRENT_USER", u"HKCU", Root::kCurrentUser},
      {u"HKEY_CLASSES_ROOT", u"HKCR", Root::kClassesRoot},
  };
  for (const Name& n : kNames) {
    if (EqualNoCase(text, n.full) || EqualNoCase(text, n.shorter)) {
      *root = n.root;
      return true;
    }
  }
  return false;
}

const char16_t* RootName(Root root) {
  switch (root) {
    case Root::kLocalMachine: return u"HKEY_LOCAL_MACHINE";
    case Root::kUsers: return u"HKEY_USERS";
    case Root::kCurrentUser: return u"HKEY_CURRENT_USER";
    case Root::kClassesRoot: return u"HKEY_CLASSES_ROOT";
  }
  return u"";
}

// "HKLM\A\\B\" gives HKLM, A and B; an empty path succeeds with no parts.
bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string>* parts) {
  parts->clear();
  // Like Windows: a leading '\' is refused, doubled and trailing ones are passed over.
  if (!path.empty() && path.front() == u'\\') return false;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    if (part.size() > kMaxKeyNameLength) return false;
    if (!part.empty()) parts->emplace_back(part);
    // One part above the depth limit leaves room for a root name in front.
    if (parts->size() > kMaxKeyDepth + 1) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace os::posix::reg

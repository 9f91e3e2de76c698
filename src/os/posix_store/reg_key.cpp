#include "os_posix/reg_key.h"

#include "fold_case.h"

namespace os::posix::reg {

const Value* Key::FindValue(std::u16string_view value_name) const {
  const auto it = index_.find(Fold(value_name));
  return it == index_.end() ? nullptr : &values_[it->second];
}

void Key::SetValue(Value value) {
  const auto [it, added] = index_.try_emplace(Fold(value.name), values_.size());
  if (added) {
    values_.push_back(std::move(value));
    return;
  }
  Value& old = values_[it->second];
  old.type = value.type;
  old.data = std::move(value.data);
}

bool Key::DeleteValue(std::u16string_view value_name) {
  const auto it = index_.find(Fold(value_name));
  if (it == index_.end()) return false;
  const std::size_t at = it->second;
  index_.erase(it);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(at));
  // The values after it move up one place.
  for (std::size_t i = at; i < values_.size(); ++i) index_[Fold(values_[i].name)] = i;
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
    if (parts->size() > kMaxKeyDepth + 1) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace os::posix::reg

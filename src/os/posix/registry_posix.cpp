// The registry over the hive files of hive.h. An opened key is a handle naming a path in its
// hive: unlike Windows, a handle whose key was deleted and made again sees the new key (until
// then it answers 1018, as Windows does).
//
// Windows keeps key names with lone surrogates or line breaks, and keys deeper than 512
// levels (Wine too, without any limit); the hive's text cannot, so they are refused when they
// would be made, with 87 (ERROR_INVALID_PARAMETER), never accepted and lost at the next read.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "kernel_object.h"
#include "os/registry.h"
#include "os_posix/hive.h"

namespace os {
namespace {

using posix::reg::Hive;
using posix::reg::Key;
using posix::reg::Location;
using posix::reg::Root;

struct OpenKey : posix::KernelObject {
  Location where;
  std::uint32_t access = 0;
  // Where the handle's last RegEnumKey stopped: the subkeys are a sorted tree, and a walk in
  // order steps on from there rather than from the first each time.
  std::mutex enum_mutex;
  std::shared_ptr<const Key> enum_top;  // the snapshot walked
  const Key* enum_key = nullptr;
  Key::SubkeyMap::const_iterator enum_at;
  std::uint32_t enum_index = 0;
};

// Keeps the six key-specific bits of the request and turns the generic ones into them; other bits
// are dropped. 0x02000001 gives 0x3F, while 0x00020000 alone gives 0, a handle that passes only
// the checks that need no right.
std::uint32_t GrantedAccess(std::uint32_t asked) {
  std::uint32_t granted = asked & 0x3F;
  if (asked & 0x12000000u) granted |= 0x3F;  // GENERIC_ALL, MAXIMUM_ALLOWED
  if (asked & 0x80000000u) granted |= kKeyRead & 0x3F;
  if (asked & 0x40000000u) granted |= kKeyWrite & 0x3F;
  return granted;
}

// The handle's key, or null for a predefined root or a handle that is not a key's; the
// thread's last error stays as it is.
std::shared_ptr<OpenKey> Opened(RegKey key) {
  const ErrorCode saved = GetLastError();
  auto open = std::dynamic_pointer_cast<OpenKey>(posix::LookupHandle(key));
  SetLastError(saved);
  return open;
}

// The key behind a handle, without touching the thread's last error.
ErrorCode Resolve(RegKey key, Location* where, std::uint32_t* access) {
  Root root;
  if (posix::reg::PredefinedRoot(key, &root)) {
    *where = posix::reg::RootLocation(root);
    *access = 0x3F;
    return kErrorSuccess;
  }
  const std::shared_ptr<OpenKey> open = Opened(key);
  if (!open) return kErrorInvalidHandle;
  *where = open->where;
  *access = open->access;
  return kErrorSuccess;
}

// The key behind a handle that grants `needed` (0: any handle).
ErrorCode ResolveFor(RegKey key, std::uint32_t needed, Location* where) {
  std::uint32_t granted;
  ErrorCode rc = Resolve(key, where, &granted);
  if (rc != kErrorSuccess) return rc;
  // Every needed bit must be there: granted 0x01 against needed 0x03 is refused.
  return (granted & needed) == needed ? kErrorSuccess : kErrorAccessDenied;
}

// The key at `where` in a snapshot of its hive, or null when it was deleted.
const Key* FindLoaded(const Location& where, posix::reg::Snapshot* s) {
  *s = posix::reg::Load(where.hive);
  // The result points into the tree that `s` holds, so the caller must keep `s` for as long as it
  // uses the key.
  return posix::reg::Find(*s->top, where);
}

void NewKeyHandle(Location where, std::uint32_t access, UniqueRegKey* result) {
  auto open = std::make_shared<OpenKey>();
  open->where = std::move(where);
  open->access = GrantedAccess(access);
  const ErrorCode saved = GetLastError();
  result->reset(posix::InsertHandle(std::move(open)));
  SetLastError(saved);
}

ErrorCode Below(const Location& base, const char16_t* subkey, Location* where) {
  std::vector<std::u16string> parts;
  if (subkey && !posix::reg::SplitKeyPath(subkey, &parts)) return kErrorBadPathname;
  *where = posix::reg::Below(base, parts);
  return kErrorSuccess;
}

// Whether the key at `base` (the handle's) is still there; the top of a hive always is.
bool Exists(const Location& base) {
  if (base.path.empty()) return true;
  const posix::reg::Snapshot s = posix::reg::Load(base.hive);
  return posix::reg::Find(*s.top, base) != nullptr;
}

std::u16string ValueName(const char16_t* name) { return name ? std::u16string(name) : std::u16string(); }

// %NAME% replaced by the variable's value where it is set; the rest stays as it is.
std::u16string ExpandEnvironment(const std::u16string& text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find(u'%', i);
    // Without an opening '%' the second search is skipped, because npos + 1 would wrap to 0 and
    // search from the start. Either way npos means that no pair is left, and the rest is copied as
    // it is.
    const std::size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(text, i, std::u16string::npos);
      break;
    }
    out.append(text, i, open - i);
    const std::u16string name = text.substr(open + 1, close - open - 1);
    std::string narrow;
    bool ascii = !name.empty();
    // Only non-empty ASCII names are looked up. Narrowing would turn 0x0141 into 'A' and so ask
    // for a different variable, and a zero would end the name early.
    for (char16_t c : name) {
      if (c >= 0x80 || c == 0) ascii = false;
      narrow.push_back(static_cast<char>(c));
    }
    const char* value = ascii ? std::getenv(narrow.c_str()) : nullptr;
    if (value) {
      for (const char* p = value; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
      // Scanning goes on after the closing '%', so a '%' inside the inserted value is not expanded
      // again.
      i = close + 1;
    } else {
      // An unknown name keeps its first '%'; the second may open the next name.
      out.append(text, open, close - open);
      // In "100%%HOME%" the empty name between the first two signs keeps one '%', and the second
      // sign then opens HOME: with HOME=/root the result is "100%/root".
      i = close;
    }
  }
  return out;
}

}  // namespace

ErrorCode RegCloseKey(RegKey key) {
  Root root;
  if (posix::reg::PredefinedRoot(key, &root)) return kErrorSuccess;
  const ErrorCode saved = GetLastError();
  // The type is checked before closing, so a handle to another kind of object is refused and stays
  // open.
  if (!std::dynamic_pointer_cast<OpenKey>(posix::LookupHandle(key))) {
    SetLastError(saved);
    return kErrorInvalidHandle;
  }
  CloseHandle(key);
  SetLastError(saved);
  return kErrorSuccess;
}

ErrorCode RegOpenKeyEx(RegKey key, const char16_t* subkey, std::uint32_t access,
                       UniqueRegKey* result) {
  if (!result) return kErrorInvalidParameter;
  Location base, where;
  ErrorCode rc = ResolveFor(key, 0, &base);
  if (rc == kErrorSuccess) rc = Below(base, subkey, &where);
  if (rc != kErrorSuccess) return rc;
  if (!Exists(base)) return kErrorKeyDeleted;
  const posix::reg::Snapshot s = posix::reg::Load(where.hive);
  if (!posix::reg::Find(*s.top, where)) return kErrorFileNotFound;
  NewKeyHandle(std::move(where), access, result);
  return kErrorSuccess;
}

ErrorCode RegCreateKeyEx(RegKey key, const char16_t* subkey, std::uint32_t access,
                         UniqueRegKey* result, bool* created) {
  if (!result) return kErrorInvalidParameter;
  Location base, where;
  ErrorCode rc = ResolveFor(key, 0, &base);
  if (rc == kErrorSuccess) rc = Below(base, subkey, &where);
  if (rc != kErrorSuccess) return rc;
  if (base.hive != where.hive && !Exists(base)) return kErrorKeyDeleted;
  bool made = false;
  rc = posix::reg::Update(where.hive, [&](Key& top, bool* changed) {
    Key* k = nullptr;
    const ErrorCode r = posix::reg::CreateKey(top, base, where, &k, &made);
    *changed = made;
    return r;
  });
  if (rc != kErrorSuccess) return rc;
  NewKeyHandle(std::move(where), access, result);
  if (created) *created = made;
  return kErrorSuccess;
}

ErrorCode RegQueryValueEx(RegKey key, const char16_t* name, std::uint32_t* type, void* data,
                          std::uint32_t* size) {
  Location where;
  ErrorCode rc = ResolveFor(key, kKeyQueryValue, &where);
  if (rc != kErrorSuccess) return rc;
  if (data && !size) return kErrorInvalidParameter;
  posix::reg::Snapshot s;
  const Key* k = FindLoaded(where, &s);
  if (!k) return kErrorKeyDeleted;
  const posix::reg::Value* v = k->FindValue(ValueName(name));
  if (!v) return kErrorFileNotFound;
  const auto needed = static_cast<std::uint32_t>(v->data.size());
  if (type) *type = v->type;
  // Null `data` only asks for the type and size. A buffer that is too short gets nothing copied,
  // but `type` is already set and `size` tells how much to bring for the next call.
  if (data) {
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    // An empty value's data() may be null, which memcpy must not be given even for zero bytes.
    if (needed) std::memcpy(data, v->data.data(), needed);
  }
  if (size) *size = needed;
  return kErrorSuccess;
}

ErrorCode RegSetValueEx(RegKey key, const char16_t* name, std::uint32_t type, const void* data,
                        std::uint32_t size) {
  Location where;
  ErrorCode rc = ResolveFor(key, kKeySetValue, &where);
  if (rc != kErrorSuccess) return rc;
  if (!data && size) return kErrorInvalidParameter;
  const std::u16string value_name = ValueName(name);
  rc = posix::reg::CheckValueName(value_name);
  if (rc != kErrorSuccess) return rc;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return posix::reg::Update(where.hive, [&](Key& top, bool* changed) {
    Key* k = posix::reg::FindForChange(top, where);
    if (!k) return kErrorKeyDeleted;
    k->SetValue({value_name, type, {bytes, bytes + size}});
    *changed = true;
    return kErrorSuccess;
  });
}

ErrorCode RegDeleteValue(RegKey key, const char16_t* name) {
  Location where;
  ErrorCode rc = ResolveFor(key, kKeySetValue, &where);
  if (rc != kErrorSuccess) return rc;
  return posix::reg::Update(where.hive, [&](Key& top, bool* changed) {
    Key* k = posix::reg::FindForChange(top, where);
    if (!k) return kErrorKeyDeleted;
    if (!k->DeleteValue(ValueName(name))) return kErrorFileNotFound;
    *changed = true;
    return kErrorSuccess;
  });
}

namespace {

// Deletes the key `subkey` below `key`; `tree` also deletes what is below it.
ErrorCode DeleteKey(RegKey key, const char16_t* subkey, bool tree) {
  Location base, where;
  ErrorCode rc = ResolveFor(key, 0, &base);
  if (rc == kErrorSuccess) rc = Below(base, subkey, &where);
  if (rc != kErrorSuccess) return rc;
  if (base.hive != where.hive && !Exists(base)) return kErrorKeyDeleted;
  return posix::reg::Update(where.hive, [&](Key& top, bool* changed) {
    const ErrorCode r = posix::reg::DeleteKey(top, base, where, tree);
    *changed = r == kErrorSuccess;
    return r;
  });
}

}  // namespace

ErrorCode RegDeleteKey(RegKey key, const char16_t* subkey) {
  if (!subkey) return kErrorInvalidParameter;
  return DeleteKey(key, subkey, false);
}

ErrorCode RegDeleteTree(RegKey key, const char16_t* subkey) {
  if (subkey && *subkey) return DeleteKey(key, subkey, true);
  Location where;
  ErrorCode rc = ResolveFor(key, 0, &where);
  if (rc != kErrorSuccess) return rc;
  return posix::reg::Update(where.hive, [&](Key& top, bool* changed) {
    Key* k = posix::reg::FindForChange(top, where);
    if (!k) return kErrorKeyDeleted;
    *changed = !k->Subkeys().empty() || !k->Values().empty();
    k->Clear();
    return kErrorSuccess;
  });
}

ErrorCode RegEnumKey(RegKey key, std::uint32_t index, std::u16string* name) {
  Location where;
  ErrorCode rc = ResolveFor(key, kKeyEnumerateSubKeys, &where);
  if (rc != kErrorSuccess) return rc;
  if (where.hive.kind == Hive::Kind::kUsers && where.path.empty()) {
    // Every account's hive has its SID's key.
    const std::vector<std::u16string> names = posix::reg::UsersSubkeys();
    if (index >= names.size()) return kErrorNoMoreItems;
    if (name) *name = names[index];
    return kErrorSuccess;
  }
  posix::reg::Snapshot s;
  const Key* k = FindLoaded(where, &s);
  if (!k) return kErrorKeyDeleted;
  const Key::SubkeyMap& subkeys = k->Subkeys();
  if (index >= subkeys.size()) return kErrorNoMoreItems;
  const std::shared_ptr<OpenKey> open = Opened(key);
  if (!open) {
    if (name) *name = std::next(subkeys.begin(), index)->second->name;
    return kErrorSuccess;
  }
  std::lock_guard<std::mutex> hold(open->enum_mutex);
  if (open->enum_top != s.top || open->enum_key != k || open->enum_index > index) {
    open->enum_top = s.top;
    open->enum_key = k;
    open->enum_at = subkeys.begin();
    open->enum_index = 0;
  }
  open->enum_at = std::next(open->enum_at, index - open->enum_index);
  open->enum_index = index;
  if (name) *name = open->enum_at->second->name;
  return kErrorSuccess;
}

ErrorCode RegEnumValue(RegKey key, std::uint32_t index, std::u16string* name,
                       std::uint32_t* type, std::vector<std::uint8_t>* data) {
  Location where;
  ErrorCode rc = ResolveFor(key, kKeyQueryValue, &where);
  if (rc != kErrorSuccess) return rc;
  posix::reg::Snapshot s;
  const Key* k = FindLoaded(where, &s);
  if (!k) return kErrorKeyDeleted;
  if (index >= k->Values().size()) return kErrorNoMoreItems;
  const posix::reg::Value& v = k->Values()[index];
  if (name) *name = v.name;
  if (type) *type = v.type;
  if (data) *data = v.data;
  return kErrorSuccess;
}

ErrorCode SHGetValue(RegKey key, const char16_t* subkey, const char16_t* value,
                     std::uint32_t* type, void* data, std::uint32_t* size) {
  UniqueRegKey k;
  ErrorCode rc = RegOpenKeyEx(key, subkey, kKeyQueryValue, &k);
  if (rc != kErrorSuccess) return rc;
  std::uint32_t t = 0;
  std::uint32_t raw_size = 0;
  // This first query fetches only the type and size, to tell whether the value needs expanding.
  // Any other type is then read straight into the caller's buffer.
  rc = RegQueryValueEx(k.get(), value, &t, nullptr, &raw_size);
  if (rc != kErrorSuccess) return rc;
  if (t != kRegExpandSz) {
    if (type) *type = t;
    return RegQueryValueEx(k.get(), value, nullptr, data, size);
  }
  std::vector<std::uint8_t> raw(raw_size);
  rc = RegQueryValueEx(k.get(), value, nullptr, raw.data(), &raw_size);
  if (rc != kErrorSuccess) return rc;
  std::u16string text;
  // Joins little-endian byte pairs up to the first zero: 41 00 42 00 00 00 gives "AB". The test on
  // i + 1 leaves out an odd last byte.
  for (std::size_t i = 0; i + 1 < raw_size; i += 2) {
    const char16_t c = static_cast<char16_t>(raw[i] | raw[i + 1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  const std::u16string expanded = ExpandEnvironment(text);
  // Counts the expanded text with its terminator, so "AB" needs 6 bytes. The size asked for and
  // the size copied are therefore both those of the expanded text, not of the stored value.
  const auto needed = static_cast<std::uint32_t>((expanded.size() + 1) * sizeof(char16_t));
  // The caller receives text that is already expanded, so it is reported as a plain string; this
  // is set even when the buffer proves too short.
  if (type) *type = kRegSz;
  if (data) {
    if (!size) return kErrorInvalidParameter;
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    std::memcpy(data, expanded.c_str(), needed);
  }
  if (size) *size = needed;
  return kErrorSuccess;
}

}  // namespace os

#include "reg_text.h"

#include <algorithm>

#include "fold_case.h"
#include "os/codepage.h"
#include "os/registry.h"
#include "utf8.h"

namespace os::posix::reg {
namespace {

// The file's lines; `bad[i]` tells that line i had bytes that are not UTF-8 (its text then
// shows U+FFFD for them, for the message only).
struct Lines {
  std::vector<std::u16string> text;
  std::vector<bool> bad;
};

Lines SplitLines(std::string_view bytes) {
  Lines out;
  if (HasUtf16LeMark(bytes)) {
    const std::u16string all = FromUtf16Le(bytes.substr(2));
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find(u'\n', pos);
      if (end == std::u16string::npos) end = all.size();
      out.text.emplace_back(all, pos, end - pos);
      out.bad.push_back(false);
      pos = end + 1;
    }
    return out;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    // A line longer than an int can count is not one of ours: it reads as damaged.
    const std::string_view line = bytes.substr(pos, std::min<std::size_t>(end - pos, 0x7FFFFFFF));
    std::u16string text(line.size(), u'\0');
    std::size_t ascii = 0;
    while (ascii < line.size() && static_cast<unsigned char>(line[ascii]) < 0x80) {
      text[ascii] = static_cast<unsigned char>(line[ascii]);
      ++ascii;
    }
    int n = ascii == line.size() ? static_cast<int>(ascii)
          : line.empty() ? 0
                         : MultiByteToWideChar(kCodePageUtf8, kMbErrInvalidChars, line.data(),
                                               static_cast<int>(line.size()), text.data(),
                                               static_cast<int>(text.size()));
    const bool bad = (n == 0 && !line.empty()) || line.size() != end - pos;
    if (bad) {
      text = FromUtf8(line);
    } else {
      text.resize(static_cast<std::size_t>(n));
    }
    out.text.push_back(std::move(text));
    out.bad.push_back(bad);
    pos = end + 1;
  }
  return out;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == u'\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  if (s.size() > 40) out += "...";
  return out;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// A quoted string at s[*pos] (which is '"'): \\ and \" are escapes, any other backslash is kept
// as it stands. False when the closing quote is missing.
bool ReadQuoted(std::u16string_view s, std::size_t* pos, std::u16string* out) {
  out->clear();
  for (std::size_t i = *pos + 1; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'"') {
      *pos = i + 1;
      return true;
    }
    if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
      out->push_back(s[++i]);
      continue;
    }
    out->push_back(c);
  }
  return false;
}

// "xx,xx,..." with blanks allowed around the bytes and a trailing comma. Every byte has two
// digits: a lone digit is a byte cut off, not a byte of its own.
bool ReadHexBytes(std::u16string_view s, std::vector<std::uint8_t>* out, std::string* why) {
  out->clear();
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) return true;
    const int hi = HexDigit(s[i]);
    const int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      *why = "a hex byte of two digits expected at \"" + Narrow(s.substr(i)) + "\"";
      return false;
    }
    out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    i += 2;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) return true;
    if (s[i] != u',') {
      *why = "a comma expected at \"" + Narrow(s.substr(i)) + "\"";
      return false;
    }
    ++i;
  }
}

void PushUtf16(std::u16string_view text, std::vector<std::uint8_t>* out) {
  out->reserve(out->size() + 2 * text.size() + 2);
  for (char16_t c : text) {
    out->push_back(static_cast<std::uint8_t>(c));
    out->push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

// The data after '=' of a value line.
bool ReadData(std::u16string_view s, Entry* e, std::string* why) {
  if (s == u"-") {
    e->op = Entry::Op::kDeleteValue;
    return true;
  }
  e->op = Entry::Op::kValue;
  if (!s.empty() && s.front() == u'"') {
    std::size_t pos = 0;
    std::u16string text;
    if (!ReadQuoted(s, &pos, &text)) {
      *why = "the string has no closing quote";
      return false;
    }
    if (!Trim(s.substr(pos)).empty()) {
      *why = "text after the string's closing quote";
      return false;
    }
    e->value.type = kRegSz;
    PushUtf16(text, &e->value.data);
    PushUtf16(std::u16string_view(u"\0", 1), &e->value.data);
    return true;
  }
  if (StartsWithNoCase(s, u"dword:")) {
    std::u16string_view digits = Trim(s.substr(6));
    std::uint32_t v = 0;
    if (digits.empty() || digits.size() > 8) {
      *why = "a dword needs 1 to 8 hex digits";
      return false;
    }
    for (char16_t c : digits) {
      const int d = HexDigit(c);
      if (d < 0) {
        *why = "a dword needs 1 to 8 hex digits";
        return false;
      }
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    e->value.type = kRegDword;
    e->value.data = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return true;
  }
  if (StartsWithNoCase(s, u"hex")) {
    std::size_t i = 3;
    std::uint32_t type = kRegBinary;
    if (i < s.size() && s[i] == u'(') {
      const std::size_t close = s.find(u')', i);
      if (close == std::u16string_view::npos || close == i + 1 || close - i - 1 > 8) {
        *why = "a hex(TYPE) needs 1 to 8 hex digits of type";
        return false;
      }
      type = 0;
      for (std::size_t k = i + 1; k < close; ++k) {
        const int d = HexDigit(s[k]);
        if (d < 0) {
          *why = "a hex(TYPE) needs 1 to 8 hex digits of type";
          return false;
        }
        type = type << 4 | static_cast<std::uint32_t>(d);
      }
      i = close + 1;
    }
    if (i >= s.size() || s[i] != u':') {
      *why = "a colon expected after hex";
      return false;
    }
    e->value.type = type;
    return ReadHexBytes(s.substr(i + 1), &e->value.data, why);
  }
  *why = "unknown data \"" + Narrow(s) + "\"";
  return false;
}

struct Reader {
  Document doc;
  bool in_key = false;  // a key header was read and is usable
  Root root = Root::kLocalMachine;
  std::vector<std::u16string> path;

  void Problem(std::size_t line, std::string what) { doc.problems.push_back({line, std::move(what)}); }

  void KeyLine(std::u16string_view s, std::size_t line) {
    in_key = false;
    const std::size_t close = s.rfind(u']');
    if (close == std::u16string_view::npos) {
      Problem(line, "a key line without its closing ]; the key and its values are left out");
      return;
    }
    if (!Trim(s.substr(close + 1)).empty()) {
      Problem(line, "text after the key's closing ]; the key and its values are left out");
      return;
    }
    std::u16string_view name = s.substr(1, close - 1);
    Entry e;
    e.op = Entry::Op::kKey;
    e.line = line;
    if (!name.empty() && name.front() == u'-') {
      e.op = Entry::Op::kDeleteKey;
      name.remove_prefix(1);
    }
    std::vector<std::u16string> parts;
    if (!SplitKeyPath(name, &parts) || parts.empty()) {
      Problem(line, "a key name with an empty or over-long part; the key and its values are left out");
      return;
    }
    if (!ParseRoot(parts.front(), &e.root)) {
      Problem(line, "unknown root \"" + Narrow(parts.front()) +
                        "\"; the key and its values are left out");
      return;
    }
    parts.erase(parts.begin());
    if (parts.size() > kMaxKeyDepth) {
      Problem(line, "a key more than 512 levels deep; the key and its values are left out");
      return;
    }
    e.path = parts;
    if (e.op == Entry::Op::kKey) {
      in_key = true;
      root = e.root;
      path = std::move(parts);
    }
    doc.entries.push_back(std::move(e));
  }

  void ValueLine(std::u16string_view s, std::size_t line) {
    if (!in_key) {
      Problem(line, "a value outside a readable key; left out");
      return;
    }
    Entry e;
    e.root = root;
    e.path = path;
    e.line = line;
    std::size_t pos = 0;
    if (s.front() == u'@') {
      pos = 1;
    } else if (!ReadQuoted(s, &pos, &e.value.name)) {
      Problem(line, "a value name without its closing quote; left out");
      return;
    }
    if (e.value.name.size() > kMaxValueNameLength) {
      Problem(line, "a value name longer than 16383 characters; left out");
      return;
    }
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    if (pos == s.size() || s[pos] != u'=') {
      Problem(line, "a value without '='; left out");
      return;
    }
    std::string why;
    if (!ReadData(Trim(s.substr(pos + 1)), &e, &why)) {
      Problem(line, "value \"" + Narrow(e.value.name) + "\": " + why + "; left out");
      return;
    }
    doc.entries.push_back(std::move(e));
  }
};

std::u16string Quote(std::u16string_view s) {
  std::u16string out = u"\"";
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// A REG_SZ written as "text": exactly one NUL at its end and nothing a line cannot hold.
bool PlainString(const Value& v, std::u16string* text) {
  if (v.type != kRegSz || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  const std::size_t n = v.data.size() / 2 - 1;
  text->clear();
  for (std::size_t i = 0; i <= n; ++i) {
    const char16_t c = static_cast<char16_t>(v.data[2 * i] | v.data[2 * i + 1] << 8);
    if (i == n) return c == 0;
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    // Lone surrogates have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n) return false;
      const char16_t d = static_cast<char16_t>(v.data[2 * i + 2] | v.data[2 * i + 3] << 8);
      if (d < 0xDC00 || d > 0xDFFF) return false;
      text->push_back(c);
      text->push_back(d);
      ++i;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    text->push_back(c);
  }
  return false;
}

void ValueLines(const Value& v, std::vector<std::u16string>* lines) {
  std::u16string line = v.name.empty() ? std::u16string(u"@") : Quote(v.name);
  line += u'=';
  std::u16string text;
  if (PlainString(v, &text)) {
    lines->push_back(line + Quote(text));
    return;
  }
  static const char16_t kHex[] = u"0123456789abcdef";
  if (v.type == kRegDword && v.data.size() == 4) {
    const std::uint32_t d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                            static_cast<std::uint32_t>(v.data[3]) << 24;
    line += u"dword:";
    for (int shift = 28; shift >= 0; shift -= 4) line.push_back(kHex[(d >> shift) & 0xF]);
    lines->push_back(line);
    return;
  }
  if (v.type == kRegBinary) {
    line += u"hex:";
  } else {
    line += u"hex(";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      const unsigned d = (v.type >> shift) & 0xF;
      if (d || started || shift == 0) {
        line.push_back(kHex[d]);
        started = true;
      }
    }
    line += u"):";
  }
  // Wrapped as Windows does, so that a person can read long data.
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    line.push_back(kHex[v.data[i] >> 4]);
    line.push_back(kHex[v.data[i] & 0xF]);
    if (i + 1 < v.data.size()) {
      line.push_back(u',');
      if (line.size() > 76) {
        line.push_back(u'\\');
        lines->push_back(line);
        line = u"  ";
      }
    }
  }
  lines->push_back(line);
}

}  // namespace

Value* Key::FindValue(std::u16string_view value_name) {
  auto it = value_index_.find(Fold(value_name));
  return it == value_index_.end() ? nullptr : &values[it->second];
}

namespace {

template <class Subkeys>
auto SubkeyAt(Subkeys& subkeys, const std::u16string& folded) {
  return std::lower_bound(subkeys.begin(), subkeys.end(), folded,
                          [](const auto& entry, const std::u16string& f) { return entry.first < f; });
}

}  // namespace

Key* Key::FindSubkey(std::u16string_view key_name) const {
  const std::u16string folded = Fold(key_name);
  auto it = SubkeyAt(subkeys, folded);
  return it == subkeys.end() || it->first != folded ? nullptr : it->second.get();
}

Key* Key::AddSubkey(std::u16string_view key_name) {
  std::u16string folded = Fold(key_name);
  // Keys come in order from a hive file: appending is the common case.
  auto it = !subkeys.empty() && subkeys.back().first < folded ? subkeys.end()
                                                               : SubkeyAt(subkeys, folded);
  if (it != subkeys.end() && it->first == folded) return it->second.get();
  auto made = std::make_unique<Key>();
  made->name = std::u16string(key_name);
  return subkeys.emplace(it, std::move(folded), std::move(made))->second.get();
}

void Key::SetValue(Value value) {
  auto [it, added] = value_index_.try_emplace(Fold(value.name), values.size());
  if (!added) {
    Value& old = values[it->second];
    old.type = value.type;
    old.data = std::move(value.data);
    return;
  }
  values.push_back(std::move(value));
}

bool Key::DeleteValue(std::u16string_view value_name) {
  auto it = value_index_.find(Fold(value_name));
  if (it == value_index_.end()) return false;
  const std::size_t at = it->second;
  value_index_.erase(it);
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
  for (auto& [folded, index] : value_index_) {
    if (index > at) --index;
  }
  return true;
}

std::unique_ptr<Key> Key::TakeSubkey(std::u16string_view key_name) {
  const std::u16string folded = Fold(key_name);
  auto it = SubkeyAt(subkeys, folded);
  if (it == subkeys.end() || it->first != folded) return nullptr;
  std::unique_ptr<Key> taken = std::move(it->second);
  subkeys.erase(it);
  return taken;
}

bool Key::DeleteSubkey(std::u16string_view key_name) { return TakeSubkey(key_name) != nullptr; }

void Key::Clear() {
  values.clear();
  value_index_.clear();
  subkeys.clear();
}

bool TextCanHold(std::u16string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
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

Document Parse(std::string_view bytes) {
  const Lines lines = SplitLines(bytes);
  Reader r;
  std::size_t next = 0;
  bool first = true;
  std::u16string logical;
  while (next < lines.text.size()) {
    // One logical line: a value line ending in '\' goes on in the next line.
    logical.clear();
    const std::size_t start_line = next + 1;
    bool bad = false, cut_off = false;
    while (true) {
      bad = bad || lines.bad[next];
      const std::u16string_view t = Trim(lines.text[next++]);
      logical.append(t);
      const bool value_line = !logical.empty() && (logical.front() == u'"' || logical.front() == u'@');
      if (!value_line || logical.back() != u'\\') break;
      logical.pop_back();
      if (next == lines.text.size()) {
        cut_off = true;
        break;
      }
    }
    std::u16string_view s = logical;
    if (bad) {
      // Read with replacement characters, the line would be rewritten without its bytes.
      first = false;
      if (!s.empty() && s.front() == u'[') {
        r.in_key = false;
        r.Problem(start_line, "a key line with bytes that are not UTF-8; the key and its values are left out");
      } else {
        r.Problem(start_line, "bytes that are not UTF-8: \"" + Narrow(s) + "\"; left out");
      }
      continue;
    }
    if (cut_off) {
      first = false;
      r.Problem(start_line, "a value that goes on past the end of the file; left out");
      continue;
    }
    if (first) {
      first = false;
      if (s == kHeader) {
        r.doc.has_header = true;
        continue;
      }
      r.Problem(start_line, "the first line is not \"Windows Registry Editor Version 5.00\"");
      if (s.empty() || s.front() != u'[') continue;
    }
    // A header again (two exports joined) says nothing new.
    if (s.empty() || s.front() == u';' || s == kHeader) continue;
    if (s.front() == u'[') {
      r.KeyLine(s, start_line);
    } else if (s.front() == u'"' || s.front() == u'@') {
      r.ValueLine(s, start_line);
    } else {
      r.Problem(start_line, "neither a key nor a value: \"" + Narrow(s) + "\"; left out");
    }
  }
  if (first) r.Problem(0, "the file is empty");
  return std::move(r.doc);
}

void WriteKeyLines(const Key& key, const std::u16string& display, bool include_self,
                   std::vector<std::u16string>* lines) {
  if (include_self) {
    lines->push_back(u"[" + display + u"]");
    for (const Value& v : key.values) ValueLines(v, lines);
    lines->push_back(u"");
  }
  for (const auto& [folded, sub] : key.subkeys) {
    WriteKeyLines(*sub, display + u"\\" + sub->name, true, lines);
  }
}

std::string JoinUtf8(const std::vector<std::u16string>& lines) {
  std::size_t size = 0;
  for (const std::u16string& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size + size / 8);
  for (const std::u16string& l : lines) {
    // Hive lines are mostly ASCII: only the rest goes through the conversion.
    std::size_t ascii = 0;
    while (ascii < l.size() && l[ascii] < 0x80) ++ascii;
    for (std::size_t i = 0; i < ascii; ++i) out.push_back(static_cast<char>(l[i]));
    if (ascii < l.size()) out += ToUtf8(std::u16string_view(l).substr(ascii));
    out.push_back('\n');
  }
  return out;
}

std::string JoinUtf16(const std::vector<std::u16string>& lines) {
  std::string out = "\xFF\xFE";
  for (const std::u16string& l : lines) {
    AppendUtf16Le(l, &out);
    AppendUtf16Le(u"\r\n", &out);
  }
  return out;
}

}  // namespace os::posix::reg

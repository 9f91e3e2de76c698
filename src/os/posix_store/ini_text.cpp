/*
 * Splits a profile's bytes into lines, indexes its sections and keys by folded name, answers
 * lookups from that index and edits single lines. Text comes in through Parse and goes out through
 * Serialize; between the two, the lines are the only full copy of the file, and the sections
 * merely point into them by line number. Lookups go from a folded section name to a line number
 * and classify that line again to get its name or value. Any change to the lines shifts those
 * numbers, so Write rebuilds the whole index after each edit and before the next lookup.
 */
#include "os_posix/ini_text.h"

#include <algorithm>

#include "os_posix/fold_case.h"
#include "os_posix/utf8.h"

namespace os::posix::ini {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // + the byte, 0x80..0xFF

bool IsEscape(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// UTF-8 to UTF-16, each byte of an invalid sequence (overlong, a surrogate, beyond U+10FFFF,
// cut off) as its escape.
std::u16string DecodeKeepingBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Counts the continuation bytes the lead byte calls for. A stray continuation byte
    // (0x80..0xBF) gives 0, which the next check turns into invalid.
    const int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    char32_t c = more == 3 ? b & 0x07u : more == 2 ? b & 0x0Fu : b & 0x1Fu;
    bool valid = more > 0 && b <= 0xF4;
    for (int k = 1; valid && k <= more; ++k) {
      if (i + static_cast<std::size_t>(k) >= n || (s[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        c = c << 6 | (s[i + k] & 0x3Fu);
      }
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // The shortest-form check refuses overlong sequences: C0 AF would decode to U+002F, below the
    // 0x80 that two bytes must reach. Surrogates have to be refused too, since ED B2 80 would
    // decode to U+DC80 and later be taken for the escape of the single byte 80.
    if (valid && (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      // Only the lead byte is escaped and passed; the bytes after it are tried afresh. C3 28 thus
      // gives U+DCC3 and "(", and a cut-off E2 82 gives U+DCE2 U+DC82.
      out.push_back(static_cast<char16_t>(kEscapeBase + b));
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

// The reverse: escapes go back to their bytes (the low half of a surrogate pair is none).
// Other lone surrogates never get here (Write replaces them first).
void EncodeKeepingBytes(std::u16string_view text, std::string* out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A low surrogate right after a high one belongs to a real character: U+1F480 is D83D DC80,
    // whose second unit would otherwise be written as the byte 80.
    if (!IsEscape(text[i]) || (i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF)) continue;
    out->append(ToUtf8(text.substr(run, i - run)));
    out->push_back(static_cast<char>(text[i] - kEscapeBase));
    run = i + 1;
  }
  out->append(ToUtf8(text.substr(run)));
}

bool KeepsBytes(const File& f) { return f.encoding != Encoding::kUtf16; }

// A text of the file as a reader gets it: escaped bytes decoded as the system decodes them.
std::u16string Shown(const File& f, std::u16string_view text) {
  // UTF-16 files have no escapes, so a unit in that range is the file's own and is handed out
  // unchanged.
  if (!KeepsBytes(f) || std::none_of(text.begin(), text.end(), IsEscape)) {
    return std::u16string(text);
  }
  std::string bytes;
  EncodeKeepingBytes(text, &bytes);
  return FromUtf8(bytes);
}

// A text a caller gives, ready to go in: in a UTF-8 file a lone surrogate cannot be written
// and must not pass for an escaped byte.
std::u16string Given(const File& f, std::u16string_view text) {
  std::u16string out(text);
  if (!KeepsBytes(f)) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 &&
        out[i + 1] <= 0xDFFF) {
      // Skips the low half of a valid pair, which would look like a lone surrogate on the next
      // round.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out[i] = 0xFFFD;
    }
  }
  return out;
}

bool NameIs(const File& f, std::u16string_view name, std::u16string_view wanted) {
  return EqualNoCase(Shown(f, name), wanted);
}

// Counting '\r' as blank lets Trim drop stray carriage returns, such as the first one of "\r\r\n",
// of which Content removes only the last.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A line's text without its line break.
std::u16string_view Content(std::u16string_view line) {
  if (line.empty() || line.back() != u'\n') return line;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
  return line;
}

bool HasBreak(std::u16string_view line) { return !line.empty() && line.back() == u'\n'; }

// The break a line ends with ("\r\n", "\n" or none).
std::u16string_view BreakOf(std::u16string_view line) {
  if (!HasBreak(line)) return {};
  return line.size() >= 2 && line[line.size() - 2] == u'\r' ? line.substr(line.size() - 2)
                                                            : line.substr(line.size() - 1);
}

std::u16string_view NewBreak(const File& f) { return f.crlf ? u"\r\n" : u"\n"; }

enum class Kind { kOther, kSection, kKey };

// The views point into the classified line, so they are valid only until that line is changed or
// moved.
struct Parsed {
  Kind kind = Kind::kOther;
  std::u16string_view name;   // section or key name, trimmed
  std::u16string_view value;  // kKey: trimmed, quotes not yet removed
};

// Comments are recognised only at a line's start: "a=1 ;x" has the value "1 ;x". A header without
// ']' takes the rest of the line as its name, and whatever follows a ']' is ignored. The first '='
// splits a key line, so "a=b=c" is "a" with "b=c"; a line without one is a key with an empty
// value.
Parsed Classify(std::u16string_view line) {
  Parsed p;
  std::u16string_view t = Trim(Content(line));
  if (t.empty() || t.front() == u';') return p;
  if (t.front() == u'[') {
    p.kind = Kind::kSection;
    std::u16string_view inner = t.substr(1);
    const std::size_t close = inner.find(u']');
    if (close != std::u16string_view::npos) inner = inner.substr(0, close);
    p.name = Trim(inner);
    return p;
  }
  p.kind = Kind::kKey;
  const std::size_t eq = t.find(u'=');
  if (eq == std::u16string_view::npos) {
    p.name = t;
    return p;
  }
  p.name = Trim(t.substr(0, eq));
  p.value = Trim(t.substr(eq + 1));
  return p;
}

bool IsBlankLine(std::u16string_view line) { return Trim(Content(line)).empty(); }

// Removes one matching pair of quotes, and does so after trimming, so blanks inside the quotes
// survive. A lone quote character stays.
std::u16string Unquote(std::u16string_view v) {
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::u16string(v);
}

// How the index knows a name: as a reader sees it, folded.
std::u16string IndexName(const File& f, std::u16string_view name) {
  std::u16string folded = Shown(f, name);
  for (char16_t& c : folded) c = FoldChar(c);
  return folded;
}

// The first section named `section`, or null.
const Section* FindSection(const File& file, std::u16string_view section) {
  const auto it = file.section_by_name.find(Fold(section));
  return it == file.section_by_name.end() ? nullptr : &file.sections[it->second];
}

// The lines [begin, end) of the first section named `section`; false when there is none.
bool SectionRange(const File& file, std::u16string_view section, std::size_t* begin,
                  std::size_t* end) {
  const Section* s = FindSection(file, section);
  if (!s) return false;
  *begin = s->begin;
  *end = s->end;
  return true;
}

// Gives the line before a new one the break it lacks (it was the file's last).
void EndLine(File* f, std::size_t i) {
  if (!HasBreak(f->lines[i])) f->lines[i] += NewBreak(*f);
}

}  // namespace

void Reindex(File* f) {
  f->sections.clear();
  f->section_by_name.clear();
  std::size_t headers = 0;
  // A first pass counts the headers so that both containers are sized once.
  for (const std::u16string& l : f->lines) headers += Classify(l).kind == Kind::kSection;
  f->sections.reserve(headers);
  f->section_by_name.reserve(headers);
  for (std::size_t i = 0; i < f->lines.size(); ++i) {
    const Parsed p = Classify(f->lines[i]);
    if (p.kind == Kind::kSection) {
      if (!f->sections.empty()) f->sections.back().end = i;
      // try_emplace leaves an existing entry alone, so the first of several sections with one name
      // wins; the number stored is the place the next line gives the new section.
      f->section_by_name.try_emplace(IndexName(*f, p.name), f->sections.size());
      f->sections.emplace_back().begin = i;
    } else if (p.kind == Kind::kKey && !f->sections.empty()) {
      Section& s = f->sections.back();
      s.key_by_name.try_emplace(IndexName(*f, p.name), i);
      // A repeated key is listed each time, while key_by_name above holds its first line only.
      s.keys.push_back(i);
    }
  }
  // No header follows to close the last section. For "[A]", "x=1", "[B]" the ranges are [0, 2) and
  // [2, 3).
  if (!f->sections.empty()) f->sections.back().end = f->lines.size();
}

File Parse(std::string_view bytes) {
  File f;
  std::u16string text;
  if (HasUtf16LeMark(bytes)) {
    f.encoding = Encoding::kUtf16;
    text = FromUtf16Le(bytes.substr(2));
    // With the two-byte mark taken off, an odd total still means one byte left over, which
    // FromUtf16Le drops.
    if (bytes.size() % 2 != 0) f.odd_byte = std::string(bytes.substr(bytes.size() - 1));
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    f.encoding = Encoding::kUtf8Bom;
    text = DecodeKeepingBytes(bytes.substr(3));
  } else {
    text = DecodeKeepingBytes(bytes);
  }
  bool saw_break = false, saw_crlf = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find(u'\n', pos);
    if (end == std::u16string::npos) {
      f.lines.emplace_back(text, pos, std::u16string::npos);
      break;
    }
    saw_break = true;
    if (end > pos && text[end - 1] == u'\r') saw_crlf = true;
    f.lines.emplace_back(text, pos, end + 1 - pos);
    pos = end + 1;
  }
  // One "\r\n" anywhere makes new lines use it, even in a file of mixed breaks; a file without a
  // break keeps the default.
  if (saw_break) f.crlf = saw_crlf;
  Reindex(&f);
  return f;
}

std::string Serialize(const File& f) {
  std::string out;
  switch (f.encoding) {
    case Encoding::kUtf16:
      out = "\xFF\xFE";
      for (const std::u16string& l : f.lines) AppendUtf16Le(l, &out);
      return out + f.odd_byte;
    case Encoding::kUtf8Bom: out = "\xEF\xBB\xBF"; break;
    case Encoding::kAnsi: break;
  }
  for (const std::u16string& l : f.lines) EncodeKeepingBytes(l, &out);
  return out;
}

// Looks only in the first section of that name, even if a later one has the key. A key without '='
// yields an empty string, not nullopt.
std::optional<std::u16string> Find(const File& file, std::u16string_view section,
                                   std::u16string_view key) {
  const Section* s = FindSection(file, section);
  if (!s) return std::nullopt;
  const auto it = s->key_by_name.find(Fold(key));
  if (it == s->key_by_name.end()) return std::nullopt;
  return Shown(file, Unquote(Classify(file.lines[it->second]).value));
}

std::vector<std::u16string> SectionNames(const File& file) {
  std::vector<std::u16string> out;
  out.reserve(file.sections.size());
  for (const Section& s : file.sections) {
    out.push_back(Shown(file, Classify(file.lines[s.begin]).name));
  }
  return out;
}

std::vector<std::u16string> KeyNames(const File& file, std::u16string_view section) {
  std::vector<std::u16string> out;
  const Section* s = FindSection(file, section);
  if (!s) return out;
  out.reserve(s->keys.size());
  for (std::size_t i : s->keys) out.push_back(Shown(file, Classify(file.lines[i]).name));
  return out;
}

namespace {

// Edits the lines and leaves the index stale. `section` and `key` are matched against the file as
// given, and pass through Given only when written.
bool ChangeLines(File* file, std::u16string_view section, const std::u16string* key,
                 const std::u16string* value) {
  std::size_t begin, end;
  const bool found = SectionRange(*file, section, &begin, &end);
  if (!key) {
    if (!found) return false;
    // The range runs up to the next header, so the section's comments and trailing blank lines go
    // with it. A later section of the same name stays and is then the one found.
    file->lines.erase(file->lines.begin() + static_cast<std::ptrdiff_t>(begin),
                      file->lines.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
  }
  const std::u16string brk(NewBreak(*file));
  // Dereferences `value`, so it may be called only once that is known not to be null. `name` must
  // already be in the file's own form.
  auto key_line = [&](std::u16string_view name, std::u16string_view line_break) {
    return std::u16string(name) + u"=" + Given(*file, *value) + std::u16string(line_break);
  };
  if (!found) {
    if (!value) return false;
    if (!file->lines.empty()) {
      // Without this the new header would run on from an unfinished last line. Writing y=2 to
      // section B of "[A]\nx=1" gives "[A]\nx=1\n\n[B]\ny=2\n".
      EndLine(file, file->lines.size() - 1);
      if (!IsBlankLine(file->lines.back())) file->lines.push_back(brk);
    }
    file->lines.push_back(u"[" + Given(*file, section) + u"]" + brk);
    file->lines.push_back(key_line(Given(*file, *key), brk));
    return true;
  }
  std::size_t last = begin;  // the section's last line that is not blank
  // Scans the lines instead of using key_by_name because a missing key also needs `last`, the
  // place to insert after.
  for (std::size_t i = begin + 1; i < end; ++i) {
    const Parsed p = Classify(file->lines[i]);
    if (p.kind == Kind::kKey && NameIs(*file, p.name, *key)) {
      if (!value) {
        file->lines.erase(file->lines.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        // The name stays as the file spells it, byte for byte.
        file->lines[i] = key_line(p.name, BreakOf(file->lines[i]));
      }
      return true;
    }
    if (!IsBlankLine(file->lines[i])) last = i;
  }
  if (!value) return false;
  EndLine(file, last);
  file->lines.insert(file->lines.begin() + static_cast<std::ptrdiff_t>(last + 1),
                     key_line(Given(*file, *key), brk));
  return true;
}

}  // namespace

// A replaced value counts as a change without comparing it with the old one.
bool Write(File* file, std::u16string_view section, const std::u16string* key,
           const std::u16string* value) {
  if (!ChangeLines(file, section, key, value)) return false;
  Reindex(file);
  return true;
}

}  // namespace os::posix::ini

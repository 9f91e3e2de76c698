/*
 * Parses profile text into lines, answers queries on them, edits them and turns them back into
 * bytes. No tree is kept: queries and edits classify the raw lines anew, so comments, blanks and
 * odd lines survive an edit. Lookups go through SectionRange, which means that only the first
 * section of a name counts. Parse records encoding and line breaks in the File, and Serialize uses
 * them to write the text back in the same form.
 */
#include "ini_text.h"

#include "fold_case.h"
#include "utf8.h"

namespace os::posix::ini {
namespace {

// A carriage return counts as blank, so one left inside a line does not become part of a name or
// value.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

enum class Kind { kOther, kSection, kKey };

// The views point into the classified line, so they are good only while that line is neither
// changed nor removed.
struct Parsed {
  Kind kind = Kind::kOther;
  std::u16string_view name;   // section or key name, trimmed
  std::u16string_view value;  // kKey: trimmed, quotes not yet removed
};

Parsed Classify(std::u16string_view line) {
  Parsed p;
  std::u16string_view t = Trim(line);
  // Only a semicolon at the start makes a comment; after a value it is part of the value.
  if (t.empty() || t.front() == u';') return p;
  if (t.front() == u'[') {
    p.kind = Kind::kSection;
    std::u16string_view inner = t.substr(1);
    const std::size_t close = inner.find(u']');
    // A header without "]" is accepted, its name running to the end of the line; text after "]" is
    // ignored.
    if (close != std::u16string_view::npos) inner = inner.substr(0, close);
    p.name = Trim(inner);
    return p;
  }
  p.kind = Kind::kKey;
  const std::size_t eq = t.find(u'=');
  // A line without "=" is still a key, with an empty value: KeyNames lists it, and Find returns an
  // empty string rather than nothing.
  if (eq == std::u16string_view::npos) {
    p.name = t;
    return p;
  }
  p.name = Trim(t.substr(0, eq));
  p.value = Trim(t.substr(eq + 1));
  return p;
}

std::u16string Unquote(std::u16string_view v) {
  // Takes off one matching pair: "a b" in quotes becomes a b, while a lone quote or a mixed pair
  // stays.
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::u16string(v);
}

// The lines [begin, end) of the first section named `section`; false when there is none.
bool SectionRange(const File& file, std::u16string_view section, std::size_t* begin,
                  std::size_t* end) {
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const Parsed p = Classify(file.lines[i]);
    if (p.kind != Kind::kSection || !EqualNoCase(p.name, section)) continue;
    *begin = i;
    // The range includes the header at begin and stops before the next header or at the end of the
    // file, so an empty section has end = begin + 1.
    std::size_t j = i + 1;
    while (j < file.lines.size() && Classify(file.lines[j]).kind != Kind::kSection) ++j;
    *end = j;
    return true;
  }
  return false;
}

}  // namespace

File Parse(std::string_view bytes) {
  File f;
  std::u16string text;
  // The byte order mark is cut off here and put back by Serialize, so it never becomes part of the
  // first line.
  if (HasUtf16LeMark(bytes)) {
    f.encoding = Encoding::kUtf16;
    text = FromUtf16Le(bytes.substr(2));
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    f.encoding = Encoding::kUtf8Bom;
    text = FromUtf8(bytes.substr(3));
  } else {
    text = FromUtf8(bytes);
  }
  bool saw_break = false, saw_crlf = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(u'\n', pos);
    // No break follows the last piece. "a\r\nb" gives the lines a and b with final_break false,
    // while "a\r\nb\r\n" gives the same lines and leaves it true.
    if (end == std::u16string::npos) {
      f.lines.emplace_back(text, pos, std::u16string::npos);
      f.final_break = false;
      break;
    }
    saw_break = true;
    std::size_t stop = end;
    if (stop > pos && text[stop - 1] == u'\r') {
      --stop;
      saw_crlf = true;
    }
    f.lines.emplace_back(text, pos, stop - pos);
    pos = end + 1;
  }
  // One CRLF is enough to choose CRLF for the file; text without any break keeps the default.
  if (saw_break) f.crlf = saw_crlf;
  return f;
}

std::string Serialize(const File& f) {
  std::u16string text;
  const std::u16string_view brk = f.crlf ? u"\r\n" : u"\n";
  for (std::size_t i = 0; i < f.lines.size(); ++i) {
    text += f.lines[i];
    // The last line gets a break only if it had one or an edit asked for it.
    if (i + 1 < f.lines.size() || f.final_break) text += brk;
  }
  switch (f.encoding) {
    case Encoding::kUtf16: {
      std::string out = "\xFF\xFE";
      AppendUtf16Le(text, &out);
      return out;
    }
    case Encoding::kUtf8Bom: return "\xEF\xBB\xBF" + ToUtf8(text);
    // Text without a mark was read as UTF-8 and goes back as UTF-8.
    case Encoding::kAnsi: break;
  }
  return ToUtf8(text);
}

std::optional<std::u16string> Find(const File& file, std::u16string_view section,
                                   std::u16string_view key) {
  std::size_t begin, end;
  if (!SectionRange(file, section, &begin, &end)) return std::nullopt;
  // Starts after the header line.
  for (std::size_t i = begin + 1; i < end; ++i) {
    const Parsed p = Classify(file.lines[i]);
    if (p.kind == Kind::kKey && EqualNoCase(p.name, key)) return Unquote(p.value);
  }
  return std::nullopt;
}

std::vector<std::u16string> SectionNames(const File& file) {
  std::vector<std::u16string> out;
  for (const std::u16string& l : file.lines) {
    const Parsed p = Classify(l);
    if (p.kind == Kind::kSection) out.emplace_back(p.name);
  }
  return out;
}

std::vector<std::u16string> KeyNames(const File& file, std::u16string_view section) {
  std::vector<std::u16string> out;
  std::size_t begin, end;
  if (!SectionRange(file, section, &begin, &end)) return out;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const Parsed p = Classify(file.lines[i]);
    if (p.kind == Kind::kKey) out.emplace_back(p.name);
  }
  return out;
}

bool Write(File* file, std::u16string_view section, const std::u16string* key,
           const std::u16string* value) {
  std::size_t begin, end;
  const bool found = SectionRange(*file, section, &begin, &end);
  // Removes the header and everything up to the next header, comments included.
  if (!key) {
    if (!found) return false;
    file->lines.erase(file->lines.begin() + static_cast<std::ptrdiff_t>(begin),
                      file->lines.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
  }
  if (!found) {
    if (!value) return false;
    // Sets a new section off with an empty line, unless the file is empty or already ends in a
    // blank one.
    if (!file->lines.empty() && !Trim(file->lines.back()).empty()) file->lines.emplace_back();
    file->lines.push_back(u"[" + std::u16string(section) + u"]");
    file->lines.push_back(*key + u"=" + *value);
    file->final_break = true;
    return true;
  }
  // Starts at the header, so in a section without other lines the new key goes right below it.
  std::size_t last = begin;  // the section's last line that is not blank
  for (std::size_t i = begin + 1; i < end; ++i) {
    const Parsed p = Classify(file->lines[i]);
    if (p.kind == Kind::kKey && EqualNoCase(p.name, *key)) {
      if (!value) {
        file->lines.erase(file->lines.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        // Keeps the file's spelling of the name, copied before the old line is overwritten; blanks
        // around "=" are dropped.
        file->lines[i] = std::u16string(p.name) + u"=" + *value;
      }
      return true;
    }
    if (!Trim(file->lines[i]).empty()) last = i;
  }
  if (!value) return false;
  // Goes before the section's trailing blank lines: with the header at 0, a key at 1 and a blank
  // at 2, last is 1 and the new line becomes 2.
  file->lines.insert(file->lines.begin() + static_cast<std::ptrdiff_t>(last + 1),
                     *key + u"=" + *value);
  // True when the new line ended up last in the file.
  if (last + 1 == file->lines.size() - 1) file->final_break = true;
  return true;
}

}  // namespace os::posix::ini

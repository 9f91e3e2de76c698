#include "monitor_protocol.h"

#include <vector>

#include "support/text.h"

namespace monitor {
namespace {

// UTF-16LE bytes to UTF-8; false for an odd count or a lone surrogate.
bool Utf16LeToUtf8(std::string_view bytes, std::string* out, std::string* why) {
  if (bytes.size() % 2 != 0) {
    *why = "odd byte count " + std::to_string(bytes.size()) + " for UTF-16LE";
    return false;
  }
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  const auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  const auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (high(text[i]) && i + 1 < text.size() && low(text[i + 1])) {
      ++i;
    } else if (high(text[i]) || low(text[i])) {
      *out = zivedi::WstringToUtf8String(text.substr(0, i));  // what came before, as shown
      *why = "lone surrogate at character " + std::to_string(i);
      return false;
    }
  }
  *out = zivedi::WstringToUtf8String(text);
  return true;
}

// The length of the valid UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  const std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (n == 3 && ((b == 0xE0 && byte(i + 1) < 0xA0) || (b == 0xED && byte(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((b == 0xF0 && byte(i + 1) < 0x90) || (b == 0xF4 && byte(i + 1) >= 0x90))) return 0;
  return n;
}

void AppendHex(std::string* out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  *out += "\\x";
  out->push_back(kDigits[c >> 4]);
  out->push_back(kDigits[c & 0xF]);
}

std::string OneLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += " | ";
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      out += text[i] == '\r' ? "\\r" : "\\n";
    } else if (text[i] == '\0') {
      out += "\\0";
    } else {
      out.push_back(text[i]);
    }
  }
  return Printable(out);
}

// The lines of a message that ends in CR LF CR LF, each "key: value". False with the reason.
struct Line {
  std::string key, value;
};
// Expects `lines` empty, since the line numbers in the reasons come from its size. On success it
// holds at least one line: a bare terminator leaves an empty first line, which is refused.
bool SplitMessage(const std::string& text, std::vector<Line>* lines, std::string* why) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  if (text.size() < kEnd.size() || text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    *why = "does not end in CR LF CR LF";
    return false;
  }
  // The last line loses its own CR LF along with the empty line, so the loop recognises it by
  // finding no further CR LF.
  std::string_view rest(text.data(), text.size() - kEnd.size());
  for (;;) {
    const std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    const std::size_t n = lines->size() + 1;
    if (line.empty()) {
      *why = "line " + std::to_string(n) + " is empty before the end";
      return false;
    }
    // The explicit length 3 is needed for the NUL to be part of the search set.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      *why = "line " + std::to_string(n) + " holds a lone CR, LF or NUL";
      return false;
    }
    // The first ": " divides the line, so a value may contain more of them: "filter: a=b: c" has
    // the value "a=b: c".
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) {
      *why = "line " + std::to_string(n) + " has no \"key: \"";
      return false;
    }
    lines->push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 2);
  }
}

// Keeps text and summary as they are, so the caller can still show what was refused, and clears an
// ok that an earlier stage had set.
Checked Fail(Checked c, std::string why) {
  c.ok = false;
  c.why = std::move(why);
  return c;
}

// Decodes and splits; the lines' keys must be `keys` in order (a key ending in '?' may be left
// out).
Checked CheckLines(std::string_view body, const std::vector<std::string>& keys,
                   std::vector<Line>* lines) {
  Checked c;
  std::string why;
  // A decoding fault returns before the summary is made, so such a result has a reason but an
  // empty summary.
  if (!Utf16LeToUtf8(body, &c.text, &why)) return Fail(std::move(c), why);
  std::string_view shown = c.text;
  if (shown.ends_with("\r\n\r\n")) shown.remove_suffix(4);  // every message ends so
  c.summary = OneLine(shown);
  if (!SplitMessage(c.text, lines, &why)) return Fail(std::move(c), why);
  // k walks the expected keys while i walks the lines. With "process?" expected and "filter"
  // found, the inner loop moves k past the optional key and the line then matches "filter".
  std::size_t k = 0;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::string& key = (*lines)[i].key;
    while (k < keys.size() && keys[k].back() == '?' &&
           key != keys[k].substr(0, keys[k].size() - 1)) {
      ++k;  // an optional line that is not there
    }
    // Once the list is used up, `want` stays empty and the line is reported as one too many.
    std::string want = k < keys.size() ? keys[k] : std::string();
    if (!want.empty() && want.back() == '?') want.pop_back();
    if (k >= keys.size() || key != want) {
      return Fail(std::move(c), "line " + std::to_string(i + 1) + " is \"" + key + ": \"" +
                                    (k < keys.size() ? ", expected \"" + want + ": \""
                                                     : ", expected the end"));
    }
    ++k;
  }
  while (k < keys.size() && keys[k].back() == '?') ++k;
  // Optional keys at the end were skipped just above, so keys[k] is a required one that never
  // came.
  if (k < keys.size()) return Fail(std::move(c), "no \"" + keys[k] + ": \" line");
  // SplitMessage guarantees the first line. Both callers list "session" first, so this is the
  // session value; it may be empty, which they check themselves.
  c.channel = (*lines)[0].value;
  c.ok = true;
  return c;
}

}  // namespace

// Magic at bytes 0 to 7, length at 8 to 11, type at 12 to 15. Shifting instead of copying memory
// makes the order independent of the machine: kMagic starts EF B3 BF B1.
void EncodeHeader(const Header& header, unsigned char out[kHeaderBytes]) {
  auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, header.magic, 8);
  put(8, static_cast<std::uint32_t>(header.length), 4);
  put(12, header.type, 4);
}

Header DecodeHeader(const unsigned char in[kHeaderBytes]) {
  auto get = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
    return v;
  };
  Header h;
  h.magic = get(0, 8);
  // Going through the unsigned 32-bit type restores the sign, so FF FF FF FF reads as -1 and the
  // receiver can refuse it.
  h.length = static_cast<std::int32_t>(static_cast<std::uint32_t>(get(8, 4)));
  h.type = static_cast<std::uint32_t>(get(12, 4));
  return h;
}

// The body's size must fit the signed 32-bit length field.
std::string Packet(std::string_view body, std::uint32_t type, std::uint64_t magic) {
  unsigned char header[kHeaderBytes];
  EncodeHeader({magic, static_cast<std::int32_t>(body.size()), type}, header);
  std::string out(reinterpret_cast<const char*>(header), kHeaderBytes);
  out.append(body);
  return out;
}

std::string NotificationBody(std::string_view channel, std::string_view information) {
  std::string body = "session: ";
  body.append(channel).append("\r\n").append(information);
  return body;
}

Checked CheckConnectNotice(std::string_view body) {
  Checked c;
  std::string why;
  if (!Utf16LeToUtf8(body, &c.text, &why)) return Fail(std::move(c), why);
  c.summary = OneLine(c.text);
  if (c.text.empty() || c.text.back() != '\0') return Fail(std::move(c), "no terminating NUL");
  c.text.pop_back();
  if (c.text.empty()) return Fail(std::move(c), "empty channel id");
  if (c.text.find('\0') != std::string::npos) return Fail(std::move(c), "NUL inside the channel id");
  c.channel = c.text;
  c.summary = OneLine(c.text);
  c.ok = true;
  return c;
}

Checked CheckSubscription(std::string_view body) {
  std::vector<Line> lines;
  Checked c = CheckLines(body, {"session", "mode", "enable", "process?", "filter", "subscribe"},
                         &lines);
  if (!c.ok) return c;
  // CheckLines has already matched the keys in order, so each occurs at most once and only
  // "process" can be absent.
  auto value = [&](const std::string& key) {
    for (const Line& l : lines) {
      if (l.key == key) return l.value;
    }
    return std::string();
  };
  if (c.channel.empty()) return Fail(std::move(c), "empty session");
  const std::string mode = value("mode");
  if (mode != "download" && mode != "monitor") return Fail(std::move(c), "mode \"" + mode + "\"");
  const std::string enable = value("enable");
  if (enable != "true" && enable != "false") {
    return Fail(std::move(c), "enable \"" + enable + "\"");
  }
  // Six lines mean the optional "process" line is present; without it there are five.
  if (lines.size() == 6) {
    const std::string process = value("process");
    if (process.rfind("path=", 0) != 0 || process.find("; key=") == std::string::npos) {
      return Fail(std::move(c), "process line is not \"path=...; key=...\"");
    }
  }
  if (value("filter").find('=') == std::string::npos) {
    return Fail(std::move(c), "filter line has no \"name=\"");
  }
  if (value("subscribe").empty()) return Fail(std::move(c), "empty subscribe line");
  return c;
}

Checked CheckSubUrlFilter(std::string_view body) {
  std::vector<Line> lines;
  Checked c = CheckLines(body, {"session", "suburlfilter"}, &lines);
  if (!c.ok) return c;
  if (c.channel.empty()) return Fail(std::move(c), "empty session");
  // Both keys are required, so a successful CheckLines guarantees lines[1].
  if (lines[1].value.find('=') == std::string::npos) {
    return Fail(std::move(c), "suburlfilter line has no \"key=\"");
  }
  return c;
}

Checked CheckNotification(std::string_view body) {
  Checked c;
  // Only the part before the first NUL counts; with no NUL, npos makes substr take the whole body.
  const std::size_t nul = body.find('\0');
  c.text = std::string(body.substr(0, nul));
  c.summary = OneLine(c.text);
  const std::size_t end = c.text.find("\r\n");
  if (end == std::string::npos) return Fail(std::move(c), "no CR LF");
  const std::size_t marker = c.text.substr(0, end).find("session: ");
  if (marker == std::string::npos) return Fail(std::move(c), "no \"session: \" in the first line");
  // 9 is the length of "session: ". For "session: ab" the marker is at 0 and CR LF at 11, which
  // leaves 11 - 0 - 9 = 2 characters, "ab".
  c.channel = c.text.substr(marker + 9, end - marker - 9);
  c.ok = true;
  return c;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = Utf8Length(text, i);
    if (c == '\r' || c == '\n') {
      out += c == '\r' ? "\\r" : "\\n";
    } else if (n == 0 || (c < 0x20 && c != '\t') || c == 0x7F ||
               (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      // A C1 control is two bytes in UTF-8: both are shown.
      const std::size_t shown = n == 0 ? 1 : n;
      for (std::size_t k = 0; k < shown; ++k) AppendHex(&out, static_cast<unsigned char>(text[i + k]));
      i += shown;
      continue;
    } else {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

std::string MissingLines(std::string_view text) {
  // Where the first line starting with `tag` starts, or npos.
  auto line_at = [text](std::string_view tag) {
    for (std::size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
  };
  std::string missing;
  if (line_at("url: ") == std::string_view::npos) missing = "no url: line";
  const std::size_t name = line_at("processname: ");
  const char* name_missing = nullptr;
  if (name == std::string_view::npos) {
    name_missing = "no processname: line";
  } else if (text.find("\r\n", name) == std::string_view::npos) {
    // The module takes the name up to CR LF: without one it reads none.
    name_missing = "no CR LF after its processname: line";
  }
  if (name_missing) missing += (missing.empty() ? "" : " and ") + std::string(name_missing);
  return missing;
}

// Works left to right and consumes both characters of an escape, so two backslashes followed by n
// give a backslash and an n, not a line feed. On failure `out` holds what was converted up to that
// point.
bool Unescape(std::string_view text, std::string* out, std::string* why) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (i + 1 == text.size()) {
      *why = "a backslash at the end";
      return false;
    }
    const char e = text[++i];
    if (e == 'r') {
      out->push_back('\r');
    } else if (e == 'n') {
      out->push_back('\n');
    } else if (e == '\\') {
      out->push_back('\\');
    } else {
      *why = std::string("unknown escape \\") + e;
      return false;
    }
  }
  return true;
}

}  // namespace monitor

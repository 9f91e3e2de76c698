#include "start_log.h"

#include <cstdio>

namespace zivedi::korvel {
namespace {

// Length of the UTF-8 sequence at `s[i]`, 0 when it is not one (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  unsigned min;
  unsigned value;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, value = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b(i + k) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string StartRecord::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return {};
}

bool StartRecord::Has(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.first == name) return true;
  }
  return false;
}

std::string EscapeValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = c >= 0x80 ? Utf8Length(s, i) : 0;
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
    ++i;
  }
  return out;
}

bool UnescapeValue(std::string_view t, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      out->push_back(t[i]);
      continue;
    }
    if (++i == t.size()) return false;
    switch (t[i]) {
      case '\\': out->push_back('\\'); break;
      case 't': out->push_back('\t'); break;
      case 'r': out->push_back('\r'); break;
      case 'n': out->push_back('\n'); break;
      case 'x': {
        if (i + 2 >= t.size()) return false;
        const int hi = HexDigit(t[i + 1]), lo = HexDigit(t[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string FormatStartLine(const StartRecord& record) {
  std::string line;
  for (const auto& [name, value] : record.fields) {
    if (!line.empty()) line += '\t';
    line += name;
    line += '=';
    line += EscapeValue(value);
  }
  return line + '\n';
}

bool ParseStartLine(std::string_view line, StartRecord* record) {
  record->fields.clear();
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty()) {
    const std::size_t tab = line.find('\t');
    const std::string_view field = line.substr(0, tab);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string value;
    if (!UnescapeValue(field.substr(eq + 1), &value)) return false;
    record->Add(std::string(field.substr(0, eq)), std::move(value));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return !record->fields.empty();
}

bool DecodeBase64(std::string_view text, std::string* bytes, std::size_t* bad_at) {
  bytes->clear();
  if (text.size() % 4 != 0) {
    *bad_at = text.size() - text.size() % 4;
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // '=' completes only the last group: "xx==" or "xxx=".
    std::size_t pad = 0;
    if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int d[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      d[k] = Base64Digit(text[i + k]);
      if (d[k] < 0) {
        *bad_at = i + k;
        return false;
      }
    }
    const unsigned v = (unsigned(d[0]) << 18) | (unsigned(d[1]) << 12) | (unsigned(d[2]) << 6) |
                       unsigned(d[3]);
    bytes->push_back(static_cast<char>(v >> 16));
    if (pad < 2) bytes->push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) bytes->push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t a = 0; a < args.size(); ++a) {
    const std::string& arg = args[a];
    if (a == 0) {
      // The program name knows no escapes: it is quoted as it is.
      line += '"' + arg + '"';
      continue;
    }
    line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

void AddNotification(const std::vector<std::string>& args, StartRecord* record) {
  static constexpr std::string_view kSwitch = "-WFPNotify:";
  for (std::size_t a = 1; a < args.size(); ++a) {
    if (args[a].compare(0, kSwitch.size(), kSwitch) != 0) continue;
    std::string bytes;
    std::size_t bad_at = 0;
    if (DecodeBase64(std::string_view(args[a]).substr(kSwitch.size()), &bytes, &bad_at)) {
      record->Add("notify_status", "ok");
      record->Add("notify", bytes);
    } else {
      record->Add("notify_status", "not Base64 at offset " + std::to_string(bad_at));
      record->Add("notify", "");
    }
    return;
  }
  record->Add("notify_status", "absent");
  record->Add("notify", "");
}

}  // namespace zivedi::korvel

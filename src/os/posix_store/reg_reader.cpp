/*
 * Reads the text form of a registry export, in UTF-16LE or UTF-8, and reports keys, values,
 * deletions and problems to a Sink in file order. LineSource cuts the bytes into lines,
 * Reader::Run joins continued ones and hands them to KeyLine or ValueLine, and these call the
 * sink. A damaged line is reported and left out, and reading goes on. Whether values are accepted
 * hangs on in_key_, which the last key line set. The second Parse collects it all in a Document
 * through DocumentSink.
 */
#include "os_posix/reg_reader.h"

#include <algorithm>

#include "os/registry.h"
#include "os_posix/fold_case.h"
#include "os_posix/utf8.h"

namespace os::posix::reg {
namespace {

// The file's lines one at a time. A UTF-8 line is widened into a buffer that the next line
// reuses; `bad` tells that it had bytes that are not UTF-8 (its text then shows U+FFFD for
// them, for the message only).
class LineSource {
 public:
  explicit LineSource(std::string_view bytes) {
    // A UTF-16 file is converted whole here; of a UTF-8 file only a view is kept, so its bytes
    // must outlive this object.
    if (HasUtf16LeMark(bytes)) {
      utf16_ = true;
      all_ = FromUtf16Le(bytes.substr(2));
      return;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    bytes_ = bytes;
  }

  // The next line; false at the end.
  bool Next(std::u16string_view* text, bool* bad) {
    // After a final newline pos_ equals the size, so no empty last line is given. The '\r' of a
    // "\r\n" stays on the line for Trim to drop. The view handed out holds only until the next
    // call, which may overwrite its buffer.
    if (pos_ >= (utf16_ ? all_.size() : bytes_.size())) return false;
    *bad = false;
    if (utf16_) {
      std::size_t end = all_.find(u'\n', pos_);
      if (end == std::u16string::npos) end = all_.size();
      *text = std::u16string_view(all_).substr(pos_, end - pos_);
      pos_ = end + 1;
      return true;
    }
    std::size_t end = bytes_.find('\n', pos_);
    if (end == std::string_view::npos) end = bytes_.size();
    // A line longer than an int can count is not one of ours: it reads as damaged.
    const std::string_view line = bytes_.substr(pos_, std::min<std::size_t>(end - pos_, 0x7FFFFFFF));
    const bool cut = line.size() != end - pos_;
    pos_ = end + 1;
    // A line never widens to more UTF-16 units than it has bytes, so line.size() units are enough;
    // doubling keeps resizes rare when lines grow bit by bit.
    if (buffer_.size() < line.size()) buffer_.resize(std::max(line.size(), 2 * buffer_.size()));
    char16_t* out = buffer_.data();
    const Conversion got = DecodeUtf8(reinterpret_cast<const unsigned char*>(line.data()),
                                      line.size(), out, line.size(), true);
    if (got.invalid) {
      *bad = true;
      replaced_ = FromUtf8(line);
      *text = replaced_;
      return true;
    }
    const std::size_t n = got.count;
    *bad = cut;
    if (cut) {
      replaced_.assign(out, n);
      *text = replaced_;
      return true;
    }
    *text = std::u16string_view(out, n);
    return true;
  }

 private:
  bool utf16_ = false;
  std::u16string all_;     // a UTF-16 file, whole
  std::string_view bytes_;  // a UTF-8 file
  std::size_t pos_ = 0;
  std::u16string buffer_;
  std::u16string replaced_;
};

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

// For messages only: at most 40 characters are kept, and what is not printable ASCII becomes '?'.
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
  std::size_t run = *pos + 1;  // the text not yet copied starts here
  for (std::size_t i = run; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'"') {
      out->append(s.substr(run, i - run));
      *pos = i + 1;
      return true;
    }
    if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
      out->append(s.substr(run, i - run));
      // In "a\"b" the first run is a, and the next starts at the escaped quote; ++i steps over
      // that quote so that it does not end the string.
      run = ++i;  // the escaped character starts the next run
    }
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
    // Running out is fine at the start and after a comma: no text gives no bytes and "01,0a,"
    // gives two, while "01,,02" fails at its second comma.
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

// `text` and a NUL as UTF-16LE bytes.
void StringBytes(std::u16string_view text, std::vector<std::uint8_t>* out) {
  // "A" becomes 41 00 00 00; the shifts below give this order whatever the byte order of the
  // machine.
  out->resize(2 * text.size() + 2);
  std::uint8_t* d = out->data();
  for (char16_t c : text) {
    *d++ = static_cast<std::uint8_t>(c);
    *d++ = static_cast<std::uint8_t>(c >> 8);
  }
  d[0] = d[1] = 0;
}

// Reads the text line by line and tells the sink; its buffers serve every line, so that a
// line costs no allocation of its own.
class Reader {
 public:
  explicit Reader(Sink* sink) : sink_(sink) {}

  void Problem(std::size_t line, std::string what) { sink_->OnProblem(line, std::move(what)); }

  void KeyLine(std::u16string_view s, std::size_t line) {
    // Cleared first, so that after a key line that fails, the values below it are reported and not
    // given to the key before.
    in_key_ = false;
    // The last ] closes the line, because a key name may hold one itself: [HKLM\a]b] names the key
    // a]b.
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
    bool remove = false;
    if (!name.empty() && name.front() == u'-') {
      remove = true;
      name.remove_prefix(1);
    }
    if (!SplitKeyPath(name, &parts_) || parts_.empty()) {
      Problem(line, "a key name with an empty or over-long part; the key and its values are left out");
      return;
    }
    Root root;
    if (!ParseRoot(parts_.front(), &root)) {
      Problem(line, "unknown root \"" + Narrow(parts_.front()) +
                        "\"; the key and its values are left out");
      return;
    }
    parts_.erase(parts_.begin());
    if (parts_.size() > kMaxKeyDepth) {
      Problem(line, "a key more than 512 levels deep; the key and its values are left out");
      return;
    }
    // A deleted key takes no values, so value lines right after [-KEY] are reported as problems.
    in_key_ = !remove;
    sink_->OnKey(root, parts_, remove, line);
  }

  // Needs a line that begins with a quote or @, which Run checks with IsValueStart; an empty one
  // would break s.front().
  void ValueLine(std::u16string_view s, std::size_t line) {
    if (!in_key_) {
      Problem(line, "a value outside a readable key; left out");
      return;
    }
    std::size_t pos = 0;
    name_.clear();
    // @ stands for the key's default value, which is passed on with an empty name.
    if (s.front() == u'@') {
      pos = 1;
    } else if (!ReadQuoted(s, &pos, &name_)) {
      Problem(line, "a value name without its closing quote; left out");
      return;
    }
    if (name_.size() > kMaxValueNameLength) {
      Problem(line, "a value name longer than 16383 characters; left out");
      return;
    }
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    if (pos == s.size() || s[pos] != u'=') {
      Problem(line, "a value without '='; left out");
      return;
    }
    std::string why;
    const std::u16string_view data = Trim(s.substr(pos + 1));
    // A bare - deletes the value; the string "-" still has its quotes here and goes on to
    // ReadData.
    if (data == u"-") {
      sink_->OnDeleteValue(name_, line);
      return;
    }
    std::uint32_t type = 0;
    if (!ReadData(data, &type, &why)) {
      Problem(line, "value \"" + Narrow(name_) + "\": " + why + "; left out");
      return;
    }
    // name_ and data_ are used again for the next value, so a sink must copy what it wants to
    // keep.
    sink_->OnValue(name_, type, data_, line);
  }

  // Whether the file's first line was the header.
  bool Run(std::string_view bytes);

 private:
  // The data after '=' of a value line, but for "-", into data_.
  bool ReadData(std::u16string_view s, std::uint32_t* type, std::string* why) {
    if (!s.empty() && s.front() == u'"') {
      std::size_t pos = 0;
      if (!ReadQuoted(s, &pos, &text_)) {
        *why = "the string has no closing quote";
        return false;
      }
      if (!Trim(s.substr(pos)).empty()) {
        *why = "text after the string's closing quote";
        return false;
      }
      *type = kRegSz;
      StringBytes(text_, &data_);
      return true;
    }
    if (StartsWithNoCase(s, u"dword:")) {
      std::u16string_view digits = Trim(s.substr(6));
      std::uint32_t v = 0;
      // More than 8 digits would push the first ones out of the 32 bits of v.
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
      *type = kRegDword;
      // Lowest byte first: dword:1f gives 1f 00 00 00.
      data_ = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      return true;
    }
    if (StartsWithNoCase(s, u"hex")) {
      std::size_t i = 3;
      std::uint32_t t = kRegBinary;
      if (i < s.size() && s[i] == u'(') {
        const std::size_t close = s.find(u')', i);
        // For hex(2), i is 3 and close is 5, so there is 5 - 3 - 1 = 1 digit; empty brackets and
        // types beyond 32 bits are refused.
        if (close == std::u16string_view::npos || close == i + 1 || close - i - 1 > 8) {
          *why = "a hex(TYPE) needs 1 to 8 hex digits of type";
          return false;
        }
        t = 0;
        for (std::size_t k = i + 1; k < close; ++k) {
          const int d = HexDigit(s[k]);
          if (d < 0) {
            *why = "a hex(TYPE) needs 1 to 8 hex digits of type";
            return false;
          }
          t = t << 4 | static_cast<std::uint32_t>(d);
        }
        i = close + 1;
      }
      if (i >= s.size() || s[i] != u':') {
        *why = "a colon expected after hex";
        return false;
      }
      *type = t;
      // The bytes are not matched against the type: hex(4):01 gives a single byte under type 4.
      return ReadHexBytes(s.substr(i + 1), &data_, why);
    }
    *why = "unknown data \"" + Narrow(s) + "\"";
    return false;
  }

  Sink* sink_;
  bool in_key_ = false;  // a key header was read and is usable
  std::vector<std::u16string> parts_;
  std::u16string name_, text_, logical_;
  std::vector<std::uint8_t> data_;
};

bool IsValueStart(std::u16string_view s) { return !s.empty() && (s.front() == u'"' || s.front() == u'@'); }

bool Reader::Run(std::string_view bytes) {
  LineSource lines(bytes);
  std::size_t next = 0;  // lines read
  bool first = true, has_header = false;
  in_key_ = false;
  std::u16string_view t;
  bool bad = false;
  while (lines.Next(&t, &bad)) {
    // Lines count from 1, and a problem in a joined value names the line where the value began.
    const std::size_t start_line = ++next;
    t = Trim(t);
    std::u16string_view s = t;
    bool cut_off = false;
    // One logical line: a value line ending in '\' goes on in the next line.
    if (IsValueStart(t) && t.back() == u'\\') {
      // Copied, because t may point into the buffer that the next lines.Next overwrites.
      logical_.assign(t.substr(0, t.size() - 1));
      while (true) {
        bool more_bad = false;
        if (!lines.Next(&t, &more_bad)) {
          cut_off = true;
          break;
        }
        ++next;
        // One damaged line spoils the whole joined value.
        bad = bad || more_bad;
        logical_.append(Trim(t));
        if (logical_.back() != u'\\') break;
        logical_.pop_back();
      }
      s = logical_;
    }
    if (bad) {
      // Read with replacement characters, the line would be rewritten without its bytes.
      first = false;
      if (!s.empty() && s.front() == u'[') {
        // Otherwise the values below would go to the key before. A damaged value line leaves the
        // current key open.
        in_key_ = false;
        Problem(start_line, "a key line with bytes that are not UTF-8; the key and its values are left out");
      } else {
        Problem(start_line, "bytes that are not UTF-8: \"" + Narrow(s) + "\"; left out");
      }
      continue;
    }
    if (cut_off) {
      first = false;
      Problem(start_line, "a value that goes on past the end of the file; left out");
      continue;
    }
    if (first) {
      first = false;
      // Only the first line can set has_header; a header further down is passed over.
      if (s == kHeader) {
        has_header = true;
        continue;
      }
      Problem(start_line, "the first line is not \"Windows Registry Editor Version 5.00\"");
      // A missing header does not stop the reading: a first line such as [HKLM\A] is reported and
      // still used as a key, while other text there is dropped after that one report.
      if (s.empty() || s.front() != u'[') continue;
    }
    // A header again (two exports joined) says nothing new.
    if (s.empty() || s.front() == u';' || s == kHeader) continue;
    if (s.front() == u'[') {
      KeyLine(s, start_line);
    } else if (IsValueStart(s)) {
      ValueLine(s, start_line);
    } else {
      Problem(start_line, "neither a key nor a value: \"" + Narrow(s) + "\"; left out");
    }
  }
  if (first) Problem(0, "the file is empty");
  return has_header;
}

// Stores what the Reader tells in a Document. Entries refer to keys by index, which stays right
// when the vector of keys grows and moves.
class DocumentSink : public Sink {
 public:
  explicit DocumentSink(Document* doc) : doc_(doc) {}
  void OnKey(Root root, const std::vector<std::u16string>& path, bool remove,
             std::size_t line) override {
    doc_->keys.push_back({root, path});
    // A deleted key is stored too but leaves key_ alone; the Reader sends no values until the next
    // usable [KEY].
    if (!remove) key_ = doc_->keys.size() - 1;
    Entry e;
    e.op = remove ? Entry::Op::kDeleteKey : Entry::Op::kKey;
    e.key = doc_->keys.size() - 1;
    e.line = line;
    doc_->entries.push_back(std::move(e));
  }
  void OnValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
               std::size_t line) override {
    Entry& e = Add(Entry::Op::kValue, name, line);
    e.value.type = type;
    e.value.data.assign(data.begin(), data.end());
  }
  void OnDeleteValue(std::u16string_view name, std::size_t line) override {
    Add(Entry::Op::kDeleteValue, name, line);
  }
  void OnProblem(std::size_t line, std::string what) override {
    doc_->problems.push_back({line, std::move(what)});
  }

 private:
  // The reference is good only until another entry is added, so OnValue fills in its data at once.
  Entry& Add(Entry::Op op, std::u16string_view name, std::size_t line) {
    Entry e;
    e.op = op;
    e.key = key_;
    e.value.name = name;
    e.line = line;
    doc_->entries.push_back(std::move(e));
    return doc_->entries.back();
  }

  Document* doc_;
  std::size_t key_ = 0;  // the last [KEY]
};

}  // namespace

// The result tells only whether the first line was the header; damage in the text reaches the sink
// through OnProblem.
bool Parse(std::string_view bytes, Sink* sink) { return Reader(sink).Run(bytes); }

// The sink writes straight into doc, so a damaged file still gives its readable entries, next to
// the list of problems.
Document Parse(std::string_view bytes) {
  Document doc;
  DocumentSink sink(&doc);
  doc.has_header = Parse(bytes, &sink);
  return doc;
}

}  // namespace os::posix::reg

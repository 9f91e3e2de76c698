#include "peerid/bencoding.h"

#include <algorithm>
#include <stdexcept>

namespace bencoding {

void var::clear() {
  kind_ = none;
  integer_ = 0;
  string_ = std::string();
  list_ = list_t();
  dict_ = dict_t();
}

void var::become(kind_t kind) {
  if (kind_ == kind) return;
  clear();
  kind_ = kind;
}

var& var::operator=(const std::string& text) {
  become(string);
  string_ = text;
  return *this;
}

void var::set_integer(std::int64_t value) {
  become(integer);
  integer_ = value;
}

std::string& var::as_string() {
  become(string);
  return string_;
}

var::list_t& var::as_list() {
  become(list);
  return list_;
}

var::dict_t& var::as_dict() {
  become(dictionary);
  return dict_;
}

var& var::operator[](const char* key) { return as_dict()[key]; }

void var::push_back(const var& value) { as_list().push_back(value); }

bool var::operator==(const var& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case integer: return integer_ == other.integer_;
    case string: return string_ == other.string_;
    case list: return list_ == other.list_;
    case dictionary: return dict_ == other.dict_;
    default: return true;
  }
}

std::ostream& operator<<(std::ostream& out, const var& value) {
  switch (value.kind_) {
    case var::integer:
      out << 'i' << value.integer_ << 'e';
      break;
    case var::string: {
      const std::string& s = value.string_;
      out << s.size() << ':';
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
      break;
    }
    case var::list:
      out << 'l';
      for (const var& v : value.list_) out << v;
      out << 'e';
      break;
    case var::dictionary:
      out << 'd';
      for (const auto& [key, v] : value.dict_) {
        out << key.size() << ':';
        out.write(key.data(), static_cast<std::streamsize>(key.size()));
        out << v;
      }
      out << 'e';
      break;
    default:
      break;
  }
  return out;
}

namespace {

// Exactly `length` bytes, taken in steps so that the room grows only with what arrived.
bool ReadBytes(std::istream& in, std::int32_t length, std::string* out) {
  constexpr std::size_t kStep = std::size_t{64} * 1024;
  out->clear();
  auto left = static_cast<std::size_t>(length);
  while (left > 0) {
    const std::size_t want = std::min(left, kStep);
    const std::size_t at = out->size();
    out->resize(at + want);
    in.read(out->data() + at, static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got != want) {
      out->clear();
      return false;
    }
    left -= got;
  }
  return true;
}

// The ':' after a length (white space skipped before it).
bool ReadColon(std::istream& in) {
  char c = 0;
  if (!(in >> c)) return false;
  if (c != ':') {
    in.setstate(std::ios::failbit);
    return false;
  }
  return true;
}

void Read(std::istream& in, var& v, int depth) {
  v.clear();
  if (!in.good()) return;
  char c = 0;
  if (!(in >> c)) return;
  if (c >= '0' && c <= '9') {
    in.putback(c);
    std::int32_t length = 0;
    if (!(in >> length) || !ReadColon(in)) return;
    std::string bytes;
    if (ReadBytes(in, length, &bytes)) v.as_string() = std::move(bytes);
    return;
  }
  if (c == 'i') {
    v.set_integer(0);
    std::int64_t number = 0;
    if (!(in >> number)) return;
    if (!(in >> c)) return;
    if (c != 'e') {
      in.setstate(std::ios::failbit);
      return;
    }
    v.set_integer(number);
    return;
  }
  if ((c == 'l' || c == 'd') && depth >= kMaxDepth) {
    in.setstate(std::ios::failbit);
    return;
  }
  if (c == 'l') {
    var::list_t& items = v.as_list();
    while (in >> c && c != 'e') {
      in.putback(c);
      var item;
      Read(in, item, depth + 1);
      if (!in) return;
      items.push_back(std::move(item));
    }
    return;
  }
  if (c == 'd') {
    var::dict_t& members = v.as_dict();
    while (in >> c && c != 'e') {
      in.putback(c);
      std::int32_t length = 0;
      // A missing ':' is a format error like any other; only a length that came whole is
      // judged.
      if (!(in >> length) || !ReadColon(in)) return;
      if (length < 0) throw std::length_error("bencoded key length is negative");
      std::string key;
      if (!ReadBytes(in, length, &key)) return;
      var item;
      Read(in, item, depth + 1);
      if (!in) return;
      members.emplace(std::move(key), std::move(item));
    }
    return;
  }
  in.setstate(std::ios::failbit);
}

}  // namespace

std::istream& operator>>(std::istream& in, var& value) {
  Read(in, value, 0);
  return in;
}

}  // namespace bencoding

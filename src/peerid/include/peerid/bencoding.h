#pragma once
// A small dynamically typed value with the bencoding text form: the writer is canonical, the
// reader lenient (white space between tokens, leading zeros and a '+' in numbers, keys in any
// order, the first of duplicate keys wins).
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bencoding {

class var {
 public:
  enum kind_t : std::int32_t { none = 0, integer = 1, string = 2, list = 3, dictionary = 4 };
  using list_t = std::vector<var>;
  // std::string compares its bytes as unsigned, a prefix before its extensions.
  using dict_t = std::map<std::string, var>;

  var() = default;
  var(const var& other) = default;
  var& operator=(const var& other) = default;
  var(var&& other) noexcept = default;
  var& operator=(var&& other) noexcept = default;
  virtual ~var() = default;

  void clear();
  var& operator=(const std::string& text);
  void set_integer(std::int64_t value);

  kind_t kind() const { return kind_; }
  // The integer; 0 for any other kind.
  std::int64_t get_integer() const { return kind_ == integer ? integer_ : 0; }

  // The content of that kind; a value of another kind is cleared and given an empty one.
  std::string& as_string();
  list_t& as_list();
  dict_t& as_dict();

  // Makes the value a dictionary (clearing another kind) and returns the member, inserting a
  // `none` member first when the key is absent.
  var& operator[](const char* key);

  void push_back(const var& value);

  bool operator==(const var& other) const;

 private:
  friend std::ostream& operator<<(std::ostream& out, const var& value);
  void become(kind_t kind);

  kind_t kind_ = none;
  std::int64_t integer_ = 0;
  std::string string_;
  list_t list_;
  dict_t dict_;
};

// Deeper lists and dictionaries than this are not read (the stream fails), so that no text
// can exhaust the stack.
inline constexpr int kMaxDepth = 200;

// The bencoded text; `none` writes nothing.
std::ostream& operator<<(std::ostream& out, const var& value);

// Parses one value; success or failure is the stream's state. The value holds what was read
// before a failure. A negative dictionary key length throws std::length_error. Strings are
// read in bounded steps, so a length larger than the input costs no more than the input.
std::istream& operator>>(std::istream& in, var& value);

}  // namespace bencoding

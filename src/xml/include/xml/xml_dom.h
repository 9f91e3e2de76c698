#pragma once
// A small document model over expat: reference-counted elements with their names, texts,
// attributes and children, read from one file by a DOM parser. Texts are UTF-16.
//
// Every node starts with a count of 1 and is destroyed by the release that brings it to 0.
// node_ref<T> holds one count; operations that hand out a node hand out a node_ref. A tree, or
// any subtree of it, lives as long as somebody holds its top element, also after its parser is
// gone; the document goes with the last element that refers to it.
//
// Nothing here recurses over the tree, so depth is bounded only by memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XML_ParserStruct;

namespace vex::xml {

// Memory for the nodes of one load: taken in slabs, given back when the last node made in it
// is gone. Saves a heap allocation per element and per run of text.
class node_arena;
namespace detail {
void* arena_allocate(node_arena* arena, std::size_t size, bool counted);
void arena_release(node_arena* arena, std::int32_t counts = 1) noexcept;
}  // namespace detail

template <class CharT>
class basic_xml_element;
template <class CharT>
class basic_xml_dom_parser;

class xml_node {
 public:
  static constexpr std::int32_t kElement = 1;
  static constexpr std::int32_t kAttrList = 2;
  static constexpr std::int32_t kCData = 3;

  xml_node(const xml_node&) = delete;
  xml_node& operator=(const xml_node&) = delete;

  void add_ref() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    // The only count cannot grow under us: nobody else holds the node.
    if (refs_.load(std::memory_order_acquire) == 1 ||
        refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy();
    }
  }
  std::int32_t ref_count() const noexcept { return refs_.load(std::memory_order_acquire); }
  std::int32_t node_type() const noexcept { return type_; }

  // An estimate of the bytes of text the node holds.
  virtual std::size_t byte_size() const = 0;

 protected:
  explicit xml_node(std::int32_t type) noexcept : type_(type) {}
  virtual ~xml_node() = default;

  // A new T with a count of 1, in `arena` or, without one, on the heap. A node that only an
  // element of the same arena (or its parser) can ever hold need not count on the arena: it
  // is gone before its holder is.
  template <class T, class... Args>
  static T* place(node_arena* arena, bool counted, Args&&... args) {
    if (!arena) return new T(std::forward<Args>(args)...);
    void* mem = detail::arena_allocate(arena, sizeof(T), counted);
    T* node;
    try {
      node = ::new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
      if (counted) detail::arena_release(arena);
      throw;
    }
    static_cast<xml_node*>(node)->arena_ =
        reinterpret_cast<std::uintptr_t>(arena) | (counted ? 0 : kUncounted);
    return node;
  }

 private:
  template <class>
  friend class basic_xml_element;
  template <class>
  friend class basic_xml_dom_parser;
  static constexpr std::uintptr_t kUncounted = 1;

  // Several counts at once, for a parser that shares a document with every element it makes
  // and an element that takes its descendants apart.
  void add_refs(std::int32_t n) const noexcept { refs_.fetch_add(n, std::memory_order_relaxed); }
  void release_refs(std::int32_t n) const noexcept {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) destroy();
  }
  void destroy() const noexcept;
  // destroy(), except that the arena's count is left to the caller: the arena owed it, if any.
  node_arena* destroy_owing_arena() const noexcept;

  std::int32_t type_;
  mutable std::atomic<std::int32_t> refs_{1};
  std::uintptr_t arena_ = 0;  // the node_arena, tagged with kUncounted
};

// One counted reference. adopt() takes over a count the caller already owns (a new node's 1).
template <class T>
class node_ref {
 public:
  node_ref() noexcept = default;
  node_ref(std::nullptr_t) noexcept {}
  explicit node_ref(T* p) noexcept : p_(p) {
    if (p_) p_->add_ref();
  }
  static node_ref adopt(T* p) noexcept {
    node_ref r;
    r.p_ = p;
    return r;
  }
  node_ref(const node_ref& o) noexcept : node_ref(o.p_) {}
  node_ref(node_ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  node_ref& operator=(node_ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~node_ref() { reset(); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* detach() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

class xml_document final : public xml_node {
 public:
  static node_ref<xml_document> make(std::u16string path);
  const std::u16string& path() const { return path_; }
  const std::u16string& encoding() const { return encoding_; }
  std::size_t byte_size() const override { return 0; }

 private:
  explicit xml_document(std::u16string path)
      : xml_node(0), path_(std::move(path)), encoding_(u"utf-8") {}
  ~xml_document() override = default;

  std::u16string path_;
  std::u16string encoding_;
};

template <class CharT>
class basic_xml_cdata final : public xml_node {
 public:
  using string_type = std::basic_string<CharT>;
  static node_ref<basic_xml_cdata> make(node_arena* arena = nullptr) {
    return node_ref<basic_xml_cdata>::adopt(place<basic_xml_cdata>(arena, false));
  }

  const string_type& text() const { return text_; }
  string_type& text() { return text_; }
  std::size_t byte_size() const override { return 4 + 2 * text_.size(); }
  // Character data has no narrow form.
  virtual void narrow_text(std::string& out) const { out.clear(); }

 private:
  friend class xml_node;
  basic_xml_cdata() : xml_node(kCData) {}
  ~basic_xml_cdata() override = default;

  string_type text_;
};

template <class CharT>
class basic_xml_attr_list final : public xml_node {
 public:
  using string_type = std::basic_string<CharT>;
  using map_type = std::map<string_type, string_type, std::less<>>;
  static node_ref<basic_xml_attr_list> make() {
    return node_ref<basic_xml_attr_list>::adopt(new basic_xml_attr_list);
  }

  const map_type& entries() const { return entries_; }
  const string_type* find(std::basic_string_view<CharT> name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // A second value for a name replaces the first.
  void set(string_type name, string_type value) {
    entries_.insert_or_assign(std::move(name), std::move(value));
  }
  std::size_t byte_size() const override {
    std::size_t n = 4;
    for (const auto& [k, v] : entries_) n += 72 + 2 * k.size() + 2 * v.size();
    return n;
  }

 private:
  basic_xml_attr_list() : xml_node(kAttrList) {}
  ~basic_xml_attr_list() override = default;

  map_type entries_;
};

template <class CharT>
class basic_xml_element final : public xml_node {
 public:
  using string_type = std::basic_string<CharT>;
  using view_type = std::basic_string_view<CharT>;
  using cdata_type = basic_xml_cdata<CharT>;
  using attr_list_type = basic_xml_attr_list<CharT>;

  static node_ref<basic_xml_element> make(string_type name, node_arena* arena = nullptr) {
    return node_ref<basic_xml_element>::adopt(
        place<basic_xml_element>(arena, true, std::move(name)));
  }

  const string_type& name() const { return name_; }

  // The runs of character data directly inside the element, joined in document order; the
  // texts of child elements are not part of it.
  const string_type& text() const {
    cached_size_ = text_.size();
    return text_;
  }

  // How many runs of character data were attached (each run between two tags is one).
  std::uint32_t cdata_count() const { return runs_; }

  // text(), moved out: the element is left without character data. For a reader that owns
  // the tree and takes each text once.
  string_type take_text();

  std::uint32_t child_count() const { return static_cast<std::uint32_t>(children_.size()); }
  // None when the index is not below child_count().
  node_ref<basic_xml_element> child(std::uint32_t index) const {
    return index < children_.size() ? children_[index] : node_ref<basic_xml_element>();
  }
  // The element's own children, for walking without counting each one.
  const std::vector<node_ref<basic_xml_element>>& children() const { return children_; }

  // The value, or none when there is no attribute of that name.
  const string_type* get_attribute(view_type name) const {
    return attrs_ ? attrs_->find(name) : nullptr;
  }
  void set_attribute(string_type name, string_type value);

  const node_ref<xml_document>& document() const { return document_; }
  // Gives this element and every descendant `doc` in place of the document they had.
  void set_document(const node_ref<xml_document>& doc);

  std::size_t byte_size() const override;

  void append_child(node_ref<basic_xml_element> child) { children_.push_back(std::move(child)); }
  // The piece's text, as it is now, becomes the next run.
  void append_cdata(const node_ref<cdata_type>& piece) {
    mark_run();
    if (piece) text_ += piece->text();
  }

 private:
  friend class xml_node;
  friend class basic_xml_dom_parser<CharT>;
  explicit basic_xml_element(string_type name) : xml_node(kElement), name_(std::move(name)) {}
  ~basic_xml_element() override;

  void mark_run() { ++runs_; }

  std::uint32_t runs_ = 0;
  // What text() gave last: byte_size counts it as the text cache.
  mutable std::size_t cached_size_ = 0;
  string_type name_;
  // The runs are joined as they are attached: nothing reads a run on its own, and a node per
  // run would cost a node per line of indentation.
  string_type text_;
  node_ref<attr_list_type> attrs_;
  std::vector<node_ref<basic_xml_element>> children_;
  node_ref<xml_document> document_;
};

// Holds the expat handle and routes expat's callbacks to Derived's on_* members.
template <class Derived>
class expat_parser {
 public:
  expat_parser(const expat_parser&) = delete;
  expat_parser& operator=(const expat_parser&) = delete;

 protected:
  expat_parser() = default;
  ~expat_parser() { free_parser(); }

  // Frees the current parser, then makes one with the handlers and Derived as user data.
  bool make_parser();
  void free_parser();
  // One block, read straight into expat's buffer(len), then parsed; `final` is never set by
  // the DOM parser.
  void* buffer(int len);
  bool parse_buffer(int len, bool final);
  // Parses what expat still holds back: it waits with a token longer than what it was given
  // last until about twice as much input is there, and at the end of a file no more comes.
  // Not final, so a token that is really cut off stays unparsed.
  bool parse_held_back();

  XML_ParserStruct* handle_ = nullptr;
};

template <class CharT>
class basic_xml_dom_parser : public expat_parser<basic_xml_dom_parser<CharT>> {
 public:
  using element_type = basic_xml_element<CharT>;
  using cdata_type = basic_xml_cdata<CharT>;
  using string_type = std::basic_string<CharT>;

  // Bytes handed to expat per read.
  static constexpr std::uint32_t kBlockSize = 16384;

  basic_xml_dom_parser();
  virtual ~basic_xml_dom_parser();

  // Makes a fresh expat parser; false when expat cannot make one.
  bool create();

  // Reads the file in blocks and builds the tree. Expat is never told that the input ended:
  // an empty file loads with no root, and a file cut off inside the root loads with the
  // elements that were complete. False when the file cannot be opened or read, or expat
  // rejects a block (syntax, an unknown encoding, an entity expansion beyond expat's limits).
  bool load_from_file(std::u16string_view path);

  node_ref<element_type> root() const { return root_; }

  // expat's callbacks.
  void on_start_element(const char* name, const char** attrs);
  void on_end_element(const char* name);
  void on_character_data(const char* s, int len);

 private:
  // Widens what the element open at depth d got since it started into its text.
  void widen_text(std::size_t d);

  std::vector<node_ref<element_type>> stack_;
  node_ref<element_type> root_;
  bool pending_ = false;        // a run of text read since the last tag, not yet attached
  std::size_t pending_from_ = 0;  // where it starts in bytes_
  // The UTF-8 of the runs attached to the open elements, innermost last; each element's
  // part starts at text_from_[its depth] and is widened in one go when the element ends.
  std::string bytes_;
  std::vector<std::size_t> text_from_;
  node_ref<xml_document> document_;  // while loading
  std::int32_t depth_ = -1;
  std::int32_t document_shares_ = 0;  // counts the elements took on document_, not yet added
  node_arena* arena_ = nullptr;  // where this load's nodes go; one count held

  friend class expat_parser<basic_xml_dom_parser<CharT>>;
};

using xml_element = basic_xml_element<char16_t>;
using xml_cdata = basic_xml_cdata<char16_t>;
using xml_attr_list = basic_xml_attr_list<char16_t>;
using xml_dom_parser = basic_xml_dom_parser<char16_t>;

extern template class basic_xml_element<char16_t>;
extern template class expat_parser<basic_xml_dom_parser<char16_t>>;
extern template class basic_xml_dom_parser<char16_t>;

}  // namespace vex::xml

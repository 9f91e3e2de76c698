#include "xml/xml_dom.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIVEDI_XML_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZIVEDI_XML_ASAN 1
#endif
#if ZIVEDI_XML_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "os/codepage.h"
#include "os/file.h"
#include "support/text.h"

namespace vex::xml {
namespace {

// What Utf8ToWstring yields for the bytes, appended to `out` in place: expat hands over every
// run of text in pieces, and a temporary per piece would double the cost of the text.
void append_utf8(std::u16string& out, const char* bytes, std::size_t count) {
  if (!bytes || count == 0 || count > static_cast<std::size_t>(INT_MAX)) return;
  const std::size_t old = out.size();
  // Every byte yields at most one UTF-16 unit.
  out.resize(old + count);
  char16_t* dst = out.data() + old;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes);
  // Most runs are ASCII, which is its own UTF-16: widen in one pass (simple enough for the
  // compiler to vectorise) and call the system conversion only when a byte was not ASCII.
  unsigned char seen = 0;
  for (std::size_t i = 0; i < count; ++i) {
    seen |= src[i];
    dst[i] = src[i];
  }
  if (seen < 0x80) return;
  const int n = static_cast<int>(count);
  const int got = os::MultiByteToWideChar(os::kCodePageUtf8, 0, bytes, n, dst, n);
  out.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
}

std::u16string from_utf8(const char* bytes) {
  std::u16string out;
  if (bytes) append_utf8(out, bytes, std::char_traits<char>::length(bytes));
  return out;
}

// The second byte goes with the first whatever it is: every byte from 0x80 up leads a pair.
int XMLCALL gb2312_convert(void*, const char* s) {
  std::u16string out;
  zivedi::Gb2312ToWstring(s, 2, out);
  // 0 is no XML character: expat takes the pair as malformed.
  return out.empty() ? 0 : out[0];
}

int XMLCALL unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
  // Byte for byte: "GB2312" is refused like any other name expat does not know.
  if (!name || std::char_traits<char>::compare(name, "gb2312", 7) != 0) return XML_STATUS_ERROR;
  for (int i = 0; i < 128; ++i) info->map[i] = i;
  for (int i = 128; i < 256; ++i) info->map[i] = -2;
  info->convert = &gb2312_convert;
  info->release = nullptr;
  return XML_STATUS_OK;
}

template <class Derived>
void XMLCALL start_thunk(void* self, const XML_Char* name, const XML_Char** attrs) {
  static_cast<Derived*>(self)->on_start_element(name, attrs);
}
template <class Derived>
void XMLCALL end_thunk(void* self, const XML_Char* name) {
  static_cast<Derived*>(self)->on_end_element(name);
}
template <class Derived>
void XMLCALL text_thunk(void* self, const XML_Char* s, int len) {
  static_cast<Derived*>(self)->on_character_data(s, len);
}

}  // namespace

// ---- node memory

class node_arena {
 public:
  // Only the parser that made the arena allocates in it, on its own thread.
  void* allocate(std::size_t size, bool counted) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size > left_) {
      const std::size_t slab = std::max(size, next_slab_);
      next_slab_ = std::min<std::size_t>(next_slab_ * 2, kMaxSlab);
      slabs_.emplace_back(new unsigned char[slab]);  // not zeroed: nodes are built in it
      cur_ = slabs_.back().get();
      left_ = slab;
    }
    // Counts are taken ahead in batches: one atomic add per batch, not one per node.
    if (counted) {
      if (reserved_ == 0) {
        refs_.fetch_add(kBatch, std::memory_order_relaxed);
        reserved_ = kBatch;
      }
      --reserved_;
    }
    void* p = cur_;
    cur_ += size;
    left_ -= size;
    return p;
  }
  // Nodes made here are gone.
  void release(std::int32_t counts) noexcept {
    if (refs_.fetch_sub(counts, std::memory_order_acq_rel) == counts) delete this;
  }
  // The parser lets go: its own count and what it took ahead.
  void release_owner() noexcept {
    const std::int32_t mine = reserved_ + 1;
    reserved_ = 0;
    if (refs_.fetch_sub(mine, std::memory_order_acq_rel) == mine) delete this;
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::int32_t kBatch = 1024;
  // Kept below 64 KB: glibc sweeps all its free lists whenever a chunk that large is freed,
  // once per slab when a tree goes away.
  static constexpr std::size_t kMaxSlab = std::size_t{32} * 1024;
  std::atomic<std::int32_t> refs_{1};  // nodes alive, the parser, and the batch not yet used
  std::int32_t reserved_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> slabs_;
  unsigned char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_slab_ = std::size_t{16} * 1024;
};

void* detail::arena_allocate(node_arena* arena, std::size_t size, bool counted) {
  return arena->allocate(size, counted);
}
void detail::arena_release(node_arena* arena, std::int32_t counts) noexcept {
  arena->release(counts);
}

void xml_node::destroy() const noexcept {
  if (node_arena* arena = destroy_owing_arena()) arena->release(1);
}

node_arena* xml_node::destroy_owing_arena() const noexcept {
  auto* self = const_cast<xml_node*>(this);
  const std::uintptr_t tagged = arena_;
  if (!tagged) {
    delete self;
    return nullptr;
  }
  // The memory stays with the arena until its last node is gone.
  self->~xml_node();
#if ZIVEDI_XML_ASAN
  // A dead node's header is off limits, so that a late use is reported as on the heap.
  __asan_poison_memory_region(self, sizeof(xml_node));
#endif
  return tagged & kUncounted ? nullptr : reinterpret_cast<node_arena*>(tagged & ~kUncounted);
}

node_ref<xml_document> xml_document::make(std::u16string path) {
  return node_ref<xml_document>::adopt(new xml_document(std::move(path)));
}

// ---- element

template <class CharT>
basic_xml_element<CharT>::~basic_xml_element() {
  // Descendants nobody else holds are taken apart here, one level at a time, so that a deep
  // tree does not nest one destructor call per level; only those with children of their own
  // wait in `work`. The counts they hold on our document and on their arena go back in one
  // step each.
  const xml_document* doc = document_.get();
  std::int32_t doc_shares = 0;
  node_arena* arena = nullptr;
  std::int32_t arena_counts = 0;
  std::vector<node_ref<basic_xml_element>> work;
  auto finish = [&](basic_xml_element* e) {
    if (doc && e->document_.get() == doc) {
      e->document_.detach();
      ++doc_shares;
    }
    node_arena* owed = e->destroy_owing_arena();
    if (!owed) return;
    if (owed != arena) {
      if (arena) detail::arena_release(arena, arena_counts);
      arena = owed;
      arena_counts = 0;
    }
    ++arena_counts;
  };
  auto take_children = [&](std::vector<node_ref<basic_xml_element>>& children) {
    for (auto& c : children) {
      if (!c) continue;
      if (c->ref_count() != 1) {
        c.reset();  // its other holder takes it apart
      } else if (!c->children_.empty()) {
        work.push_back(std::move(c));
      } else {
        finish(c.detach());
      }
    }
    children.clear();
  };
  take_children(children_);
  while (!work.empty()) {
    basic_xml_element* e = work.back().detach();
    work.pop_back();
    take_children(e->children_);
    finish(e);
  }
  if (arena) detail::arena_release(arena, arena_counts);
  // Our own share is still held, so this never ends the document.
  if (doc_shares) doc->release_refs(doc_shares);
}

template <class CharT>
typename basic_xml_element<CharT>::string_type basic_xml_element<CharT>::take_text() {
  string_type out = std::move(text_);
  text_.clear();
  runs_ = 0;
  cached_size_ = 0;
  return out;
}

template <class CharT>
void basic_xml_element<CharT>::set_attribute(string_type name, string_type value) {
  if (!attrs_) attrs_ = attr_list_type::make();
  attrs_->set(std::move(name), std::move(value));
}

template <class CharT>
void basic_xml_element<CharT>::set_document(const node_ref<xml_document>& doc) {
  std::vector<basic_xml_element*> work{this};
  while (!work.empty()) {
    basic_xml_element* e = work.back();
    work.pop_back();
    e->document_ = doc;
    for (const auto& c : e->children_) work.push_back(c.get());
  }
}

template <class CharT>
std::size_t basic_xml_element<CharT>::byte_size() const {
  std::size_t n = 0;
  std::vector<const basic_xml_element*> work{this};
  while (!work.empty()) {
    const basic_xml_element* e = work.back();
    work.pop_back();
    n += 4 + 2 * (e->name_.size() + e->cached_size_);
    if (e->attrs_) n += e->attrs_->byte_size();
    // Each run counts as the node it stands for: 4 + 2 per character.
    n += 4 * std::size_t{e->runs_} + 2 * e->text_.size();
    for (const auto& c : e->children_) work.push_back(c.get());
  }
  return n;
}

// ---- expat

template <class Derived>
bool expat_parser<Derived>::make_parser() {
  free_parser();
  handle_ = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
  if (!handle_) return false;
  XML_SetUserData(handle_, static_cast<Derived*>(this));
  XML_SetElementHandler(handle_, &start_thunk<Derived>, &end_thunk<Derived>);
  XML_SetCharacterDataHandler(handle_, &text_thunk<Derived>);
  XML_SetUnknownEncodingHandler(handle_, &unknown_encoding, nullptr);
  // Expat's default already; stated because a document must never make us read another file.
  // Without an external entity handler no external entity is ever opened either.
  XML_SetParamEntityParsing(handle_, XML_PARAM_ENTITY_PARSING_NEVER);
  return true;
}

template <class Derived>
void expat_parser<Derived>::free_parser() {
  if (handle_) XML_ParserFree(handle_);
  handle_ = nullptr;
}

template <class Derived>
void* expat_parser<Derived>::buffer(int len) {
  return handle_ ? XML_GetBuffer(handle_, len) : nullptr;
}

template <class Derived>
bool expat_parser<Derived>::parse_buffer(int len, bool final) {
  return handle_ &&
         XML_ParseBuffer(handle_, len, final ? XML_TRUE : XML_FALSE) != XML_STATUS_ERROR;
}

template <class Derived>
bool expat_parser<Derived>::parse_held_back() {
  // Held back only while reading, where it spares reparsing a long token once per block.
  return handle_ && XML_SetReparseDeferralEnabled(handle_, XML_FALSE) == XML_TRUE &&
         XML_ParseBuffer(handle_, 0, XML_FALSE) != XML_STATUS_ERROR;
}

// ---- DOM parser

template <class CharT>
basic_xml_dom_parser<CharT>::basic_xml_dom_parser() : stack_(16), text_from_(16) {}

template <class CharT>
basic_xml_dom_parser<CharT>::~basic_xml_dom_parser() {
  root_.reset();
  stack_.clear();
  if (arena_) arena_->release_owner();
}

template <class CharT>
bool basic_xml_dom_parser<CharT>::create() {
  if (!this->make_parser()) return false;
  depth_ = -1;
  // What an earlier, unfinished load left open belongs to that load, not to the next one.
  pending_ = false;
  bytes_.clear();
  for (auto& slot : stack_) slot.reset();
  if (arena_) arena_->release_owner();
  arena_ = new node_arena;
  return true;
}

template <class CharT>
bool basic_xml_dom_parser<CharT>::load_from_file(std::u16string_view path) {
  os::UniqueHandle file(os::CreateFile(path, os::kGenericRead, os::kFileShareRead,
                                       os::kOpenExisting, os::kFileAttributeNormal));
  if (!file.valid()) return false;
  if (!create()) return false;
  // Each element takes its share of the document as it is made, which spares a walk over the
  // tree at the end; a load that fails takes the shares back.
  document_ = xml_document::make(std::u16string(path));
  document_shares_ = 0;
  bool ok = true;
  {
    // The shares are counted on the document in one step when reading stops, however it stops.
    struct AddShares {
      basic_xml_dom_parser& p;
      ~AddShares() { p.document_->add_refs(std::exchange(p.document_shares_, 0)); }
    } add_shares{*this};
    for (;;) {
      // Read straight into expat's own buffer: XML_Parse would copy each block there.
      void* block = this->buffer(static_cast<int>(kBlockSize));
      if (!block) {
        ok = false;
        break;
      }
      std::uint32_t got = 0;
      if (!os::ReadFile(file.get(), block, kBlockSize, &got)) {
        ok = false;
        break;
      }
      if (got == 0) {
        ok = this->parse_held_back();
        break;
      }
      // Never final: see the header.
      if (!this->parse_buffer(static_cast<int>(got), false)) {
        ok = false;
        break;
      }
    }
  }
  // A run that no tag closed stays out, as it would have stayed pending; the elements still
  // open get what was attached to them.
  if (pending_) bytes_.resize(pending_from_);
  pending_ = false;
  for (std::int32_t d = depth_; d >= 0; --d) widen_text(static_cast<std::size_t>(d));
  if (!ok && root_) root_->set_document(nullptr);
  document_.reset();
  return ok;
}

template <class CharT>
void basic_xml_dom_parser<CharT>::widen_text(std::size_t d) {
  const std::size_t from = text_from_[d];
  if (from >= bytes_.size()) return;
  // Expat hands over whole characters, so widening the runs at once gives what widening each
  // piece would.
  if (stack_[d]) append_utf8(stack_[d]->text_, bytes_.data() + from, bytes_.size() - from);
  bytes_.resize(from);
}

template <class CharT>
void basic_xml_dom_parser<CharT>::on_start_element(const char* name, const char** attrs) {
  // A run before the tag belongs to the parent; its bytes are in place already.
  if (pending_ && depth_ >= 0) stack_[static_cast<std::size_t>(depth_)]->mark_run();
  pending_ = false;
  ++depth_;
  const auto d = static_cast<std::size_t>(depth_);
  if (d >= stack_.size()) {
    stack_.emplace_back();
    text_from_.emplace_back();
  }
  node_ref<element_type> e = element_type::make(from_utf8(name), arena_);
  if (document_) {
    e->document_ = node_ref<xml_document>::adopt(document_.get());
    ++document_shares_;
  }
  if (d == 0) root_ = e;
  for (const char** a = attrs; a && a[0]; a += 2)
    e->set_attribute(from_utf8(a[0]), from_utf8(a[1]));
  text_from_[d] = bytes_.size();
  stack_[d] = std::move(e);
}

template <class CharT>
void basic_xml_dom_parser<CharT>::on_end_element(const char*) {
  const auto d = static_cast<std::size_t>(depth_);
  if (pending_) stack_[d]->mark_run();
  pending_ = false;
  widen_text(d);
  if (d > 0) {
    stack_[d - 1]->append_child(std::move(stack_[d]));
  } else {
    stack_[d].reset();
  }
  --depth_;
}

template <class CharT>
void basic_xml_dom_parser<CharT>::on_character_data(const char* s, int len) {
  // Expat reports text only inside the root.
  if (depth_ < 0) return;
  if (!pending_) {
    pending_ = true;
    pending_from_ = bytes_.size();
  }
  if (len > 0) bytes_.append(s, static_cast<std::size_t>(len));
}

template class basic_xml_element<char16_t>;
template class expat_parser<basic_xml_dom_parser<char16_t>>;
template class basic_xml_dom_parser<char16_t>;

}  // namespace vex::xml

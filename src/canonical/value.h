// The value model: null, boolean, number, string, array, object. Values are
// small views; their storage lives in an Arena or in the input text, which
// must outlive them. Numbers are integers kept as canonical decimal text.
// Object members are unique and sorted in canonical key order (UTF-16 code
// units), so lookup is a binary search and rendering is a straight walk.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "canonical/arena.h"

namespace tw {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// The canonical spelling of a string, quotes included, kept by the reader
// just before the unescaped text of every string it had to build (escapes,
// or raw characters the canonical text escapes): the writer copies it
// instead of escaping the text again. It points into the input when the
// input spelled the string canonically already.
struct Spelling {
  const char* text;
  std::size_t size;
};

struct Value {
  Kind kind = Kind::Null;
  bool flag = false;       // the boolean; for a string: its text needs no escape in canonical text
                           // (set by the reader; false means not known, and the writer looks)
  bool spelled = false;    // a string whose Spelling sits just before its text (set by the reader)
  bool key_plain = false;  // as a Member's value: that member's key needs no escape (set by the
                           // reader; the value factories and ObjectBuilder leave it false)
  std::uint32_t size = 0;  // bytes of text, elements or members
  const void* ptr = nullptr;

  static Value null() { return {}; }
  static Value boolean(bool b) { return {Kind::Bool, b, false, false, 0, nullptr}; }
  // Text is not copied: it must be canonical integer text that outlives the value.
  static Value number_view(std::string_view t) { return {Kind::Number, false, false, false, std::uint32_t(t.size()), t.data()}; }
  // Text is not copied: it must outlive the value (literals, input, arena).
  static Value string_view(std::string_view t, bool plain = false) {
    return {Kind::String, plain, false, false, std::uint32_t(t.size()), t.data()};
  }
  // t.data() must follow a Spelling in the same storage.
  static Value spelled_string(std::string_view t) { return {Kind::String, false, true, false, std::uint32_t(t.size()), t.data()}; }
  static Value array_view(const Value* items, std::size_t n) {
    return {Kind::Array, false, false, false, std::uint32_t(n), items};
  }
  // Members must already be sorted and unique.
  static Value object_view(const Member* m, std::size_t n) { return {Kind::Object, false, false, false, std::uint32_t(n), m}; }

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }

  // String or number text.
  std::string_view text() const { return {static_cast<const char*>(ptr), size}; }
  // The canonical spelling of a spelled string.
  const Spelling& spelling() const { return static_cast<const Spelling*>(ptr)[-1]; }
  std::span<const Value> items() const { return {static_cast<const Value*>(ptr), is_array() ? size : 0}; }
  std::span<const Member> members() const;
  // The member named key (byte-equal), or nullptr; nullptr too when not an object.
  const Value* member(std::string_view key) const;
};

struct Member {
  const char* key_ptr = nullptr;
  std::uint32_t key_size = 0;
  // Members read from a text keep the offset of the key's opening quote here
  // (duplicate keys are reported by it, and package checks cut canonical
  // slices of the text by it, verifying the bytes before use). Members built
  // in code hold no offset: never trust it without checking the text.
  std::uint32_t aux = 0;
  Value value;

  std::string_view key() const { return {key_ptr, key_size}; }
};

inline std::span<const Member> Value::members() const {
  return {static_cast<const Member*>(ptr), is_object() ? size : 0};
}

// A byte of UTF-8 ranked so that byte order is UTF-16 code-unit order: it
// already is, except between four-byte leads (F0-F4, surrogates in UTF-16)
// and the leads of U+E000-U+FFFF (EE, EF).
inline unsigned key_byte_rank(unsigned c) { return c < 0xEE ? c : (c >= 0xF0 ? c - 2u : c + 5u); }

// Canonical key order: UTF-16 code units compared as unsigned numbers, the
// shorter key first on a common prefix. Works directly on UTF-8 bytes.
// Inline: sorting every object of a document calls it in its inner loop.
inline int key_compare(std::string_view a, std::string_view b) {
  auto rank = key_byte_rank;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) {
      if constexpr (std::endian::native == std::endian::little) i += std::size_t(std::countr_zero(u ^ v)) / 8;
      break;
    }
  }
  for (; i < n; ++i)
    if (x[i] != y[i]) return rank(x[i]) < rank(y[i]) ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
inline bool key_less(std::string_view a, std::string_view b) { return key_compare(a, b) < 0; }

// Structural equality: same case and same content, members compared in order.
bool equal(const Value& a, const Value& b);

// Builders for values made in code. Strings and keys are copied into the arena.
Value make_string(Arena& arena, std::string_view text);
Value make_number(Arena& arena, std::int64_t n);
Value make_unsigned(Arena& arena, std::uint64_t n);
Value make_array(Arena& arena, std::span<const Value> items);
// A deep copy, texts and keys included, for a value that must outlive the
// arena it was made in.
Value copy_value(const Value& v, Arena& arena);

// Collects members; finish() sorts them into canonical key order. A key given
// twice keeps the last value, as inserting into an object does.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Arena& arena) : arena_(arena) {}
  // Keys are copied unless given with add_static (literals only).
  ObjectBuilder& add(std::string_view key, Value value);
  ObjectBuilder& add_static(std::string_view key, Value value);
  ObjectBuilder& add(std::string_view key, std::string_view text) { return add(key, make_string(arena_, text)); }
  Value finish();

 private:
  Arena& arena_;
  std::vector<Member> members_;
};

// Sorts members in canonical key order with a stable sort. Returns the index
// of the later member of the first adjacent pair with equal keys, or -1.
// moved, when given, is set to whether the order changed.
std::ptrdiff_t sort_members(Member* members, std::size_t n, bool* moved = nullptr);

}  // namespace tw

#include "canonical/value.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tw {

const Value* Value::member(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Member* m = static_cast<const Member*>(ptr);
  std::size_t lo = 0, hi = size;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    int c = key_compare(m[mid].key(), key);
    if (c == 0) return &m[mid].value;
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

bool equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.flag == b.flag;
    case Kind::Number:
    case Kind::String: return a.text() == b.text();
    case Kind::Array: {
      auto x = a.items(), y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) if (!equal(x[i], y[i])) return false;
      return true;
    }
    case Kind::Object: {
      auto x = a.members(), y = b.members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].key() != y[i].key() || !equal(x[i].value, y[i].value)) return false;
      return true;
    }
  }
  return false;
}

Value make_string(Arena& arena, std::string_view text) { return Value::string_view(arena.copy(text)); }

Value make_number(Arena& arena, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Value::number_view(arena.copy({buf, std::size_t(r.ptr - buf)}));
}

Value make_unsigned(Arena& arena, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Value::number_view(arena.copy({buf, std::size_t(r.ptr - buf)}));
}

Value make_array(Arena& arena, std::span<const Value> items) {
  Value* p = arena.make_array<Value>(items.size());
  if (!items.empty()) std::memcpy(static_cast<void*>(p), items.data(), items.size() * sizeof(Value));
  return Value::array_view(p, items.size());
}

ObjectBuilder& ObjectBuilder::add(std::string_view key, Value value) {
  std::string_view k = arena_.copy(key);
  value.key_plain = false;  // the value may come from a member of another key
  members_.push_back(Member{k.data(), std::uint32_t(k.size()), 0, value});
  return *this;
}

ObjectBuilder& ObjectBuilder::add_static(std::string_view key, Value value) {
  value.key_plain = false;
  members_.push_back(Member{key.data(), std::uint32_t(key.size()), 0, value});
  return *this;
}

Value copy_value(const Value& v, Arena& arena) {
  switch (v.kind) {
    case Kind::Null:
    case Kind::Bool: return v;
    case Kind::Number: return Value::number_view(arena.copy(v.text()));
    case Kind::String: return Value::string_view(arena.copy(v.text()), v.flag);  // the spelling is written anew
    case Kind::Array: {
      Value* items = arena.make_array<Value>(v.size);
      for (std::size_t i = 0; i < v.size; ++i) items[i] = copy_value(v.items()[i], arena);
      return Value::array_view(items, v.size);
    }
    case Kind::Object: {
      Member* members = arena.make_array<Member>(v.size);
      for (std::size_t i = 0; i < v.size; ++i) {
        const Member& m = v.members()[i];
        const std::string_view key = arena.copy(m.key());
        members[i] = Member{key.data(), m.key_size, 0, copy_value(m.value, arena)};
        members[i].value.key_plain = m.value.key_plain;
      }
      return Value::object_view(members, v.size);
    }
  }
  return v;
}

Value ObjectBuilder::finish() {
  // Last one wins for a repeated key: number the members, sort, keep the last of each run.
  for (std::size_t i = 0; i < members_.size(); ++i) members_[i].aux = std::uint32_t(i);
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return key_less(a.key(), b.key()); });
  std::size_t out = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (out > 0 && members_[out - 1].key() == members_[i].key()) {
      members_[out - 1] = members_[i];
    } else {
      members_[out++] = members_[i];
    }
  }
  Member* p = arena_.make_array<Member>(out);
  if (out) std::memcpy(static_cast<void*>(p), members_.data(), out * sizeof(Member));
  members_.clear();
  return Value::object_view(p, out);
}

std::ptrdiff_t sort_members(Member* m, std::size_t n, bool* moved) {
  // Documents in canonical form arrive sorted: check before sorting.
  bool sorted = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (key_compare(m[i - 1].key(), m[i].key()) >= 0) { sorted = false; break; }
  }
  if (moved) *moved = !sorted;
  if (sorted) return -1;
  if (n <= 24) {
    // Small objects, the common case: a stable insertion sort, no allocation.
    for (std::size_t i = 1; i < n; ++i) {
      Member t = m[i];
      std::size_t j = i;
      for (; j > 0 && key_less(t.key(), m[j - 1].key()); --j) m[j] = m[j - 1];
      m[j] = t;
    }
  } else {
    std::stable_sort(m, m + n, [](const Member& a, const Member& b) { return key_less(a.key(), b.key()); });
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (m[i - 1].key() == m[i].key()) return std::ptrdiff_t(i);
  }
  return -1;
}

}  // namespace tw

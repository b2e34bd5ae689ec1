// Hashing of bytes that an input chose. std::hash has a fixed, public seed,
// so anyone can make thousands of distinct strings with one hash value and
// turn a hash table into a list. Tables keyed by input text hash it here
// instead: SipHash-1-3 (as CPython hashes str) under a 128-bit key drawn
// once per process from the system's random source. No result may depend
// on the key: a keyed table answers lookups, and is never walked to produce
// an order that reaches an output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tw {

// SipHash-1-3 of the bytes under this process's key.
std::uint64_t keyed_hash(std::string_view bytes);

struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view bytes) const { return std::size_t(keyed_hash(bytes)); }
};

// Tables over input text; keys may be views (the text must outlive the table)
// or owned strings, and are looked up by view either way.
template <class Key, class T>
using KeyedMap = std::unordered_map<Key, T, KeyedHash, std::equal_to<>>;
template <class Key>
using KeyedSet = std::unordered_set<Key, KeyedHash, std::equal_to<>>;

}  // namespace tw

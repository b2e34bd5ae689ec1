// Spelling rules of the contract language: the name rule, the version rule,
// the canonical decimal integer of int, time, decimal and money values
// (optional "-", 1 to 19 digits, no leading zero, not "-0", never the most
// negative 64-bit value), typed values read by their declared type, and the
// one order in which typed values compare. Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "canonical/value.h"
#include "contract/contract.h"

namespace tw::contract {

// 1 to 64 bytes: an ASCII letter, then letters, digits, "-", "." or "_".
bool is_name(std::string_view s);
// 1 to 64 bytes: an ASCII letter or digit, then letters, digits, "+", "-" or ".".
bool is_version(std::string_view s);
// The value of a canonical decimal integer, or nothing when misspelt.
std::optional<std::int64_t> parse_integer(std::string_view s);


// A value spelt as a literal of type t (the "lit" of a literal, a policy
// value, an input or a field value), or nothing when it is misspelt: text is
// a string of at most 1024 bytes, bool a boolean, every other type a string
// holding a canonical decimal integer (time: 0 or more). Text is not copied.
std::optional<Scalar> read_scalar(const Value& v, const ValueType& t);

// An object whose members are exactly the given names.
bool exactly(const Value& v, std::initializer_list<std::string_view> names);

// Byte order of texts, then integers: the order every comparison uses.
inline int compare(const Scalar& a, const Scalar& b) {
  if (a.tag == Scalar::Tag::Text) {
    int c = a.view().compare(b.view());
    return (c > 0) - (c < 0);
  }
  return (a.integer > b.integer) - (a.integer < b.integer);
}

}  // namespace tw::contract

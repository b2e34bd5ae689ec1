#include "contract/spelling.h"

#include <limits>

namespace tw::contract {
namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 64 || !letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool is_version(std::string_view s) {
  if (s.empty() || s.size() > 64 || !(letter(s[0]) || digit(s[0]))) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  std::string_view d = negative ? s.substr(1) : s;
  if (d.empty() || d.size() > 19) return std::nullopt;
  if (d[0] == '0' && (d.size() > 1 || negative)) return std::nullopt;
  // 19 digits stay below 2^64, so the sum cannot wrap.
  std::uint64_t v = 0;
  for (char c : d) {
    if (!digit(c)) return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  // The most negative value is refused too, so both signs share one bound.
  if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return negative ? -std::int64_t(v) : std::int64_t(v);
}


bool exactly(const Value& v, std::initializer_list<std::string_view> names) {
  if (!v.is_object() || v.size != names.size()) return false;
  for (std::string_view n : names)
    if (!v.member(n)) return false;
  return true;
}

std::optional<Scalar> read_scalar(const Value& v, const ValueType& t) {
  Scalar s;
  switch (t.name) {
    case TypeName::Text:
      if (!v.is_string() || v.size > kMaxText) return std::nullopt;
      s.tag = Scalar::Tag::Text;
      s.text = static_cast<const char*>(v.ptr);
      s.size = v.size;
      return s;
    case TypeName::Bool:
      if (!v.is_bool()) return std::nullopt;
      s.tag = Scalar::Tag::Bool;
      s.integer = v.flag ? 1 : 0;
      return s;
    default: {
      if (!v.is_string()) return std::nullopt;
      auto n = parse_integer(v.text());
      if (!n || (t.name == TypeName::Time && *n < 0)) return std::nullopt;
      s.tag = Scalar::Tag::Int;
      s.integer = *n;
      return s;
    }
  }
}

}  // namespace tw::contract

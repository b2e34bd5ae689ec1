// Field readers: how every protocol record (registries, statements, package
// components) is read out of a parsed Value. A reader takes the value (nullptr
// for an absent member, read as null) and its FieldPath, and returns the typed
// result or the one FieldError that names the failing place. Paths live on the
// caller's stack and are written out only when a reader fails. Views returned
// by the readers point into the Value's storage (input text or arena).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/digest.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/instant.h"

namespace tw {

// A chain of segments, each pointing to its parent: the root's name, then
// ".name" for a member and "[i]" for an element. Copying a path copies one
// segment; its parent must outlive it, as it does when each level is a named
// variable of the descent: `const FieldPath keys = root.member("keys");` then
// `keys.index(i)`. A child of a temporary path would dangle once stored, so
// it does not compile: root.member("a").index(i) is refused.
class FieldPath {
 public:
  static FieldPath root(std::string_view name) { return FieldPath(nullptr, Segment::Root, name, 0); }
  FieldPath member(std::string_view name) const& { return FieldPath(this, Segment::Member, name, 0); }
  FieldPath index(std::size_t i) const& { return FieldPath(this, Segment::Element, {}, i); }
  FieldPath member(std::string_view name) const&& = delete;
  FieldPath index(std::size_t i) const&& = delete;

  // The written form, as in registry.keys[2].publicKey.
  std::string written() const;

 private:
  enum class Segment : std::uint8_t { Root, Member, Element };
  FieldPath(const FieldPath* parent, Segment kind, std::string_view name, std::size_t i)
      : parent_(parent), kind_(kind), name_(name), index_(i) {}
  void write(std::string& out) const;

  const FieldPath* parent_;
  Segment kind_;
  std::string_view name_;
  std::size_t index_;
};

// Member names in the order a record declares them (canonical key order for
// member sets); written in messages as ["a", "b"].
using Names = std::span<const std::string_view>;
std::string name_list(Names names);

struct FieldError {
  enum class Problem : std::uint8_t {
    NotObject,     // "is not an object"
    NotArray,      // "is not an array"
    NotString,     // "is not a string"
    NotInteger,    // "is not an integer"
    WrongMembers,  // "does not have exactly the members " + name list (detail)
    UnknownCase,   // "is not one of the cases " + name list (detail)
    NotForm,       // "is not " + description (detail)
    Free,          // detail alone
  };

  std::string path;  // written form
  Problem problem = Problem::Free;
  std::string detail;

  static FieldError at(const FieldPath& p, Problem problem, std::string detail = {}) {
    return FieldError{p.written(), problem, std::move(detail)};
  }
  // The written path, one space, the problem's text.
  std::string message() const;
};

// A field reader's result; like Result, it must be looked at.
template <class T>
class [[nodiscard]] Field : public std::expected<T, FieldError> {
 public:
  using std::expected<T, FieldError>::expected;
};

inline std::unexpected<FieldError> field_error(const FieldPath& p, FieldError::Problem problem,
                                               std::string detail = {}) {
  return std::unexpected(FieldError::at(p, problem, std::move(detail)));
}

// The owning record decides the code that carries a FieldError's message.
template <class T>
Result<T> refuse_field(Field<T>&& f, Code code) {
  if (f) return std::move(*f);
  return refuse(code, f.error().message());
}

// Descriptions used with "is not ".
inline constexpr std::string_view kLowercaseUuid = "a lowercase UUID";
inline constexpr std::string_view kInteger32 = "an integer that fits 32 bits";
inline constexpr std::string_view kInteger64 = "an integer that fits 64 bits";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kInstantSpelling = "the canonical spelling of an instant";
inline constexpr std::string_view kOneCase = "an object with exactly one member, the case";

// An object whose members are a record's, with the record's path; the member
// readers below descend one level, building the member's path as they go.
// A record read from another (exact, read) points to that one's path, so it
// is read from named records only: keep the outer one in place while the
// inner one is used.
class Record {
 public:
  Record(const Value& object, const FieldPath& path) : object_(object), path_(path) {}

  const Value& value() const { return object_; }
  const FieldPath& path() const { return path_; }
  // The member's value, nullptr when absent.
  const Value* get(std::string_view name) const { return object_.member(name); }

  // Runs reader(value_or_null, path_of_member) for the named member.
  template <class Reader>
  auto read(std::string_view name, Reader&& reader) const& {
    const FieldPath p = path_.member(name);
    return reader(object_.member(name), p);
  }
  template <class Reader>
  auto read(std::string_view name, Reader&& reader) const&& = delete;

  Field<std::string_view> string(std::string_view name) const;
  Field<std::string_view> wrapped(std::string_view name) const;
  Field<std::string_view> uuid(std::string_view name) const;
  Field<Instant> instant(std::string_view name) const;
  Field<std::optional<Instant>> optional_instant(std::string_view name) const;
  Field<std::int64_t> int64(std::string_view name) const;
  Field<std::size_t> case_of(std::string_view name, Names cases) const;
  Field<Record> exact(std::string_view name, Names expected) const&;
  Field<Record> exact(std::string_view name, Names expected) const&& = delete;
  Field<std::span<const Value>> array(std::string_view name) const;
  Field<std::vector<std::string_view>> strings(std::string_view name) const;

 private:
  Value object_;
  FieldPath path_;
};

// An object whose member names, in canonical key order, are exactly expected
// (declared sorted in that order).
Field<Record> read_exact(const Value* v, const FieldPath& p, Names expected);
// An object whose every member is allowed and that holds every required name;
// the failure lists all allowed names.
Field<Record> read_allowed(const Value* v, const FieldPath& p, Names allowed, Names required);
// Any object ("is not an object" otherwise).
Field<Record> read_object(const Value* v, const FieldPath& p);

Field<std::string_view> read_string(const Value* v, const FieldPath& p);
// The elements of an array; read each at p.index(i) (or use read_array_of).
Field<std::span<const Value>> read_array(const Value* v, const FieldPath& p);
// An object with exactly the member `value`, a string.
Field<std::string_view> read_wrapped(const Value* v, const FieldPath& p);
// Wrapped text of 36 characters: lowercase hex, "-" at 8, 13, 18 and 23.
Field<std::string_view> read_uuid(const Value* v, const FieldPath& p);
// Wrapped text in the canonical spelling of an instant.
Field<Instant> read_instant(const Value* v, const FieldPath& p);
// Null (or absent), or an instant.
Field<std::optional<Instant>> read_optional_instant(const Value* v, const FieldPath& p);
Field<std::int32_t> read_int32(const Value* v, const FieldPath& p);
Field<std::int64_t> read_int64(const Value* v, const FieldPath& p);
Field<bool> read_bool(const Value* v, const FieldPath& p);
// {"Case": {}}: the index of Case in cases.
Field<std::size_t> read_case(const Value* v, const FieldPath& p, Names cases);

// A digest object {algorithm, hex}; reading checks only that both are strings.
struct Commitment {
  std::string_view algorithm;
  std::string_view hex;
  // "sha-256" with 64 lowercase hexadecimal digits (upper case never matches).
  bool is_sha256() const;
  // is_sha256, and the digits spell d.
  bool matches(const Digest& d) const;
};
Field<Commitment> read_commitment(const Value* v, const FieldPath& p);

// Every element read by reader(const Value*, const FieldPath&) -> Field<T>;
// the first failing element ends the reading.
template <class Reader>
auto read_array_of(const Value* v, const FieldPath& p, Reader&& reader)
    -> Field<std::vector<typename std::invoke_result_t<Reader&, const Value*, const FieldPath&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const Value*, const FieldPath&>::value_type;
  TRY(auto items, read_array(v, p));
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FieldPath element = p.index(i);
    TRY(auto x, reader(&items[i], element));
    out.push_back(std::move(x));
  }
  return out;
}

// Null (or absent) gives nothing; anything else goes to reader.
template <class Reader>
auto read_nullable(const Value* v, const FieldPath& p, Reader&& reader)
    -> Field<std::optional<typename std::invoke_result_t<Reader&, const Value*, const FieldPath&>::value_type>> {
  if (v == nullptr || v->is_null()) return std::nullopt;
  TRY(auto x, reader(v, p));
  return std::optional(std::move(x));
}

}  // namespace tw

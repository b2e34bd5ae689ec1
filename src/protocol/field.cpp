/*
 * Implements the field readers, which check a parsed Value's shape and return either the typed
 * result or a FieldError whose path text is built only on failure. Record's named readers all go
 * through Record::read. It builds the member's path segment on the stack, with this record's path
 * as its parent, and hands the free reader the member, or nullptr when the member is absent.
 * FieldPath::write recurses to the root before writing its own segment. FieldError::message puts
 * that path before the problem's text, with member and case lists formatted by name_list.
 */
#include "protocol/field.h"

#include <charconv>
#include <limits>

namespace tw {

namespace {

using P = FieldError::Problem;

constexpr std::string_view kValueName[] = {"value"};
constexpr std::string_view kCommitmentMembers[] = {"algorithm", "hex"};

// Only lowercase digits count, so a UUID with an upper-case letter is refused.
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The number's canonical integer text as a signed 64-bit integer, if it fits.
std::optional<std::int64_t> integer(const Value* v) {
  // A null pointer or a non-number gives nothing, and so does text that from_chars cannot consume
  // whole: "1.5" stops at the dot, and "9223372036854775808" is out of range.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string_view t = v->text();
  std::int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

}  // namespace

void FieldPath::write(std::string& out) const {
  // The parent is written first, so registry.keys[2] comes out as root, then .keys, then [2].
  if (parent_) parent_->write(out);
  switch (kind_) {
    case Segment::Root: out += name_; break;
    case Segment::Member:
      out += '.';
      out += name_;
      break;
    case Segment::Element: {
      // 24 characters are enough for any 64-bit size_t in decimal, which is at most 20 digits.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, index_);
      out += '[';
      out.append(buf, r.ptr);
      out += ']';
      break;
    }
  }
}

std::string FieldPath::written() const {
  std::string out;
  write(out);
  return out;
}

std::string name_list(Names names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // A quote or backslash inside a name gets a backslash before it, so the name a"b is written as
    // "a\"b".
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string FieldError::message() const {
  // For example, the path registry.keys with NotArray gives "registry.keys is not an array".
  std::string out = path;
  out += ' ';
  switch (problem) {
    case P::NotObject: out += "is not an object"; break;
    case P::NotArray: out += "is not an array"; break;
    case P::NotString: out += "is not a string"; break;
    case P::NotInteger: out += "is not an integer"; break;
    case P::WrongMembers: out += "does not have exactly the members "; out += detail; break;
    case P::UnknownCase: out += "is not one of the cases "; out += detail; break;
    case P::NotForm: out += "is not "; out += detail; break;
    case P::Free: out += detail; break;
  }
  return out;
}

Field<Record> read_object(const Value* v, const FieldPath& p) {
  if (v == nullptr || !v->is_object()) return field_error(p, P::NotObject);
  return Record(*v, p);
}

Field<Record> read_exact(const Value* v, const FieldPath& p, Names expected) {
  if (v == nullptr || !v->is_object()) return field_error(p, P::NotObject);
  auto members = v->members();
  // Members are compared position by position, so the right names in another order are refused, as
  // are a missing or an extra member. An empty expected list passes only {}.
  bool same = members.size() == expected.size();
  for (std::size_t i = 0; same && i < members.size(); ++i) same = members[i].key() == expected[i];
  if (!same) return field_error(p, P::WrongMembers, name_list(expected));
  return Record(*v, p);
}

Field<Record> read_allowed(const Value* v, const FieldPath& p, Names allowed, Names required) {
  if (v == nullptr || !v->is_object()) return field_error(p, P::NotObject);
  // Both lists are tiny; the members are few once each must be allowed.
  bool ok = v->size <= allowed.size();
  // An object with more members than there are allowed names is refused before any name is
  // compared; otherwise each member must match one allowed name.
  for (std::size_t i = 0; ok && i < v->members().size(); ++i) {
    bool known = false;
    for (auto name : allowed) known = known || name == v->members()[i].key();
    ok = known;
  }
  // Required names are checked only after every member was allowed, and either failure reports the
  // full allowed list.
  for (std::size_t i = 0; ok && i < required.size(); ++i) ok = v->member(required[i]) != nullptr;
  if (!ok) return field_error(p, P::WrongMembers, name_list(allowed));
  return Record(*v, p);
}

Field<std::string_view> read_string(const Value* v, const FieldPath& p) {
  if (v == nullptr || !v->is_string()) return field_error(p, P::NotString);
  return v->text();
}

Field<std::span<const Value>> read_array(const Value* v, const FieldPath& p) {
  if (v == nullptr || !v->is_array()) return field_error(p, P::NotArray);
  return v->items();
}

Field<std::string_view> read_wrapped(const Value* v, const FieldPath& p) {
  TRY(Record r, read_exact(v, p, kValueName));
  return r.string("value");
}

Field<std::string_view> read_uuid(const Value* v, const FieldPath& p) {
  TRY(Record r, read_exact(v, p, kValueName));
  TRY(std::string_view t, r.string("value"));
  // For example, 01234567-89ab-cdef-0123-456789abcdef passes: 36 characters, '-' at 8, 13, 18 and
  // 23, and lowercase hex everywhere else.
  bool ok = t.size() == 36;
  for (std::size_t i = 0; ok && i < 36; ++i)
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? t[i] == '-' : lower_hex(t[i]);
  // The error names the inner value member, because the wrapper's shape was already accepted.
  if (!ok) return field_error(p.member("value"), P::NotForm, std::string(kLowercaseUuid));
  return t;
}

Field<Instant> read_instant(const Value* v, const FieldPath& p) {
  TRY(Record r, read_exact(v, p, kValueName));
  TRY(std::string_view t, r.string("value"));
  auto instant = Instant::parse(t);
  // As with UUIDs, the path is p.value, and any text that is not the one canonical spelling is
  // refused.
  if (!instant) return field_error(p.member("value"), P::NotForm, std::string(kInstantSpelling));
  return *instant;
}

Field<std::optional<Instant>> read_optional_instant(const Value* v, const FieldPath& p) {
  return read_nullable(v, p, read_instant);
}

Field<std::int32_t> read_int32(const Value* v, const FieldPath& p) {
  auto i = integer(v);
  // A non-integer and an integer outside the int32 range both get the 32-bit description. For
  // example, 2147483648 reads as int64 but fails here.
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return field_error(p, P::NotForm, std::string(kInteger32));
  return std::int32_t(*i);
}

Field<std::int64_t> read_int64(const Value* v, const FieldPath& p) {
  auto i = integer(v);
  if (!i) return field_error(p, P::NotForm, std::string(kInteger64));
  return *i;
}

Field<bool> read_bool(const Value* v, const FieldPath& p) {
  if (v == nullptr || !v->is_bool()) return field_error(p, P::NotForm, std::string(kBoolean));
  return v->flag;
}

// The algorithm name is compared exactly, and the hex must also decode.
bool Commitment::is_sha256() const { return algorithm == "sha-256" && digest_from_hex(hex).has_value(); }

bool Commitment::matches(const Digest& d) const {
  if (algorithm != "sha-256") return false;
  auto decoded = digest_from_hex(hex);
  // The digest is compared only after the algorithm matches and the hex decodes.
  return decoded && *decoded == d;
}

Field<Commitment> read_commitment(const Value* v, const FieldPath& p) {
  TRY(Record r, read_exact(v, p, kCommitmentMembers));
  Commitment c;
  // Both members only have to be strings here; is_sha256 and matches check what they hold.
  TRY(c.algorithm, r.string("algorithm"));
  TRY(c.hex, r.string("hex"));
  return c;
}

Field<std::size_t> read_case(const Value* v, const FieldPath& p, Names cases) {
  // Zero members or two members fail with kOneCase before the name is looked up.
  if (v == nullptr || !v->is_object() || v->size != 1) return field_error(p, P::NotForm, std::string(kOneCase));
  const Member& m = v->members()[0];
  // index starts at cases.size(), which marks not found, and the loop stops at the first match.
  std::size_t index = cases.size();
  for (std::size_t i = 0; i < cases.size() && index == cases.size(); ++i)
    if (cases[i] == m.key()) index = i;
  if (index == cases.size()) return field_error(p, P::UnknownCase, name_list(cases));
  const FieldPath inner = p.member(m.key());
  // The case's value must be an empty object, so {"Event": {}} gives Event's index and {"Event":
  // 1} fails at the path p.Event.
  TRY_VOID(read_exact(&m.value, inner, {}));
  return index;
}

// An absent member reaches the reader as nullptr and is reported with the same problem as a value
// of the wrong type.
Field<std::string_view> Record::string(std::string_view name) const { return read(name, read_string); }
Field<std::string_view> Record::wrapped(std::string_view name) const { return read(name, read_wrapped); }
Field<std::string_view> Record::uuid(std::string_view name) const { return read(name, read_uuid); }
Field<Instant> Record::instant(std::string_view name) const { return read(name, read_instant); }
Field<std::optional<Instant>> Record::optional_instant(std::string_view name) const {
  return read(name, read_optional_instant);
}
Field<std::int64_t> Record::int64(std::string_view name) const { return read(name, read_int64); }
Field<std::size_t> Record::case_of(std::string_view name, Names cases) const {
  return read(name, [cases](const Value* v, const FieldPath& p) { return read_case(v, p, cases); });
}
Field<Record> Record::exact(std::string_view name, Names expected) const& {
  // The returned record's path is the member segment, whose parent is this record's path, so this
  // record must stay in place while that one is used.
  return read(name, [expected](const Value* v, const FieldPath& p) { return read_exact(v, p, expected); });
}
Field<std::span<const Value>> Record::array(std::string_view name) const { return read(name, read_array); }
Field<std::vector<std::string_view>> Record::strings(std::string_view name) const {
  // Each element is read as a string at the path name[i], and the first element that is not a
  // string ends the read.
  return read(name, [](const Value* v, const FieldPath& p) { return read_array_of(v, p, read_string); });
}

}  // namespace tw

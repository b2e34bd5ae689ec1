#include "contract/environment.h"

#include <algorithm>
#include <string>
#include <utility>

#include "contract/spelling.h"

namespace tw::contract {
namespace {

std::unexpected<Refusal> malformed() {
  return refuse(Code::EnvironmentMalformed, "the environment was refused");
}
std::unexpected<Refusal> nonconforming() {
  return refuse(Code::EnvironmentNonconforming, "the environment was refused");
}

bool name_member(const Value& o, std::string_view key, std::string_view& out) {
  const Value* m = o.member(key);
  if (!m || !m->is_string() || !is_name(m->text())) return false;
  out = m->text();
  return true;
}

// Where a source stands in each kind's list, found by binary search.
struct SourceRanks {
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  std::vector<std::uint32_t> begin;  // per kind, plus one past the end

  explicit SourceRanks(const Contract& c) {
    begin.push_back(0);
    for (const SourceList& s : c.sources) {
      const std::size_t from = entries.size();
      for (std::uint32_t r = 0; r < s.sources.size(); ++r) entries.emplace_back(s.sources[r], r);
      std::sort(entries.begin() + std::ptrdiff_t(from), entries.end());
      begin.push_back(std::uint32_t(entries.size()));
    }
  }
  std::optional<std::uint32_t> rank(std::uint32_t kind, std::string_view source) const {
    auto first = entries.begin() + begin[kind], last = entries.begin() + begin[kind + 1];
    auto it = std::lower_bound(first, last, source, [](const auto& e, std::string_view s) { return e.first < s; });
    if (it == last || it->first != source) return std::nullopt;
    return it->second;
  }
};

}  // namespace

Result<Environment> read_environment(const Contract& c, const Value& doc) {
  Environment env;
  // Shape.
  if (!exactly(doc, {"inputs", "facts", "complete"})) return malformed();
  const Value& inputs = *doc.member("inputs");
  const Value& facts = *doc.member("facts");
  const Value& complete = *doc.member("complete");
  if (!inputs.is_object() || !facts.is_array() || !complete.is_array()) return malformed();
  // The count is as much a shape rule as the others; checking it first keeps
  // the work below proportional to what is accepted.
  if (facts.size > kMaxFacts) return malformed();
  std::string_view previous_id;
  for (const Value& f : facts.items()) {
    std::string_view id, kind, source;
    if (!exactly(f, {"id", "kind", "source", "fields"}) || !name_member(f, "id", id) ||
        !name_member(f, "kind", kind) || !name_member(f, "source", source))
      return malformed();
    const Value& fields = *f.member("fields");
    if (!fields.is_object()) return malformed();
    for (const Member& m : fields.members())
      if (!is_name(m.key())) return malformed();
    if (env.fact_count > 0 && !(previous_id < id)) return malformed();
    previous_id = id;
    ++env.fact_count;
  }
  const CompletenessEntry* previous = nullptr;
  env.complete.reserve(complete.size);
  for (const Value& e : complete.items()) {
    CompletenessEntry entry;
    if (!exactly(e, {"kind", "source", "asOf"}) || !name_member(e, "kind", entry.kind) ||
        !name_member(e, "source", entry.source))
      return malformed();
    const Value& as_of = *e.member("asOf");
    auto n = as_of.is_string() ? parse_integer(as_of.text()) : std::nullopt;
    if (!n || *n < 0) return malformed();
    entry.as_of = *n;
    if (previous && !(std::pair(previous->kind, previous->source) < std::pair(entry.kind, entry.source)))
      return malformed();
    env.complete.push_back(entry);
    previous = &env.complete.back();
  }
  for (const Member& m : inputs.members())
    if (!is_name(m.key())) return malformed();

  // Conformance of the inputs. Names are ASCII here, so member() finds them.
  if (inputs.size != c.inputs.size()) return nonconforming();
  env.inputs.reserve(c.inputs.size());
  for (const InputDeclaration& in : c.inputs) {
    const Value* v = inputs.member(in.name);
    auto s = v ? read_scalar(*v, in.type) : std::nullopt;
    if (!s) return nonconforming();
    env.inputs.push_back(*s);
  }

  // Admission, then typing of the admitted facts, in document order.
  const SourceRanks ranks(c);
  std::vector<std::uint32_t> required(c.kinds.size(), 0);
  for (std::size_t k = 0; k < c.kinds.size(); ++k)
    for (const FieldDeclaration& f : c.kinds[k].fields) required[k] += !f.optional;
  for (CompletenessEntry& e : env.complete) {
    auto k = c.kind_index(e.kind);
    e.vouches_for = k && ranks.rank(*k, e.source) ? *k : kNoKind;
  }
  for (const Value& f : facts.items()) {
    const std::string_view id = f.member("id")->text();
    const std::string_view source = f.member("source")->text();
    auto k = c.kind_index(f.member("kind")->text());
    auto rank = k ? ranks.rank(*k, source) : std::nullopt;
    if (!rank) {
      env.ignored.push_back(id);
      continue;
    }
    const auto& declared = c.kinds[*k].fields;
    const std::uint32_t first = std::uint32_t(env.cells.size());
    // Both lists are in byte order (names are ASCII). Each member is searched
    // for, not walked to, so a kind of many fields costs a fact little.
    auto d = declared.begin();
    std::uint32_t carried_required = 0;
    for (const Member& m : f.member("fields")->members()) {
      if (d == declared.end() || d->name != m.key())  // facts often carry every field
        d = std::lower_bound(d, declared.end(), m.key(),
                             [](const FieldDeclaration& s, std::string_view n) { return s.name < n; });
      if (d == declared.end() || d->name != m.key()) return nonconforming();
      auto s = read_scalar(m.value, d->type);
      if (!s) return nonconforming();
      env.cells.push_back(Cell{std::uint32_t(d - declared.begin()), *s});
      carried_required += !d->optional;
      ++d;
    }
    if (carried_required != required[*k]) return nonconforming();
    env.facts.push_back(Fact{id, source, *k, *rank, first, std::uint32_t(env.cells.size() - first)});
  }
  return env;
}

const Scalar& field_value(const Cell* cells, std::uint32_t count, std::uint32_t field) {
  static const Scalar absent;
  const Cell* end = cells + count;
  const Cell* it = std::lower_bound(cells, end, field, [](const Cell& c, std::uint32_t f) { return c.field < f; });
  return it != end && it->field == field ? it->value : absent;
}

EnvironmentBuilder& EnvironmentBuilder::inputs(Value object) {
  whole_inputs_ = object;
  return *this;
}

EnvironmentBuilder& EnvironmentBuilder::input(std::string_view name, Value value) {
  inputs_.add(name, value);
  return *this;
}

EnvironmentBuilder& EnvironmentBuilder::fact(std::string_view id, std::string_view kind, std::string_view source,
                                             Value fields) {
  ObjectBuilder f(arena_);
  f.add_static("id", make_string(arena_, id))
      .add_static("kind", make_string(arena_, kind))
      .add_static("source", make_string(arena_, source))
      .add_static("fields", fields);
  facts_.push_back(f.finish());
  return *this;
}

EnvironmentBuilder& EnvironmentBuilder::complete(std::string_view kind, std::string_view source,
                                                 std::string_view as_of) {
  ObjectBuilder e(arena_);
  e.add_static("kind", make_string(arena_, kind))
      .add_static("source", make_string(arena_, source))
      .add_static("asOf", make_string(arena_, as_of));
  complete_.push_back(e.finish());
  return *this;
}

Value EnvironmentBuilder::finish() {
  ObjectBuilder doc(arena_);
  doc.add_static("inputs", whole_inputs_ ? *whole_inputs_ : inputs_.finish())
      .add_static("facts", make_array(arena_, facts_))
      .add_static("complete", make_array(arena_, complete_));
  return doc.finish();
}

}  // namespace tw::contract

/*
 * Reads an environment document against a checked Contract in two passes over the same JSON. The
 * first pass judges shape alone (members, names, the fact count, the order of fact ids and of
 * completeness entries, the asOf spelling) and refuses as malformed. Only then are input values,
 * fact admission and fact fields judged against the contract and refused as nonconforming, so a
 * document with both kinds of fault is malformed. Diagnosis<W> runs the same checks with or
 * without building a Reason, and SourceRanks gives each admitted fact its precedence among its
 * kind's sources. EnvironmentBuilder assembles the same document shape for read_environment to
 * judge.
 */
#include "contract/environment.h"

#include <algorithm>
#include <string>
#include <utility>

#include "contract/reason.h"
#include "contract/spelling.h"

namespace tw::contract {
namespace {

// The refusals carry fixed messages; the reason, when asked for, has been
// noted by then (the argument lets a note and a return share a line).
std::unexpected<Refusal> malformed(bool = false) {
  return refuse(Code::EnvironmentMalformed, "the environment was refused");
}
std::unexpected<Refusal> nonconforming(bool = false) {
  return refuse(Code::EnvironmentNonconforming, "the environment was refused");
}

// Reads member key of o as a string and checks that it is a name. It dereferences member(key)
// unchecked, so each caller puts it after why.exact has confirmed the member, relying on && to
// stop before it.
template <bool W>
bool name_member(const Diagnosis<W>& why, const Value& o, const typename Diagnosis<W>::Path& at, std::string_view key,
                 std::string_view& out) {
  const auto place = at.member(key);
  if (!why.string(*o.member(key), place, out)) return false;
  return why.name(place, out);
}

// Where a source stands in each kind's list, found by binary search.
struct SourceRanks {
  // Flat (source, rank) pairs, each kind's segment sorted by source name, where rank is the
  // position in the contract's list. For sources [erp, crm] the segment is (crm, 1), (erp, 0).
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
  // kind indexes c.sources, which check leaves parallel to kinds, and begin[kind + 1] closes its
  // segment. An unlisted source yields nothing, and its fact is ignored rather than refused.
  std::optional<std::uint32_t> rank(std::uint32_t kind, std::string_view source) const {
    auto first = entries.begin() + begin[kind], last = entries.begin() + begin[kind + 1];
    auto it = std::lower_bound(first, last, source, [](const auto& e, std::string_view s) { return e.first < s; });
    if (it == last || it->first != source) return std::nullopt;
    return it->second;
  }
};

// Reads the document; its paths are real only when a reason is wanted.
template <bool W>
Result<Environment> read(const Contract& c, const Value& doc, const Diagnosis<W>& why) {
  Environment env;
  // Shape.
  const typename Diagnosis<W>::Path at;
  if (!why.exact(doc, at, {"inputs", "facts", "complete"})) return malformed();
  const Value& inputs = *doc.member("inputs");
  const Value& facts = *doc.member("facts");
  const Value& complete = *doc.member("complete");
  const auto inputs_at = at.member("inputs"), facts_at = at.member("facts"), complete_at = at.member("complete");
  if (!why.object(inputs, inputs_at) || !why.array(facts, facts_at) || !why.array(complete, complete_at))
    return malformed();
  // The count is as much a shape rule as the others; checking it first keeps
  // the work below proportional to what is accepted.
  if (facts.size > kMaxFacts)
    return malformed(why.note(Rule::TooManyFacts, facts_at, facts.size, " facts, more than 10000"));
  std::string_view previous_id;
  std::size_t carried = 0;  // fields over all facts: the most cells there can be
  for (std::size_t i = 0; i < facts.size; ++i) {
    const Value& f = facts.items()[i];
    const auto fact = facts_at.index(i);
    std::string_view id, kind, source;
    if (!why.exact(f, fact, {"id", "kind", "source", "fields"}) || !name_member(why, f, fact, "id", id) ||
        !name_member(why, f, fact, "kind", kind) || !name_member(why, f, fact, "source", source))
      return malformed();
    const Value& fields = *f.member("fields");
    const auto fields_at = fact.member("fields");
    if (!why.object(fields, fields_at)) return malformed();
    for (const Member& m : fields.members())
      if (!why.name(fields_at.member(m.key()), m.key())) return malformed();
    carried += fields.size;
    // Strictly ascending, so a repeated id is refused as out of order as well. The first fact has
    // nothing to compare with.
    if (env.fact_count > 0 && !(previous_id < id))
      return malformed(why.note(Rule::FactOrder, fact.member("id"), "id ", Quoted{id}, " does not come after ",
                                Quoted{previous_id}, ": fact ids ascend in byte order"));
    previous_id = id;
    ++env.fact_count;
  }
  const CompletenessEntry* previous = nullptr;
  // Reserved up front so that push_back never reallocates: previous points into env.complete and
  // must stay valid from one entry to the next.
  env.complete.reserve(complete.size);
  for (std::size_t i = 0; i < complete.size; ++i) {
    const Value& e = complete.items()[i];
    const auto entry_at = complete_at.index(i);
    CompletenessEntry entry;
    if (!why.exact(e, entry_at, {"kind", "source", "asOf"}) || !name_member(why, e, entry_at, "kind", entry.kind) ||
        !name_member(why, e, entry_at, "source", entry.source))
      return malformed();
    const Value& as_of = *e.member("asOf");
    auto n = as_of.is_string() ? parse_integer(as_of.text()) : std::nullopt;
    if (!n || *n < 0)
      return malformed(why.note(Rule::AsOfSpelling, entry_at.member("asOf"), Described{as_of},
                                " is not a string holding a canonical decimal integer of 0 or more"));
    entry.as_of = *n;
    // Pairs compare by kind first, then by source; equal pairs fail too, so a duplicate (kind,
    // source) entry is refused.
    if (previous && !(std::pair(previous->kind, previous->source) < std::pair(entry.kind, entry.source)))
      return malformed(why.note(Rule::CompletenessOrder, entry_at, "the entry for ", Quoted{entry.kind}, " from ",
                                Quoted{entry.source}, " does not come after the one for ", Quoted{previous->kind},
                                " from ", Quoted{previous->source}, ": entries ascend by kind, then source"));
    env.complete.push_back(entry);
    previous = &env.complete.back();
  }
  // Input names are judged here, still within the shape pass, before any input is looked up
  // against the contract.
  for (const Member& m : inputs.members())
    if (!why.name(inputs_at.member(m.key()), m.key())) return malformed();

  // Conformance of the inputs. Names are ASCII here, so member() finds them.
  if (inputs.size != c.inputs.size() && why.wanted()) {
    for (const Member& m : inputs.members())
      if (!c.input_index(m.key()))
        return nonconforming(why.note(Rule::UndeclaredInput, inputs_at.member(m.key()), "input ", Quoted{m.key()},
                                      " is not declared by the contract"));
  }
  env.inputs.reserve(c.inputs.size());
  for (const InputDeclaration& in : c.inputs) {
    const Value* v = inputs.member(in.name);
    if (!v)
      return nonconforming(why.note(Rule::MissingInput, inputs_at, "input ", Quoted{in.name},
                                    " is missing: the contract declares it as ", type_word(in.type.name)));
    Scalar s;
    if (!why.scalar(Rule::ValueSpelling, *v, inputs_at.member(in.name), in.type, s)) return nonconforming();
    env.inputs.push_back(s);
  }
  // Every declared input is there, so more members means one undeclared.
  if (inputs.size != c.inputs.size()) return nonconforming();

  // Admission, then typing of the admitted facts, in document order.
  const SourceRanks ranks(c);
  // Required (non-optional) fields per kind, compared below with what each fact carries.
  std::vector<std::uint32_t> required(c.kinds.size(), 0);
  for (std::size_t k = 0; k < c.kinds.size(); ++k)
    for (const FieldDeclaration& f : c.kinds[k].fields) required[k] += !f.optional;
  for (CompletenessEntry& e : env.complete) {
    auto k = c.kind_index(e.kind);
    // An entry counts for a kind only when the kind is declared and the source is listed for it.
    // Otherwise it stays in complete, marked kNoKind.
    e.vouches_for = k && ranks.rank(*k, e.source) ? *k : kNoKind;
  }
  // Sized once: growing by doubling would hold the old and the new list at once.
  env.facts.reserve(facts.size);
  env.cells.reserve(carried);
  for (std::size_t i = 0; i < facts.size; ++i) {
    const Value& f = facts.items()[i];
    // These members exist and are strings: the shape pass refused any fact without them.
    const std::string_view id = f.member("id")->text();
    const std::string_view source = f.member("source")->text();
    auto k = c.kind_index(f.member("kind")->text());
    auto rank = k ? ranks.rank(*k, source) : std::nullopt;
    // Undeclared kind or unlisted source: the fact's field values are never checked, and it shows
    // only in ignored and fact_count.
    if (!rank) {
      env.ignored.push_back(id);
      continue;
    }
    const KindDeclaration& kind = c.kinds[*k];
    const auto& declared = kind.fields;
    const Value& fields = *f.member("fields");
    const auto fact_at = facts_at.index(i), fields_at = fact_at.member("fields");
    const std::uint32_t first = std::uint32_t(env.cells.size());
    // Both lists are in byte order (names are ASCII). Each member is searched
    // for, not walked to, so a kind of many fields costs a fact little.
    auto d = declared.begin();
    std::uint32_t carried_required = 0;
    for (const Member& m : fields.members()) {
      if (d == declared.end() || d->name != m.key())  // facts often carry every field
        d = std::lower_bound(d, declared.end(), m.key(),
                             [](const FieldDeclaration& s, std::string_view n) { return s.name < n; });
      if (d == declared.end() || d->name != m.key())
        return nonconforming(why.note(Rule::UndeclaredField, fields_at.member(m.key()), "kind ", Quoted{kind.name},
                                      " declares no field ", Quoted{m.key()}));
      Scalar s;
      if (!why.scalar(Rule::ValueSpelling, m.value, fields_at.member(m.key()), d->type, s)) return nonconforming();
      // Cells go in ascending field index, the order that field_value's binary search needs.
      env.cells.push_back(Cell{std::uint32_t(d - declared.begin()), s});
      carried_required += !d->optional;
      // The next member can only match a later declaration.
      ++d;
    }
    // Each matched declaration is distinct, so the count equals required[k] only when every
    // required field is carried. With fields amount (required), note (optional) and paid
    // (required), a fact carrying amount and note has 1 against 2, and find_if names paid.
    if (carried_required != required[*k]) {
      auto lacks = [&](const FieldDeclaration& field) { return !field.optional && !fields.member(field.name); };
      auto missing = std::find_if(declared.begin(), declared.end(), lacks);
      return nonconforming(why.note(Rule::MissingField, fields_at, "fact ", Quoted{id}, " of kind ",
                                    Quoted{kind.name}, " lacks the required field ", Quoted{missing->name}));
    }
    // count is the number of cells pushed for this fact; a fact that carries no fields gets 0.
    env.facts.push_back(Fact{id, source, *k, *rank, first, std::uint32_t(env.cells.size() - first)});
  }
  return env;
}

}  // namespace

Result<Environment> read_environment(const Contract& c, const Value& doc) {
  return read(c, doc, Diagnosis<false>());
}

Result<Environment> read_environment(const Contract& c, const Value& doc, Reason& why) {
  return read(c, doc, Diagnosis<true>(&why));
}

const Scalar& field_value(const Cell* cells, std::uint32_t count, std::uint32_t field) {
  // A default Scalar is Absent; being static, it gives a reference that outlives every call.
  static const Scalar absent;
  const Cell* end = cells + count;
  // cells must ascend by field index, as read pushes them.
  const Cell* it = std::lower_bound(cells, end, field, [](const Cell& c, std::uint32_t f) { return c.field < f; });
  return it != end && it->field == field ? it->value : absent;
}

EnvironmentBuilder& EnvironmentBuilder::inputs(Value object) {
  // When given, the whole object is used by finish in place of any inputs added one by one.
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

// Facts and entries appear in call order, and read_environment refuses them if that order does not
// ascend.
Value EnvironmentBuilder::finish() {
  ObjectBuilder doc(arena_);
  doc.add_static("inputs", whole_inputs_ ? *whole_inputs_ : inputs_.finish())
      .add_static("facts", make_array(arena_, facts_))
      .add_static("complete", make_array(arena_, complete_));
  return doc.finish();
}

}  // namespace tw::contract

#include "contract/facts.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "contract/spelling.h"

namespace tw::contract {

namespace {

// The same set of fields, with equal values.
bool same_fields(Row a, Row b) {
  if (a.count != b.count) return false;
  for (std::uint32_t i = 0; i < a.count; ++i)
    if (a.cells[i].field != b.cells[i].field || !(a.cells[i].value == b.cells[i].value)) return false;
  return true;
}

Row row_of(const Environment& env, std::uint32_t fact) {
  const Fact& f = env.facts[fact];
  return Row{env.cells.data() + f.first, f.count, fact};
}

// Admitted facts grouped by kind: facts[at[k] .. at[k + 1]) are kind k's, in
// document order.
struct ByKind {
  std::vector<std::uint32_t> facts;
  std::vector<std::uint32_t> at;
};

ByKind group_by_kind(const Environment& env, std::size_t kinds) {
  ByKind g{std::vector<std::uint32_t>(env.facts.size()), std::vector<std::uint32_t>(kinds + 1, 0)};
  for (const Fact& f : env.facts) ++g.at[f.kind + 1];
  for (std::size_t k = 0; k < kinds; ++k) g.at[k + 1] += g.at[k];
  std::vector<std::uint32_t> fill(g.at.begin(), g.at.end() - 1);
  for (std::uint32_t i = 0; i < env.facts.size(); ++i) g.facts[fill[env.facts[i].kind]++] = i;
  return g;
}

// One run of facts with equal keys, [p, q) in document order: one row when
// they are all identical; otherwise a conflict, resolved under source order
// when the best-ranked facts agree (their row is kept), else unresolved.
void resolve_run(const Contract& c, const Environment& env, std::string_view kind, const std::uint32_t* p,
                 const std::uint32_t* q, std::vector<Row>& rows, char& unresolved, std::vector<Conflict>& conflicts) {
  const Row lead = row_of(env, *p);
  bool identical = true;
  for (const std::uint32_t* r = p + 1; r != q && identical; ++r) identical = same_fields(lead, row_of(env, *r));
  if (identical) {
    rows.push_back(lead);
    return;
  }
  Conflict conflict{kind, {}, std::nullopt};
  std::uint32_t best = 0xffffffffu;
  for (const std::uint32_t* r = p; r != q; ++r) {
    conflict.facts.push_back(env.facts[*r].id);
    best = std::min(best, env.facts[*r].source_rank);
  }
  if (c.conflicts == ConflictPolicy::SourceOrder) {
    std::optional<std::uint32_t> chosen;
    bool agree = true;
    for (const std::uint32_t* r = p; r != q && agree; ++r) {
      if (env.facts[*r].source_rank != best) continue;
      if (!chosen) chosen = *r;
      else agree = same_fields(row_of(env, *chosen), row_of(env, *r));
    }
    if (agree) {
      conflict.resolved_to = env.facts[*chosen].id;
      rows.push_back(row_of(env, *chosen));
    }
  }
  if (!conflict.resolved_to) unresolved = 1;
  conflicts.push_back(std::move(conflict));
}

// Where a fact's key values stand while one kind's facts are sorted by key.
struct KeyScratch {
  std::vector<const Scalar*> keys;                              // the key values of one kind's facts
  std::vector<std::uint32_t> key_at;                            // per fact: where its key values start
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;  // (first fact, run start)
};

// Kind k's facts [first, last), in document order: sorted by key (stable, so
// each run of equal keys stays in document order), the runs taken in the order
// of their first fact and each resolved.
void keep_kind(const Contract& c, const Environment& env, std::size_t k, std::uint32_t* first, std::uint32_t* last,
               KeyScratch& scratch, Kept& kept, std::vector<Conflict>& conflicts) {
  const KindDeclaration& kind = c.kinds[k];
  // Each fact's key values, looked up once, as sorting compares keys often.
  // Key fields are required, so every fact carries them.
  const std::size_t width = kind.key_fields.size();
  scratch.keys.clear();
  for (const std::uint32_t* p = first; p != last; ++p) {
    scratch.key_at[*p] = std::uint32_t(scratch.keys.size());
    const Row r = row_of(env, *p);
    for (std::uint32_t f : kind.key_fields) scratch.keys.push_back(&field_value(r.cells, r.count, f));
  }
  auto key_order = [&](std::uint32_t x, std::uint32_t y) {
    const Scalar* const* a = scratch.keys.data() + scratch.key_at[x];
    const Scalar* const* b = scratch.keys.data() + scratch.key_at[y];
    for (std::size_t i = 0; i < width; ++i)
      if (int o = compare(*a[i], *b[i])) return o < 0;
    return false;
  };
  std::stable_sort(first, last, key_order);
  auto run_end = [&](const std::uint32_t* p) {
    const std::uint32_t* q = p + 1;
    while (q != last && !key_order(*p, *q)) ++q;
    return q;
  };
  scratch.groups.clear();
  for (const std::uint32_t* p = first; p != last; p = run_end(p))
    scratch.groups.emplace_back(*p, std::uint32_t(p - first));
  std::sort(scratch.groups.begin(), scratch.groups.end());
  for (const auto& group : scratch.groups) {
    const std::uint32_t* p = first + group.second;
    resolve_run(c, env, kind.name, p, run_end(p), kept.rows, kept.unresolved[k], conflicts);
  }
  kept.at[k + 1] = std::uint32_t(kept.rows.size());
}

}  // namespace

// Conflicts and kept facts, kinds in byte order.
Kept keep_facts(const Contract& c, const Environment& env, std::vector<Conflict>& conflicts) {
  const std::size_t kinds = c.kinds.size();
  ByKind grouped = group_by_kind(env, kinds);
  Kept kept{{}, std::vector<std::uint32_t>(kinds + 1, 0), std::vector<char>(kinds, 0)};
  kept.rows.reserve(env.facts.size());
  KeyScratch scratch;
  scratch.key_at.resize(env.facts.size());
  for (std::size_t k = 0; k < kinds; ++k)
    keep_kind(c, env, k, grouped.facts.data() + grouped.at[k], grouped.facts.data() + grouped.at[k + 1], scratch,
              kept, conflicts);
  return kept;
}


std::vector<char> vouched_kinds(const Contract& c, const Environment& env) {
  std::vector<char> vouched(c.kinds.size(), 0);
  for (const CompletenessEntry& e : env.complete) {
    if (e.vouches_for == kNoKind) continue;
    if (c.cutoff && e.as_of < env.inputs[c.cutoff_input].integer) continue;
    vouched[e.vouches_for] = 1;
  }
  return vouched;
}

std::vector<char> complete_kinds(const Contract& c, const Environment& env, const Kept& kept) {
  std::vector<char> complete = vouched_kinds(c, env);
  for (std::size_t k = 0; k < complete.size(); ++k)
    if (kept.unresolved[k]) complete[k] = 0;
  return complete;
}

}  // namespace tw::contract

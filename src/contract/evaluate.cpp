#include "contract/evaluate.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "contract/spelling.h"

namespace tw::contract {

std::optional<std::uint64_t> work(std::uint64_t nodes, std::uint64_t facts, std::uint32_t depth) {
  const unsigned __int128 base = facts == 0 ? 1 : facts;
  unsigned __int128 w = nodes;
  // Each factor is below 2^64 and w stays at most kMaxWork between steps, so
  // no product can leave 128 bits.
  if (w > kMaxWork) return std::nullopt;
  for (std::uint32_t i = 0; i < depth; ++i) {
    w *= base;
    if (w > kMaxWork) return std::nullopt;
  }
  return std::uint64_t(w);
}

namespace {

constexpr std::uint8_t kFalse = 0, kUnknown = 1, kTrue = 2;
constexpr std::uint8_t kConstants = kMaxQuantifierDepth;  // the frame slot of constant operands

// One predicate node in the form the evaluator walks: an operand is a field
// (index) of the fact in frame[slot], slots 0-2 holding the facts bound by the
// enclosing quantifiers, or, in slot 3, constants[index] (inputs, parameters,
// literals).
struct Instruction {
  Op op;
  CmpOp cmp;
  bool text;
  std::uint8_t slot;  // quantifier: the slot it binds
  std::uint8_t lslot, rslot;
  std::uint32_t lindex, rindex;
  std::uint32_t a, b;  // and/or: children [a, a + b); not: a; quantifier: body a, kind b
};

// The truth of "order o satisfies cmp", o in {-1, 0, 1} shifted by one.
constexpr std::uint8_t kCmp[6][3] = {
    {kFalse, kTrue, kFalse},  // eq
    {kTrue, kFalse, kTrue},   // ne
    {kTrue, kFalse, kFalse},  // lt
    {kTrue, kTrue, kFalse},   // le
    {kFalse, kFalse, kTrue},  // gt
    {kFalse, kTrue, kTrue},   // ge
};

// The fields that a fact carries, in field order.
struct Row {
  const Cell* cells = nullptr;
  std::uint32_t count = 0;
};

struct Machine {
  const Instruction* code;
  const std::uint32_t* kids;
  Row frame[kMaxQuantifierDepth];
  const Scalar* constants;
  const Row* kept;               // kept facts, grouped by kind
  const std::uint32_t* kept_at;  // per kind: first row; plus one past the end
  const bool* complete;

  const Scalar& operand(std::uint8_t slot, std::uint32_t index) const {
    if (slot == kConstants) return constants[index];
    return field_value(frame[slot].cells, frame[slot].count, index);
  }

  // Recursion follows the predicate, at most 65 levels deep.
  std::uint8_t eval(std::uint32_t i) {
    const Instruction& c = code[i];
    switch (c.op) {
      case Op::Cmp: {
        const Scalar& l = operand(c.lslot, c.lindex);
        const Scalar& r = operand(c.rslot, c.rindex);
        if (l.tag == Scalar::Tag::Absent || r.tag == Scalar::Tag::Absent) return kUnknown;
        int o;
        if (c.text) {
          const std::size_t n = std::min(l.size, r.size);
          int m = n ? __builtin_memcmp(l.text, r.text, n) : 0;
          if (m == 0) m = (l.size > r.size) - (l.size < r.size);
          o = (m > 0) - (m < 0);
        } else {
          o = (l.integer > r.integer) - (l.integer < r.integer);
        }
        return kCmp[std::size_t(c.cmp)][o + 1];
      }
      case Op::Not:
        return std::uint8_t(kTrue - eval(c.a));
      case Op::And: {
        std::uint8_t t = kTrue;
        for (std::uint32_t k = c.a, e = c.a + c.b; k < e; ++k) {
          const std::uint8_t v = eval(kids[k]);
          if (v == kFalse) return kFalse;
          t = std::min(t, v);
        }
        return t;
      }
      case Op::Or: {
        std::uint8_t t = kFalse;
        for (std::uint32_t k = c.a, e = c.a + c.b; k < e; ++k) {
          const std::uint8_t v = eval(kids[k]);
          if (v == kTrue) return kTrue;
          t = std::max(t, v);
        }
        return t;
      }
      case Op::Exists: {
        // Every fact is looked at: quantifiers do not stop early.
        std::uint8_t t = complete[c.b] ? kFalse : kUnknown;
        for (std::uint32_t k = kept_at[c.b], e = kept_at[c.b + 1]; k < e; ++k) {
          frame[c.slot] = kept[k];
          t = std::max(t, eval(c.a));
        }
        return t;
      }
      case Op::Forall: {
        std::uint8_t t = complete[c.b] ? kTrue : kUnknown;
        for (std::uint32_t k = kept_at[c.b], e = kept_at[c.b + 1]; k < e; ++k) {
          frame[c.slot] = kept[k];
          t = std::min(t, eval(c.a));
        }
        return t;
      }
    }
    return kUnknown;
  }
};

// The same set of fields, with equal values.
bool same_fields(Row a, Row b) {
  if (a.count != b.count) return false;
  for (std::uint32_t i = 0; i < a.count; ++i)
    if (a.cells[i].field != b.cells[i].field || !(a.cells[i].value == b.cells[i].value)) return false;
  return true;
}

Row row_of(const Environment& env, std::uint32_t fact) {
  const Fact& f = env.facts[fact];
  return Row{env.cells.data() + f.first, f.count};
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

// The facts the predicates range over: per kind, one row per key.
struct Kept {
  std::vector<Row> rows;          // grouped by kind
  std::vector<std::uint32_t> at;  // per kind: first row; plus one past the end
  std::vector<char> unresolved;   // per kind: a conflict was left unresolved
};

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

// Conflicts and kept facts, kinds in byte order.
Kept keep_facts(const Contract& c, const Environment& env, ByKind& grouped, std::vector<Conflict>& conflicts) {
  const std::size_t kinds = c.kinds.size();
  Kept kept{{}, std::vector<std::uint32_t>(kinds + 1, 0), std::vector<char>(kinds, 0)};
  kept.rows.reserve(env.facts.size());
  KeyScratch scratch;
  scratch.key_at.resize(env.facts.size());
  for (std::size_t k = 0; k < kinds; ++k)
    keep_kind(c, env, k, grouped.facts.data() + grouped.at[k], grouped.facts.data() + grouped.at[k + 1], scratch,
              kept, conflicts);
  return kept;
}

// The kinds whose facts are complete: vouched for by an entry (as of the
// cutoff, when the contract has one) and no conflict left unresolved.
std::unique_ptr<bool[]> complete_kinds(const Contract& c, const Environment& env, const std::vector<char>& unresolved) {
  const std::size_t kinds = c.kinds.size();
  std::unique_ptr<bool[]> complete(new bool[kinds + 1]());
  for (const CompletenessEntry& e : env.complete) {
    if (e.vouches_for == kNoKind) continue;
    if (c.cutoff && e.as_of < env.inputs[c.cutoff_input].integer) continue;
    complete[e.vouches_for] = true;
  }
  for (std::size_t k = 0; k < kinds; ++k)
    if (unresolved[k]) complete[k] = false;
  return complete;
}

// The predicates in the evaluator's form, with inputs, parameters and
// literals in one table of constants.
struct Program {
  std::vector<Instruction> code;
  std::vector<Scalar> constants;
};

Program compile(const Contract& c, const Environment& env) {
  Program out;
  out.code.resize(c.nodes.size());
  auto place = [&](const Operand& o, std::uint8_t& slot, std::uint32_t& index) {
    if (o.form == Operand::Form::Field) {
      slot = o.slot;
      index = o.index;
      return;
    }
    slot = kConstants;
    index = std::uint32_t(out.constants.size());
    out.constants.push_back(o.form == Operand::Form::Input   ? env.inputs[o.index]
                            : o.form == Operand::Form::Param ? c.policy[o.index].value
                                                             : o.literal);
  };
  for (std::size_t i = 0; i < c.nodes.size(); ++i) {
    const Node& n = c.nodes[i];
    Instruction& x = out.code[i];
    x = Instruction{n.op, n.cmp, false, n.slot, 0, 0, 0, 0, n.first, n.count};
    if (n.op == Op::Exists || n.op == Op::Forall) x.b = n.kind_index;
    if (n.op == Op::Cmp) {
      place(c.operands[n.left], x.lslot, x.lindex);
      place(c.operands[n.right], x.rslot, x.rindex);
      x.text = n.type == TypeName::Text;
    }
  }
  return out;
}

}  // namespace

Result<ContractResult> evaluate(const Contract& c, const Environment& env) {
  if (!work(c.node_count, env.fact_count, c.quantifier_depth))
    return refuse(Code::WorkLimit, "the evaluation exceeds the work limit");

  ContractResult result;
  result.ignored = env.ignored;
  ByKind grouped = group_by_kind(env, c.kinds.size());
  const Kept kept = keep_facts(c, env, grouped, result.conflicts);
  const std::unique_ptr<bool[]> complete = complete_kinds(c, env, kept.unresolved);
  const Program program = compile(c, env);

  Machine m{program.code.data(), c.children.data(), {}, program.constants.data(),
            kept.rows.data(),    kept.at.data(),     complete.get()};
  bool any_false = false, any_unknown = false;
  result.requirements.reserve(c.requirements.size());
  for (const Requirement& r : c.requirements) {
    const Truth t = Truth(m.eval(r.root));
    any_false |= t == Truth::False;
    any_unknown |= t == Truth::Unknown;
    result.requirements.push_back({r.id, t});
  }
  result.decision = any_false     ? Decision::Contradicted
                    : any_unknown ? Decision::Undetermined
                                  : Decision::Supported;
  return result;
}

Result<ContractResult> evaluate(const Contract& c, const Value& environment) {
  TRY(Environment env, read_environment(c, environment));
  return evaluate(c, env);
}

}  // namespace tw::contract

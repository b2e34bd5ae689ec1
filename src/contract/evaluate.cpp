/*
 * Decides every requirement of a checked Contract over an environment. evaluate first bounds the
 * work. It then keeps facts and records conflicts, finds which kinds are complete and compiles the
 * predicates. A Machine runs each requirement's root over the compiled code, binding kept facts to
 * scope slots as quantifiers iterate. The Kleene connectives are computed as minimum and maximum,
 * and not as kTrue minus the value, under FALSE < UNKNOWN < TRUE.
 */
#include "contract/evaluate.h"

#include <algorithm>
#include <optional>
#include <string>

#include "contract/facts.h"
#include "contract/program.h"

namespace tw::contract {

std::optional<std::uint64_t> work(std::uint64_t nodes, std::uint64_t facts, std::uint32_t depth) {
  // No facts count as one, so a contract with quantifiers still costs its node count. For 100
  // nodes, 50 facts and depth 3, w runs 100, 5000, 250000, 12500000; the last exceeds kMaxWork and
  // gives nothing.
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

struct Machine {
  const Instruction* code;
  const std::uint32_t* kids;
  Row frame[kMaxQuantifierDepth];
  const Scalar* constants;
  const Row* kept;               // kept facts, grouped by kind
  const std::uint32_t* kept_at;  // per kind: first row; plus one past the end
  const char* complete;

  // kConstants selects the compiled constant table. Any other slot reads the field of the fact
  // bound at that slot, which is Absent when the fact does not carry it.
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
        // A field the fact does not carry leaves the comparison UNKNOWN, whatever the operator.
        if (l.tag == Scalar::Tag::Absent || r.tag == Scalar::Tag::Absent) return kUnknown;
        return kCmp[std::size_t(c.cmp)][order_of(l, r, c.text) + 1];
      }
      case Op::Not:
        return std::uint8_t(kTrue - eval(c.a));
      // And stops at the first FALSE and otherwise takes the least value, so TRUE, UNKNOWN, TRUE
      // gives UNKNOWN.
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

}  // namespace

Result<ContractResult> evaluate(const Contract& c, const Environment& env) {
  // Decided before keep_facts or compile runs, so a refused evaluation does no work per fact.
  if (!work(c.node_count, env.fact_count, c.quantifier_depth))
    return refuse(Code::WorkLimit, "the evaluation exceeds the work limit");

  ContractResult result;
  result.ignored = env.ignored;
  const Kept kept = keep_facts(c, env, result.conflicts);
  const std::vector<char> complete = complete_kinds(c, env, kept);
  const Program program = compile(c, env);

  // frame starts empty; each quantifier fills its slot before its body reads it.
  Machine m{program.code.data(), c.children.data(), {}, program.constants.data(),
            kept.rows.data(),    kept.at.data(),     complete.data()};
  result.requirements.reserve(c.requirements.size());
  // Requirements are evaluated in the contract's order, by ascending id.
  for (const Requirement& r : c.requirements) result.requirements.push_back({r.id, Truth(m.eval(r.root))});
  result.decision = decision_of(result.requirements);
  return result;
}

Result<ContractResult> evaluate(const Contract& c, const Value& environment) {
  // A refusal from reading the environment is returned unchanged.
  TRY(Environment env, read_environment(c, environment));
  return evaluate(c, env);
}

}  // namespace tw::contract

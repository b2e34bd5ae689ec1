#include "contract/explain.h"

#include <algorithm>
#include <string>
#include <vector>

#include "contract/check.h"
#include "contract/evaluate.h"
#include "contract/facts.h"
#include "contract/program.h"
#include "contract/reason.h"

namespace tw::contract {

namespace {

// ---- evaluating with reasons ---------------------------------------------
//
// The explainer evaluates exactly as evaluate does (and and or stop at the
// first deciding element, quantifiers look at every fact) and keeps, beside
// each value, the reasons for it in one flat list: a reason's parts come
// before it and its span counts them, so a finished subtree is a range at
// the end of the list. A node that does not need a child's reasons cuts
// them off at once, so the list holds only what explains the values so far:
// the decided reasons of a TRUE or FALSE node (a quantifier keeps at most
// kExamples facts' worth), or the UNKNOWN leaves of an UNKNOWN one. Decided
// subtrees never hold UNKNOWN leaves, and an UNKNOWN node keeps the leaves
// of all its UNKNOWN children or none; so a leaf noted once per requirement
// (marked, and unmarked when cut off) is never lost. At most kMostUnknown
// leaves are kept, the rest stand for one "more": with the example limit,
// that bounds the list by the contract, not by the facts.

struct Entry {
  enum class Kind : std::uint8_t { Compared, Example, Quantified, Missing, Incomplete, Conflict, More };
  Kind kind;
  std::uint8_t value = 0;  // Compared, Quantified: the truth; Missing: 1 for the right operand
  std::uint32_t node = 0;  // the cmp or quantifier node
  std::uint32_t span = 1;  // entries of this reason, its parts and itself
  std::uint32_t a = 0;     // Example, Missing: the row; Quantified: facts that meet it; Incomplete: the kind;
                           // Conflict: the conflict
  std::uint32_t b = 0;     // Missing: the field; Quantified: the kind's kept facts
  std::uint32_t rows[kMaxQuantifierDepth] = {};  // Compared: the bound rows
};

struct Explainer {
  const Contract& c;
  const Environment& env;
  const Kept& kept;
  const Program& program;
  const std::vector<char>& complete;
  const std::vector<char>& vouched;
  const std::vector<Conflict>& conflicts;
  Row frame[kMaxQuantifierDepth] = {};
  std::uint32_t frame_row[kMaxQuantifierDepth] = {};
  std::vector<Entry> out;
  // Marks of the UNKNOWN leaves noted for this requirement: per kind, and per
  // (kind, field) a bit per kept fact of the kind, made when first needed.
  std::vector<std::uint32_t> pair_of_operand;      // field operands: their (kind, field) pair
  std::vector<std::uint32_t> pair_kind;            // per pair
  std::vector<std::vector<std::uint64_t>> missing;  // per pair
  std::vector<char> kind_noted;
  std::size_t marked = 0;  // UNKNOWN leaves in out: when none, dropping entries unmarks nothing
  bool more = false;       // out holds the More entry

  Explainer(const Contract& c_, const Environment& env_, const Kept& kept_, const Program& program_,
            const std::vector<char>& complete_, const std::vector<char>& vouched_,
            const std::vector<Conflict>& conflicts_)
      : c(c_), env(env_), kept(kept_), program(program_), complete(complete_), vouched(vouched_),
        conflicts(conflicts_), pair_of_operand(c_.operands.size(), 0), missing(), kind_noted(c_.kinds.size(), 0) {
    // The kind a field operand reads is the kind of the quantifier that binds
    // its variable, fixed by where the operand stands.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;  // (kind << 32 | field, operand)
    std::uint32_t scope[kMaxQuantifierDepth] = {};
    auto walk = [&](auto& self, std::uint32_t i) -> void {
      const Node& n = c.nodes[i];
      switch (n.op) {
        case Op::And:
        case Op::Or:
          for (std::uint32_t k = 0; k < n.count; ++k) self(self, c.children[n.first + k]);
          break;
        case Op::Not: self(self, n.first); break;
        case Op::Exists:
        case Op::Forall:
          scope[n.slot] = n.kind_index;
          self(self, n.first);
          break;
        case Op::Cmp:
          for (std::uint32_t o : {n.left, n.right}) {
            const Operand& op = c.operands[o];
            if (op.form == Operand::Form::Field)
              keyed.emplace_back(std::uint64_t(scope[op.slot]) << 32 | op.index, o);
          }
          break;
      }
    };
    for (const Requirement& r : c.requirements) walk(walk, r.root);
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      if (i == 0 || keyed[i].first != keyed[i - 1].first) pair_kind.push_back(std::uint32_t(keyed[i].first >> 32));
      pair_of_operand[keyed[i].second] = std::uint32_t(pair_kind.size() - 1);
    }
    missing.resize(pair_kind.size());
    out.reserve(256);
  }

  const Scalar& operand(std::uint8_t slot, std::uint32_t index) const {
    if (slot == kConstants) return program.constants[index];
    return field_value(frame[slot].cells, frame[slot].count, index);
  }

  // The mark of a missing field: bit of row within its kind, under the pair.
  std::uint64_t* missing_word(std::uint32_t pair, std::uint32_t row, std::uint64_t& bit) {
    const std::uint32_t kind = pair_kind[pair];
    std::vector<std::uint64_t>& bits = missing[pair];
    if (bits.empty()) bits.assign((kept.at[kind + 1] - kept.at[kind] + 63) / 64, 0);
    const std::uint32_t at = row - kept.at[kind];
    bit = std::uint64_t(1) << (at % 64);
    return &bits[at / 64];
  }

  void unmark(const Entry& e) {
    if (e.kind == Entry::Kind::More) {
      more = false;
      return;
    }
    if (e.kind == Entry::Kind::Missing || e.kind == Entry::Kind::Incomplete || e.kind == Entry::Kind::Conflict)
      --marked;
    if (e.kind == Entry::Kind::Missing) {
      const Node& n = c.nodes[e.node];
      std::uint64_t bit;
      *missing_word(pair_of_operand[e.value ? n.right : n.left], e.a, bit) &= ~bit;
    } else if (e.kind == Entry::Kind::Incomplete || e.kind == Entry::Kind::Conflict) {
      kind_noted[c.nodes[e.node].kind_index] = 0;
    }
  }

  // Removes entries [from, to), keeping those after them.
  void drop(std::size_t from, std::size_t to) {
    if (from == to) return;
    if (marked || more)
      for (std::size_t i = from; i < to; ++i) unmark(out[i]);
    if (to == out.size()) out.resize(from);
    else out.erase(out.begin() + std::ptrdiff_t(from), out.begin() + std::ptrdiff_t(to));
  }
  void cut(std::size_t from) { drop(from, out.size()); }

  // Adds an UNKNOWN leaf, unless kMostUnknown are there already: then one
  // More entry says that some are left out. True when added.
  bool leaf(const Entry& e) {
    if (marked == kMostUnknown) {
      if (!more) out.push_back(Entry{Entry::Kind::More});
      more = true;
      return false;
    }
    out.push_back(e);
    ++marked;
    return true;
  }

  void note_missing(std::uint32_t node, bool right) {
    const Node& n = c.nodes[node];
    const Operand& o = c.operands[right ? n.right : n.left];
    std::uint64_t bit;
    std::uint64_t* word = missing_word(pair_of_operand[right ? n.right : n.left], frame_row[o.slot], bit);
    if (*word & bit) return;
    Entry e{Entry::Kind::Missing};
    e.value = right;
    e.node = node;
    e.a = frame_row[o.slot];
    e.b = o.index;
    if (leaf(e)) *word |= bit;
  }

  // Why the kind of a quantifier is not complete: no qualifying entry, and
  // each conflict of it left unresolved. Noted once per requirement.
  void note_kind(std::uint32_t node) {
    const std::uint32_t k = c.nodes[node].kind_index;
    if (kind_noted[k]) return;
    bool noted = false;
    if (!vouched[k]) {
      Entry e{Entry::Kind::Incomplete};
      e.node = node;
      e.a = k;
      noted |= leaf(e);
    }
    if (kept.unresolved[k]) {
      for (std::uint32_t i = 0; i < conflicts.size(); ++i) {
        if (conflicts[i].resolved_to || conflicts[i].kind != c.kinds[k].name) continue;
        Entry e{Entry::Kind::Conflict};
        e.node = node;
        e.a = i;
        noted |= leaf(e);
      }
    }
    kind_noted[k] = noted;
  }

  // Recursion follows the predicate, at most 65 levels deep.
  std::uint8_t eval(std::uint32_t i) {
    const Instruction& x = program.code[i];
    switch (x.op) {
      case Op::Cmp: {
        const Scalar& l = operand(x.lslot, x.lindex);
        const Scalar& r = operand(x.rslot, x.rindex);
        const bool l_absent = l.tag == Scalar::Tag::Absent, r_absent = r.tag == Scalar::Tag::Absent;
        if (l_absent || r_absent) {
          if (l_absent) note_missing(i, false);
          if (r_absent) note_missing(i, true);
          return kUnknown;
        }
        Entry e{Entry::Kind::Compared};
        e.value = kCmp[std::size_t(x.cmp)][order_of(l, r, x.text) + 1];
        e.node = i;
        std::copy(std::begin(frame_row), std::end(frame_row), std::begin(e.rows));
        out.push_back(e);
        return e.value;
      }
      case Op::Not:
        return std::uint8_t(kTrue - eval(x.a));
      case Op::And:
      case Op::Or: {
        // The value that decides (FALSE for and), and the one it starts from.
        const std::uint8_t decides = x.op == Op::And ? kFalse : kTrue;
        const std::uint8_t other = kTrue - decides;
        const std::size_t mark = out.size();
        std::uint8_t t = other;
        for (std::uint32_t k = x.a, e = x.a + x.b; k < e; ++k) {
          const std::size_t m = out.size();
          const std::uint8_t v = eval(c.children[k]);
          if (v == decides) {
            drop(mark, m);
            return v;
          }
          if (v == kUnknown) {
            if (t == other) drop(mark, m);
            t = kUnknown;
          } else if (t == kUnknown) {
            cut(m);  // an element of the other value explains nothing of an UNKNOWN
          }
        }
        return t;
      }
      case Op::Exists:
      case Op::Forall: {
        // Exists looks for TRUE, forall for FALSE; a body that gets closer to
        // it than the value so far replaces the reasons kept.
        const bool exists = x.op == Op::Exists;
        auto closer = [exists](std::uint8_t v, std::uint8_t than) { return exists ? v > than : v < than; };
        const std::uint32_t kind = x.b;
        std::uint8_t t = complete[kind] ? (exists ? kFalse : kTrue) : kUnknown;
        const std::size_t mark = out.size();
        std::uint32_t meeting = 0, shown = 0;
        for (std::uint32_t row = kept.at[kind], end = kept.at[kind + 1]; row < end; ++row) {
          frame[x.slot] = kept.rows[row];
          frame_row[x.slot] = row;
          std::size_t m = out.size();
          const std::uint8_t v = eval(x.a);
          if (closer(v, t)) {
            drop(mark, m);
            m = mark;  // the body's reasons moved down
            t = v;
            meeting = shown = 0;
          } else if (v != t) {
            cut(m);
            continue;
          }
          if (v == kUnknown) continue;
          ++meeting;
          if (shown == kExamples) {
            cut(m);
            continue;
          }
          ++shown;
          Entry e{Entry::Kind::Example};
          e.a = row;
          e.span = std::uint32_t(out.size() - m + 1);
          out.push_back(e);
        }
        if (t == kUnknown) {
          if (!complete[kind]) note_kind(i);
          return t;
        }
        Entry e{Entry::Kind::Quantified};
        e.value = t;
        e.node = i;
        e.a = meeting;
        e.b = kept.at[kind + 1] - kept.at[kind];
        e.span = std::uint32_t(out.size() - mark + 1);
        out.push_back(e);
        return t;
      }
    }
    return kUnknown;
  }

  // Ends a requirement: every mark goes with its entries.
  void clear() {
    cut(0);
  }
};

// ---- writing ---------------------------------------------------------------

Value text(std::string_view s) { return Value::string_view(s); }

// The value as the documents spell it: text, boolean, or a decimal integer in a string.
Value scalar_value(const Scalar& s, Arena& arena) {
  if (s.tag == Scalar::Tag::Text) return text(s.view());
  if (s.tag == Scalar::Tag::Bool) return Value::boolean(s.integer != 0);
  return make_string(arena, std::to_string(s.integer));
}

std::string scalar_text(const Scalar& s) {
  if (s.tag == Scalar::Tag::Text) return quoted(s.view());
  if (s.tag == Scalar::Tag::Bool) return s.integer ? "true" : "false";
  return std::to_string(s.integer);
}

constexpr std::string_view kOpNames[] = {"eq", "ne", "lt", "le", "gt", "ge"};
constexpr std::string_view kOpWords[] = {"equal to",  "different from", "less than",
                                         "at most",   "greater than",   "at least"};

// "erp", "erp or crm", "erp, crm or pos" (or with "and").
std::string listed(const std::vector<std::string_view>& names, std::string_view last = " or ") {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? last : ", ";
    out += names[i];
  }
  return out;
}

struct Writer {
  const Contract& c;
  const Environment& env;
  const Kept& kept;
  const Program& program;
  const std::vector<Conflict>& conflicts;
  const std::vector<Entry>& entries;
  const NodePaths& paths;
  Arena& arena;

  Value string(std::string s) const { return make_string(arena, s); }
  std::string_view fact_id(std::uint32_t row) const { return env.facts[kept.rows[row].fact].id; }

  // The reasons whose entries lie in [from, to), in order.
  Value reasons(std::size_t from, std::size_t to) const {
    std::vector<std::size_t> tops;
    for (std::size_t j = to; j > from; j -= entries[j - 1].span) tops.push_back(j - 1);
    std::reverse(tops.begin(), tops.end());
    std::vector<Value> items;
    items.reserve(tops.size());
    for (std::size_t j : tops) items.push_back(reason(j));
    return make_array(arena, items);
  }

  Value reason(std::size_t j) const {
    const Entry& e = entries[j];
    switch (e.kind) {
      case Entry::Kind::Compared: return compared(e);
      case Entry::Kind::Example: {
        ObjectBuilder o(arena);
        o.add_static("fact", text(fact_id(e.a))).add_static("reasons", reasons(j + 1 - e.span, j));
        return o.finish();
      }
      case Entry::Kind::Quantified: return quantified(e, j);
      case Entry::Kind::Missing: return missing(e);
      case Entry::Kind::Incomplete: return incomplete(e);
      case Entry::Kind::Conflict: return conflict(e);
      case Entry::Kind::More: {
        ObjectBuilder o(arena);
        o.add_static("reason", text("more"))
            .add_static("message", string("more reasons are left out: at most " + std::to_string(kMostUnknown) +
                                          " are listed for a requirement"));
        return o.finish();
      }
    }
    return Value::null();
  }

  // An operand's value where the comparison was made, with where it comes from.
  Value operand(const Entry& e, bool right, std::string& words) const {
    const Node& n = c.nodes[e.node];
    const Operand& o = c.operands[right ? n.right : n.left];
    const Instruction& x = program.code[e.node];
    Scalar v;
    ObjectBuilder out(arena);
    if (o.form == Operand::Form::Field) {
      const Row& row = kept.rows[e.rows[o.slot]];
      v = field_value(row.cells, row.count, o.index);
      const std::string_view id = fact_id(e.rows[o.slot]);
      out.add_static("var", text(o.name)).add_static("field", text(o.field)).add_static("fact", text(id));
      words = std::string(o.name) + "." + std::string(o.field) + " of fact " + std::string(id) + " (" +
              scalar_text(v) + ")";
    } else {
      v = program.constants[right ? x.rindex : x.lindex];
      if (o.form == Operand::Form::Input) {
        out.add_static("input", text(o.name));
        words = "input " + std::string(o.name) + " (" + scalar_text(v) + ")";
      } else if (o.form == Operand::Form::Param) {
        out.add_static("param", text(o.name));
        words = "parameter " + std::string(o.name) + " (" + scalar_text(v) + ")";
      } else {
        words = scalar_text(v);
      }
    }
    out.add_static("value", scalar_value(v, arena));
    return out.finish();
  }

  Value compared(const Entry& e) const {
    const Node& n = c.nodes[e.node];
    std::string left, right;
    ObjectBuilder o(arena);
    o.add_static("reason", text("comparison"))
        .add_static("path", string(paths.node(e.node)))
        .add_static("cmp", text(kOpNames[std::size_t(n.cmp)]))
        .add_static("value", text(truth_name(Truth(e.value))))
        .add_static("left", operand(e, false, left))
        .add_static("right", operand(e, true, right));
    const std::string_view is = e.value == kTrue ? " is " : " is not ";
    o.add_static("message", string(left + std::string(is) + std::string(kOpWords[std::size_t(n.cmp)]) + " " + right));
    return o.finish();
  }

  Value quantified(const Entry& e, std::size_t j) const {
    const Node& n = c.nodes[e.node];
    const bool exists = n.op == Op::Exists;
    const std::string head = std::string(n.var) + " in " + std::string(n.kind) + ": ";
    std::string_view name;
    std::string message;
    const std::string of = std::to_string(e.b);
    if (exists == (e.value == kTrue)) {
      // Exists TRUE: witnesses. Forall FALSE: counterexamples.
      name = exists ? "witness" : "counterexample";
      const std::string_view verb = exists ? " satisfies" : " does not satisfy";
      if (e.a == 1)
        message = head + "fact " + std::string(fact_id(entries[j - 1].a)) + std::string(verb) + " the condition";
      else
        message = head + std::to_string(e.a) + " of the " + of + " facts" + (exists ? " satisfy" : " do not satisfy") +
                  " the condition";
    } else {
      // Exists FALSE, forall TRUE: every fact, over a complete kind.
      name = exists ? "none-holds" : "all-hold";
      if (e.b == 0)
        message = head + "kind " + std::string(n.kind) + " is complete and holds no fact";
      else
        message = head + (exists ? "none of the " : "all ") + of + " facts" +
                  (exists ? " satisfies" : " satisfy") + " the condition, and the kind is complete";
    }
    ObjectBuilder o(arena);
    o.add_static("reason", text(name))
        .add_static("path", string(paths.node(e.node)))
        .add_static("kind", text(n.kind))
        .add_static("var", text(n.var))
        .add_static("count", make_unsigned(arena, e.a))
        .add_static("of", make_unsigned(arena, e.b))
        .add_static("examples", reasons(j + 1 - e.span, j))
        .add_static("message", string(message));
    return o.finish();
  }

  Value missing(const Entry& e) const {
    const Node& n = c.nodes[e.node];
    const Operand& o = c.operands[e.value ? n.right : n.left];
    const std::uint32_t kind = env.facts[kept.rows[e.a].fact].kind;
    const std::string_view kind_name = c.kinds[kind].name, field = c.kinds[kind].fields[e.b].name;
    ObjectBuilder out(arena);
    out.add_static("reason", text("missing-field"))
        .add_static("path", string(paths.operand(e.node, e.value)))
        .add_static("kind", text(kind_name))
        .add_static("field", text(field))
        .add_static("fact", text(fact_id(e.a)))
        .add_static("message", string("fact " + std::string(fact_id(e.a)) + " of kind " + std::string(kind_name) +
                                      " does not carry the optional field " + std::string(field) +
                                      " (" + std::string(o.name) + "." + std::string(field) +
                                      "); a value for it would decide this comparison"));
    return out.finish();
  }

  // "from erp or crm, as of 100 or later"
  std::string qualifying(std::uint32_t kind) const {
    std::string out = "from " + listed(c.sources[kind].sources);
    if (c.cutoff) out += ", as of " + std::to_string(env.inputs[c.cutoff_input].integer) + " or later";
    return out;
  }

  Value incomplete(const Entry& e) const {
    const std::string_view kind = c.kinds[e.a].name;
    const std::uint32_t facts = kept.at[e.a + 1] - kept.at[e.a];
    std::vector<Value> sources;
    for (std::string_view s : c.sources[e.a].sources) sources.push_back(text(s));
    ObjectBuilder out(arena);
    out.add_static("reason", text(facts == 0 ? "no-facts" : "incomplete"))
        .add_static("path", string(paths.node(e.node)))
        .add_static("kind", text(kind))
        .add_static("sources", make_array(arena, sources));
    if (c.cutoff) out.add_static("asOf", make_string(arena, std::to_string(env.inputs[c.cutoff_input].integer)));
    const std::string k(kind);
    out.add_static("message", string((facts == 0 ? "kind " + k + " has no facts and is not known to be complete"
                                                 : "kind " + k + " is not known to be complete") +
                                     "; a completeness entry for it " + qualifying(e.a) + " would decide this"));
    return out.finish();
  }

  Value conflict(const Entry& e) const {
    const Conflict& x = conflicts[e.a];
    std::vector<Value> ids;
    for (std::string_view id : x.facts) ids.push_back(text(id));
    ObjectBuilder out(arena);
    out.add_static("reason", text("conflict"))
        .add_static("path", string(paths.node(e.node)))
        .add_static("kind", text(x.kind))
        .add_static("facts", make_array(arena, ids))
        .add_static("message", string("facts " + listed(x.facts, " and ") + " of kind " +
                                      std::string(x.kind) +
                                      " have one key and different fields, a conflict left unresolved, so the kind "
                                      "is not complete; evidence without the conflict would decide this"));
    return out.finish();
  }
};

// ---- the three answers -----------------------------------------------------

Value refused(Code code, const Reason& why, Arena& arena) {
  ObjectBuilder o(arena);
  o.add_static("refused", text(name_of(code)))
      .add_static("rule", text(rule_name(why.rule)))
      .add_static("path", make_string(arena, why.path))
      .add_static("message", make_string(arena, why.message));
  return o.finish();
}

// The most facts an environment may hold for the contract within the work limit.
std::uint64_t most_facts(const Contract& c) {
  std::uint64_t lo = 0, hi = kMaxFacts;
  while (lo < hi) {
    const std::uint64_t mid = (lo + hi + 1) / 2;
    if (work(c.node_count, mid, c.quantifier_depth)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

Value summary(const Contract& c, Arena& arena) {
  std::vector<Value> ids, inputs, kinds;
  for (const Requirement& r : c.requirements) ids.push_back(text(r.id));
  for (const InputDeclaration& in : c.inputs) inputs.push_back(text(in.name));
  for (const KindDeclaration& k : c.kinds) kinds.push_back(text(k.name));
  ObjectBuilder o(arena);
  o.add_static("id", text(c.id))
      .add_static("version", text(c.version))
      .add_static("requirements", make_array(arena, ids))
      .add_static("inputs", make_array(arena, inputs))
      .add_static("kinds", make_array(arena, kinds))
      .add_static("nodes", make_unsigned(arena, c.node_count))
      .add_static("quantifierDepth", make_unsigned(arena, c.quantifier_depth))
      .add_static("mostFacts", make_unsigned(arena, most_facts(c)));
  return o.finish();
}

Value explained(const Contract& c, const Environment& env, Arena& arena) {
  ContractResult result;
  result.ignored = env.ignored;
  const Kept kept = keep_facts(c, env, result.conflicts);
  const std::vector<char> vouched = vouched_kinds(c, env);
  const std::vector<char> complete = complete_kinds(c, env, kept);
  const Program program = compile(c, env);
  const NodePaths paths(c);

  Explainer x(c, env, kept, program, complete, vouched, result.conflicts);
  Writer w{c, env, kept, program, result.conflicts, x.out, paths, arena};
  std::vector<Value> requirements;
  requirements.reserve(c.requirements.size());
  for (const Requirement& r : c.requirements) {
    const Truth t = Truth(x.eval(r.root));
    result.requirements.push_back({r.id, t});
    ObjectBuilder o(arena);
    o.add_static("id", text(r.id))
        .add_static("value", text(truth_name(t)))
        .add_static("reasons", w.reasons(0, x.out.size()));
    requirements.push_back(o.finish());
    x.clear();
  }
  result.decision = decision_of(result.requirements);

  const Value plain = result_value(result, arena);
  ObjectBuilder o(arena);
  for (const Member& m : plain.members())
    o.add_static(m.key(), m.key() == "requirements" ? make_array(arena, requirements) : m.value);
  return o.finish();
}

}  // namespace

Value explain(const Value& contract, const Value* environment, Arena& arena) {
  Reason why;
  auto c = check(contract, why);
  if (!c) return refused(c.error().code, why, arena);
  if (!environment) return summary(*c, arena);
  auto env = read_environment(*c, *environment, why);
  if (!env) return refused(env.error().code, why, arena);
  if (!work(c->node_count, env->fact_count, c->quantifier_depth)) {
    Reason limit{Rule::WorkLimit, "facts",
                 std::to_string(c->node_count) + " predicate nodes over " + std::to_string(env->fact_count) +
                     " facts, quantifiers nested " + std::to_string(c->quantifier_depth) +
                     " deep: more than 10000000 units of work (this contract allows at most " +
                     std::to_string(most_facts(*c)) + " facts)"};
    return refused(Code::WorkLimit, limit, arena);
  }
  return explained(*c, *env, arena);
}

}  // namespace tw::contract

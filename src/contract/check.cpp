#include "contract/check.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include "canonical/keyed_hash.h"
#include "contract/reason.h"
#include "contract/spelling.h"

namespace tw::contract {

std::optional<std::uint32_t> Contract::input_index(std::string_view name) const {
  auto it = std::lower_bound(inputs.begin(), inputs.end(), name,
                             [](const InputDeclaration& a, std::string_view n) { return a.name < n; });
  if (it == inputs.end() || it->name != name) return std::nullopt;
  return std::uint32_t(it - inputs.begin());
}

std::optional<std::uint32_t> Contract::kind_index(std::string_view name) const {
  auto it = std::lower_bound(kinds.begin(), kinds.end(), name,
                             [](const KindDeclaration& a, std::string_view n) { return a.name < n; });
  if (it == kinds.end() || it->name != name) return std::nullopt;
  return std::uint32_t(it - kinds.begin());
}

namespace {

// ---- shape -------------------------------------------------------------

using Status = Result<void>;

// Every refusal carries the fixed message; the reason, when asked for, has
// been noted by then (the argument only lets a note and a return share a line).
Status malformed(bool = false) { return refuse(Code::ContractMalformed, "the contract was refused"); }
Status ill_formed(bool = false) { return refuse(Code::ContractIllFormed, "the contract was refused"); }

// Reads the document's shape into a Contract, one function per section;
// the paths it descends are real only when a reason is wanted.
template <bool W>
struct Reader {
  using Path = typename Diagnosis<W>::Path;
  Contract& c;
  Diagnosis<W> why;
  std::vector<std::uint32_t> scratch;  // children of open and/or nodes
  std::uint32_t seen = 0;              // predicate nodes read, stored or not
  // Past the node limit the contract is refused anyway; reading goes on for
  // the shape alone and stores nothing, so memory stays bounded.
  bool storing() const { return seen <= kMaxNodes; }
  // Appends item to list and gives its index there, unless past the limit.
  template <class T>
  void store(std::vector<T>& list, const T& item, std::uint32_t& index) {
    if (!storing()) return;
    index = std::uint32_t(list.size());
    list.push_back(item);
  }

  Status document(const Value& doc) {
    const Path at;
    if (!why.exact(doc, at,
                   {"language", "identity", "inputs", "policy", "kinds", "evidence", "evaluation", "requires"}))
      return malformed();
    TRY_VOID(identity(doc, at));
    TRY_VOID(evidence(*doc.member("evidence"), at.member("evidence")));
    TRY_VOID(evaluation(*doc.member("evaluation"), at.member("evaluation")));
    TRY_VOID(inputs(*doc.member("inputs"), at.member("inputs")));
    TRY_VOID(kinds(*doc.member("kinds"), at.member("kinds")));
    TRY_VOID(policy(*doc.member("policy"), at.member("policy")));
    return requirements(*doc.member("requires"), at.member("requires"));
  }

  // A type object; "optional" (true) only in a kind's field.
  bool type_object(const Value& v, const Path& at, bool in_field, ValueType& t, bool* optional) {
    if (!why.object(v, at)) return false;
    const Value* type = v.member("type");
    std::string_view name;
    if (!type) return why.missing_member(at, "type");
    if (!why.string(*type, at.member("type"), name)) return false;
    bool scale = false, currency = false;
    if (name == "text") t.name = TypeName::Text;
    else if (name == "bool") t.name = TypeName::Bool;
    else if (name == "int") t.name = TypeName::Int;
    else if (name == "time") t.name = TypeName::Time;
    else if (name == "decimal") t.name = TypeName::Decimal, scale = true;
    else if (name == "money") t.name = TypeName::Money, scale = currency = true;
    else
      return why.note(Rule::UnknownType, at.member("type"), Quoted{name},
                      " is not a type: text, bool, int, time, decimal or money");
    std::uint32_t takes = 1;  // "type"
    if (scale) {
      const Value* s = v.member("scale");
      if (!s) return why.missing_member(at, "scale");
      // Number text is canonical already; only the range is left to check.
      auto n = s->is_number() ? parse_integer(s->text()) : std::nullopt;
      if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
        return why.note(Rule::ScaleNotInt32, at.member("scale"), Described{*s},
                        " is not an integer in the signed 32-bit range");
      t.scale = std::int32_t(*n);
      ++takes;
    }
    if (currency) {
      const Value* m = v.member("currency");
      if (!m) return why.missing_member(at, "currency");
      if (!why.string(*m, at.member("currency"), t.currency)) return false;
      ++takes;
    }
    if (in_field) {
      if (const Value* o = v.member("optional")) {
        if (!o->is_bool() || !o->flag)
          return why.note(Rule::OptionalNotTrue, at.member("optional"), Described{*o},
                          " is not true: a required field leaves \"optional\" out");
        *optional = true;
        ++takes;
      }
    }
    if (v.size == takes) return true;
    for (const Member& m : v.members()) {
      const std::string_view k = m.key();
      if (k == "type" || (scale && k == "scale") || (currency && k == "currency") || (in_field && k == "optional"))
        continue;
      if (k == "optional")
        return why.note(Rule::UnknownMember, at.member(k), "member \"optional\" is allowed in a kind's fields only");
      return why.unknown_member(at, k);
    }
    return false;
  }

  // `language`, and `identity`: exactly id and version.
  Status identity(const Value& doc, const Path& at) {
    const Value& identity = *doc.member("identity");
    const Path id = at.member("identity");
    if (!why.exact(identity, id, {"id", "version"}) ||
        !why.string(*doc.member("language"), at.member("language"), c.language) ||
        !why.string(*identity.member("id"), id.member("id"), c.id) ||
        !why.string(*identity.member("version"), id.member("version"), c.version))
      return malformed();
    return {};
  }

  // Exactly `sources` (per kind, a list of source names) and `conflicts`.
  Status evidence(const Value& evidence, const Path& at) {
    if (!why.exact(evidence, at, {"sources", "conflicts"})) return malformed();
    std::string_view policy;
    if (!why.string(*evidence.member("conflicts"), at.member("conflicts"), policy)) return malformed();
    if (policy == "unknown") c.conflicts = ConflictPolicy::Unknown;
    else if (policy == "source-order") c.conflicts = ConflictPolicy::SourceOrder;
    else
      return malformed(why.note(Rule::UnknownConflictPolicy, at.member("conflicts"), Quoted{policy},
                                " is not a conflict policy: unknown or source-order"));
    const Value& sources = *evidence.member("sources");
    const Path kinds = at.member("sources");
    if (!why.object(sources, kinds)) return malformed();
    for (const Member& m : sources.members()) {
      const Path list = kinds.member(m.key());
      if (!why.array(m.value, list)) return malformed();
      SourceList s{m.key(), {}};
      s.sources.reserve(m.value.size);
      for (std::size_t i = 0; i < m.value.size; ++i) {
        std::string_view name;
        if (!why.string(m.value.items()[i], list.index(i), name)) return malformed();
        s.sources.push_back(name);
      }
      c.sources.push_back(std::move(s));
    }
    return {};
  }

  // `semantics`, and `cutoff` when present (nothing else).
  Status evaluation(const Value& evaluation, const Path& at) {
    if (!why.object(evaluation, at)) return malformed();
    for (const Member& m : evaluation.members())
      if (m.key() != "semantics" && m.key() != "cutoff") return malformed(why.unknown_member(at, m.key()));
    const Value* semantics = evaluation.member("semantics");
    if (!semantics) return malformed(why.missing_member(at, "semantics"));
    if (!why.string(*semantics, at.member("semantics"), c.semantics)) return malformed();
    if (const Value* cutoff = evaluation.member("cutoff")) {
      std::string_view name;
      if (!why.string(*cutoff, at.member("cutoff"), name)) return malformed();
      c.cutoff = name;
    }
    return {};
  }

  // Each input: its type.
  Status inputs(const Value& inputs, const Path& at) {
    if (!why.object(inputs, at)) return malformed();
    for (const Member& m : inputs.members()) {
      InputDeclaration in{m.key(), {}};
      if (!type_object(m.value, at.member(m.key()), false, in.type, nullptr)) return malformed();
      c.inputs.push_back(in);
    }
    return {};
  }

  // Each kind: exactly `key` (a list of field names) and `fields` (each a type,
  // optionally optional).
  Status kinds(const Value& kinds, const Path& at) {
    if (!why.object(kinds, at)) return malformed();
    for (const Member& m : kinds.members()) {
      const Path kind = at.member(m.key());
      KindDeclaration k;
      k.name = m.key();
      if (!why.exact(m.value, kind, {"key", "fields"})) return malformed();
      const Value& key = *m.value.member("key");
      const Value& fields = *m.value.member("fields");
      const Path key_at = kind.member("key"), fields_at = kind.member("fields");
      if (!why.array(key, key_at) || !why.object(fields, fields_at)) return malformed();
      for (std::size_t i = 0; i < key.size; ++i) {
        std::string_view name;
        if (!why.string(key.items()[i], key_at.index(i), name)) return malformed();
        k.key.push_back(name);
      }
      for (const Member& f : fields.members()) {
        FieldDeclaration field{f.key(), {}, false};
        if (!type_object(f.value, fields_at.member(f.key()), true, field.type, &field.optional)) return malformed();
        k.fields.push_back(field);
      }
      c.kinds.push_back(std::move(k));
    }
    return {};
  }

  // Each parameter: exactly `type`, `value` (a literal of that type) and
  // `policy` (exactly id and version).
  Status policy(const Value& params, const Path& at) {
    if (!why.object(params, at)) return malformed();
    for (const Member& m : params.members()) {
      const Path param = at.member(m.key());
      PolicyParam p;
      p.name = m.key();
      if (!why.exact(m.value, param, {"type", "value", "policy"})) return malformed();
      const Value& id = *m.value.member("policy");
      const Path id_at = param.member("policy");
      if (!type_object(*m.value.member("type"), param.member("type"), false, p.type, nullptr) ||
          !why.scalar(Rule::LiteralSpelling, *m.value.member("value"), param.member("value"), p.type, p.value) ||
          !why.exact(id, id_at, {"id", "version"}) || !why.string(*id.member("id"), id_at.member("id"), p.policy_id) ||
          !why.string(*id.member("version"), id_at.member("version"), p.policy_version))
        return malformed();
      c.policy.push_back(p);
    }
    return {};
  }

  // Each requirement: exactly `id` and `predicate`.
  Status requirements(const Value& requires_, const Path& at) {
    if (!why.array(requires_, at)) return malformed();
    for (std::size_t i = 0; i < requires_.size; ++i) {
      const Value& r = requires_.items()[i];
      const Path req_at = at.index(i);
      Requirement req;
      if (!why.exact(r, req_at, {"id", "predicate"}) || !why.string(*r.member("id"), req_at.member("id"), req.id))
        return malformed();
      const std::uint32_t before = seen;
      TRY_VOID(predicate(*r.member("predicate"), req_at.member("predicate"), 0, req.root, req.quantifier_depth));
      req.nodes = seen - before;
      c.requirements.push_back(req);
    }
    return {};
  }

  // Reads one predicate at the given level; its quantifier nesting goes to qdepth.
  Status predicate(const Value& v, const Path& at, std::uint32_t depth, std::uint32_t& index, std::uint32_t& qdepth) {
    if (depth > kMaxPredicateDepth)
      return malformed(why.note(Rule::PredicateTooDeep, at, "predicates nest more than 65 levels deep"));
    if (!why.object(v, at)) return malformed();
    ++seen;
    Node n;
    qdepth = 0;
    if (v.size == 1) {
      const Member& m = v.members()[0];
      const std::string_view key = m.key();
      if (key == "and" || key == "or") {
        n.op = key == "and" ? Op::And : Op::Or;
        TRY_VOID(junction(m.value, at.member(key), depth, n, qdepth));
      } else if (key == "not") {
        n.op = Op::Not;
        TRY_VOID(predicate(m.value, at.member(key), depth + 1, n.first, qdepth));
      } else {
        return malformed(not_a_predicate(at));
      }
    } else if (v.size == 3) {
      if (const Value* cmp = v.member("cmp")) {
        TRY_VOID(comparison(v, at, *cmp, n));
      } else {
        TRY_VOID(quantifier(v, at, depth, n, qdepth));
      }
    } else {
      return malformed(not_a_predicate(at));
    }
    store(c.nodes, n, index);
    return {};
  }

  bool not_a_predicate(const Path& at) const {
    return why.note(Rule::UnknownPredicate, at,
                    "not a predicate: its members must be and, or, not, cmp/left/right, exists/in/where or "
                    "forall/in/holds");
  }

  // The elements of an and/or, stored as the node's children.
  Status junction(const Value& elements, const Path& at, std::uint32_t depth, Node& n, std::uint32_t& qdepth) {
    if (!why.array(elements, at)) return malformed();
    const std::size_t mark = scratch.size();
    for (std::size_t i = 0; i < elements.size; ++i) {
      std::uint32_t child = 0, q = 0;
      TRY_VOID(predicate(elements.items()[i], at.index(i), depth + 1, child, q));
      qdepth = std::max(qdepth, q);
      if (storing()) scratch.push_back(child);
    }
    if (storing()) {
      n.first = std::uint32_t(c.children.size());
      n.count = std::uint32_t(scratch.size() - mark);
      c.children.insert(c.children.end(), scratch.begin() + std::ptrdiff_t(mark), scratch.end());
    }
    scratch.resize(mark);
    return {};
  }

  // {cmp, left, right}.
  Status comparison(const Value& v, const Path& at, const Value& cmp, Node& n) {
    n.op = Op::Cmp;
    const Value* left = v.member("left");
    const Value* right = v.member("right");
    if (!left || !right) return malformed(not_a_predicate(at));
    const std::string_view o = cmp.is_string() ? cmp.text() : std::string_view();
    if (o == "eq") n.cmp = CmpOp::Eq;
    else if (o == "ne") n.cmp = CmpOp::Ne;
    else if (o == "lt") n.cmp = CmpOp::Lt;
    else if (o == "le") n.cmp = CmpOp::Le;
    else if (o == "gt") n.cmp = CmpOp::Gt;
    else if (o == "ge") n.cmp = CmpOp::Ge;
    else
      return malformed(why.note(Rule::UnknownOperator, at.member("cmp"), Described{cmp},
                                " is not an operator: eq, ne, lt, le, gt or ge"));
    TRY_VOID(operand(*left, at.member("left"), n.left));
    return operand(*right, at.member("right"), n.right);
  }

  // {exists, in, where} or {forall, in, holds}.
  Status quantifier(const Value& v, const Path& at, std::uint32_t depth, Node& n, std::uint32_t& qdepth) {
    std::string_view form, body_name;
    if (v.member("exists")) n.op = Op::Exists, form = "exists", body_name = "where";
    else if (v.member("forall")) n.op = Op::Forall, form = "forall", body_name = "holds";
    else return malformed(not_a_predicate(at));
    const Value* body = v.member(body_name);
    const Value* in = v.member("in");
    if (!body || !in) return malformed(not_a_predicate(at));
    if (!why.string(*v.member(form), at.member(form), n.var) || !why.string(*in, at.member("in"), n.kind))
      return malformed();
    TRY_VOID(predicate(*body, at.member(body_name), depth + 1, n.first, qdepth));
    ++qdepth;
    return {};
  }

  // {input}, {param}, {of, lit} or {var, field}.
  Status operand(const Value& v, const Path& at, std::uint32_t& index) {
    Operand o;
    if (!why.object(v, at)) return malformed();
    if (v.size == 1) {
      const Member& m = v.members()[0];
      if (m.key() == "input") o.form = Operand::Form::Input;
      else if (m.key() == "param") o.form = Operand::Form::Param;
      else return malformed(not_an_operand(at));
      if (!why.string(m.value, at.member(m.key()), o.name)) return malformed();
    } else if (v.size == 2) {
      if (const Value* of = v.member("of")) {
        const Value* lit = v.member("lit");
        if (!lit) return malformed(not_an_operand(at));
        if (!type_object(*of, at.member("of"), false, o.of, nullptr) ||
            !why.scalar(Rule::LiteralSpelling, *lit, at.member("lit"), o.of, o.literal))
          return malformed();
        o.form = Operand::Form::Literal;
      } else {
        o.form = Operand::Form::Field;
        const Value* var = v.member("var");
        const Value* field = v.member("field");
        if (!var || !field) return malformed(not_an_operand(at));
        if (!why.string(*var, at.member("var"), o.name) || !why.string(*field, at.member("field"), o.field))
          return malformed();
      }
    } else {
      return malformed(not_an_operand(at));
    }
    store(c.operands, o, index);
    return {};
  }

  bool not_an_operand(const Path& at) const {
    return why.note(Rule::UnknownOperand, at, "not an operand: its members must be input, param, lit/of or var/field");
  }
};

// ---- static rules --------------------------------------------------------

// The failures below point into the document by index or name, written only
// when a reason is wanted.
template <bool W>
bool version_rule(const Diagnosis<W>& why, const typename Diagnosis<W>::Path& at, std::string_view version) {
  return is_version(version) ||
         why.note(Rule::VersionSpelling, at, Quoted{version},
                  " breaks the version rule: 1 to 64 bytes, an ASCII letter or digit, then letters, digits, \"+\", "
                  "\"-\" or \".\"");
}

bool type_rule(const ValueType& t) {
  if (t.name == TypeName::Decimal) return t.scale >= 0 && t.scale <= 18;
  if (t.name == TypeName::Money) {
    if (t.scale < 0 || t.scale > 18 || t.currency.size() != 3) return false;
    for (char ch : t.currency)
      if (ch < 'A' || ch > 'Z') return false;
  }
  return true;
}

// The type rule, with the place of the type object.
template <bool W>
bool type_rule(const Diagnosis<W>& why, const typename Diagnosis<W>::Path& at, const ValueType& t) {
  if (type_rule(t)) return true;
  if (t.scale < 0 || t.scale > 18)
    return why.note(Rule::ScaleRange, at.member("scale"), "scale ", t.scale, " is outside 0 to 18");
  return why.note(Rule::CurrencySpelling, at.member("currency"), "currency ", Quoted{t.currency},
                  " is not three upper-case letters A to Z");
}

std::string type_text(const ValueType& t) {
  std::string out(type_word(t.name));
  if (t.name == TypeName::Decimal) out += " (scale " + std::to_string(t.scale) + ")";
  if (t.name == TypeName::Money)
    out += " (scale " + std::to_string(t.scale) + ", currency " + quoted(t.currency) + ")";
  return out;
}

struct Binding {
  std::string_view var;
  std::uint32_t kind;
};

template <bool W>
struct Checker {
  Contract& c;
  Diagnosis<W> why;
  Binding scope[kMaxQuantifierDepth];
  std::uint32_t depth = 0;

  // Where a node (or one of its operands) stands; written only when wanted.
  std::string at(std::uint32_t node, std::string_view tail = {}) const {
    if constexpr (W) return NodePaths(c).node(node).append(tail);
    return {};
  }
  std::string operand_at(std::uint32_t node, bool right, std::string_view tail) const {
    if constexpr (W) return NodePaths(c).operand(node, right).append(tail);
    return {};
  }

  // The operand's type, resolving its reference; nothing, with the reason
  // noted, when it has none.
  std::optional<ValueType> operand_type(std::uint32_t node, bool right) {
    Operand& o = c.operands[right ? c.nodes[node].right : c.nodes[node].left];
    switch (o.form) {
      case Operand::Form::Input: {
        auto i = c.input_index(o.name);
        if (!i) {
          why.note_at(Rule::UndeclaredInput, operand_at(node, right, ".input"), "input ", Quoted{o.name},
                      " is not declared");
          return std::nullopt;
        }
        o.index = *i;
        return c.inputs[*i].type;
      }
      case Operand::Form::Param: {
        auto it = std::lower_bound(c.policy.begin(), c.policy.end(), o.name,
                                   [](const PolicyParam& p, std::string_view n) { return p.name < n; });
        if (it == c.policy.end() || it->name != o.name) {
          why.note_at(Rule::UndeclaredParam, operand_at(node, right, ".param"), "policy parameter ", Quoted{o.name},
                      " is not declared");
          return std::nullopt;
        }
        o.index = std::uint32_t(it - c.policy.begin());
        return it->type;
      }
      case Operand::Form::Literal:
        if (!type_rule(o.of)) {
          if (why.wanted()) {
            Reason r;
            const Trail none;
            type_rule(Diagnosis<true>(&r), none, o.of);
            why.note_at(r.rule, operand_at(node, right, ".of." + r.path), r.message);
          }
          return std::nullopt;
        }
        return o.of;
      case Operand::Form::Field:
        for (std::uint32_t s = depth; s-- > 0;) {
          if (scope[s].var != o.name) continue;
          const KindDeclaration& kind = c.kinds[scope[s].kind];
          const auto& fields = kind.fields;
          auto it = std::lower_bound(fields.begin(), fields.end(), o.field,
                                     [](const FieldDeclaration& f, std::string_view n) { return f.name < n; });
          if (it == fields.end() || it->name != o.field) {
            why.note_at(Rule::UndeclaredField, operand_at(node, right, ".field"), "kind ", Quoted{kind.name},
                        " declares no field ", Quoted{o.field});
            return std::nullopt;
          }
          o.slot = std::uint8_t(s);
          o.index = std::uint32_t(it - fields.begin());
          return it->type;
        }
        why.note_at(Rule::UnboundVariable, operand_at(node, right, ".var"), "variable ", Quoted{o.name},
                    " is not bound by an enclosing exists or forall");
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The static rules of one predicate: non-empty and/or, quantifiers over
  // declared kinds with fresh names at most three deep, comparisons of
  // operands that resolve to one type (ordered types for the order operators).
  Status predicate(std::uint32_t index) {
    Node& n = c.nodes[index];
    switch (n.op) {
      case Op::Not:
        return predicate(n.first);
      case Op::And:
      case Op::Or:
        if (n.count == 0)
          return ill_formed(why.note_at(Rule::EmptyJunction, at(index), n.op == Op::And ? "and" : "or",
                                        " has no elements"));
        for (std::uint32_t i = 0; i < n.count; ++i) TRY_VOID(predicate(c.children[n.first + i]));
        return {};
      case Op::Exists:
      case Op::Forall: {
        const std::string_view form = n.op == Op::Exists ? ".exists" : ".forall";
        if (!is_name(n.var)) {
          if (why.wanted()) {
            Reason r;
            Diagnosis<true>(&r).name(Trail(), n.var);
            why.note_at(r.rule, at(index, form), r.message);
          }
          return ill_formed();
        }
        if (depth >= kMaxQuantifierDepth)
          return ill_formed(why.note_at(Rule::QuantifiersTooDeep, at(index), "quantifiers nest more than 3 deep"));
        for (std::uint32_t s = 0; s < depth; ++s)
          if (scope[s].var == n.var)
            return ill_formed(why.note_at(Rule::ShadowedVariable, at(index, form), "variable ", Quoted{n.var},
                                          " is already bound by an enclosing quantifier"));
        auto k = c.kind_index(n.kind);
        if (!k)
          return ill_formed(why.note_at(Rule::UndeclaredKind, at(index, ".in"), "kind ", Quoted{n.kind},
                                        " is not declared"));
        n.kind_index = *k;
        n.slot = std::uint8_t(depth);
        scope[depth++] = {n.var, *k};
        Status ok = predicate(n.first);
        --depth;
        return ok;
      }
      case Op::Cmp: {
        auto l = operand_type(index, false);
        if (!l) return ill_formed();
        auto r = operand_type(index, true);
        if (!r) return ill_formed();
        if (!(*l == *r))
          return ill_formed(W && why.note_at(Rule::TypeMismatch, at(index), "the left side is ", type_text(*l),
                                             ", the right side ", type_text(*r)));
        n.type = l->name;
        if (!l->ordered() && n.cmp != CmpOp::Eq && n.cmp != CmpOp::Ne)
          return ill_formed(why.note_at(Rule::UnorderedComparison, at(index, ".cmp"), type_word(l->name),
                                        " values compare with eq and ne only"));
        return {};
      }
    }
    return ill_formed();
  }
};

// Structural classes: two nodes get the same class exactly when they have the
// same form, names, operators, operands and literals, recursively. Children
// precede their parents in the node array, so one forward pass suffices.
std::vector<std::uint32_t> structural_classes(const Contract& c) {
  std::vector<std::uint32_t> cls(c.nodes.size());
  KeyedMap<std::string, std::uint32_t> seen;  // classes numbered in node order, whatever the key
  std::string sig;
  auto put_text = [&](std::string_view s) {
    const std::uint32_t n = std::uint32_t(s.size());
    sig.append(reinterpret_cast<const char*>(&n), sizeof n).append(s);
  };
  auto put_int = [&](std::uint64_t v) { sig.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto put_operand = [&](const Operand& o) {
    put_int(std::uint64_t(o.form));
    put_text(o.name);
    put_text(o.field);
    if (o.form == Operand::Form::Literal) {
      put_int(std::uint64_t(o.of.name));
      put_int(std::uint64_t(std::int64_t(o.of.scale)));
      put_text(o.of.currency);
      put_int(std::uint64_t(o.literal.tag));
      put_int(std::uint64_t(o.literal.integer));
      put_text(o.literal.view());
    }
  };
  for (std::size_t i = 0; i < c.nodes.size(); ++i) {
    const Node& n = c.nodes[i];
    sig.clear();
    put_int(std::uint64_t(n.op));
    switch (n.op) {
      case Op::And:
      case Op::Or:
        put_int(n.count);
        for (std::uint32_t k = 0; k < n.count; ++k) put_int(cls[c.children[n.first + k]]);
        break;
      case Op::Not:
        put_int(cls[n.first]);
        break;
      case Op::Exists:
      case Op::Forall:
        put_text(n.var);
        put_text(n.kind);
        put_int(cls[n.first]);
        break;
      case Op::Cmp:
        put_int(std::uint64_t(n.cmp));
        put_operand(c.operands[n.left]);
        put_operand(c.operands[n.right]);
        break;
    }
    cls[i] = seen.try_emplace(sig, std::uint32_t(seen.size())).first->second;
  }
  return cls;
}

// No and holds both X and not X; no requirement is the negation of another.
template <bool W>
bool not_contradictory(const Contract& c, const Diagnosis<W>& why) {
  const std::vector<std::uint32_t> cls = structural_classes(c);
  std::vector<std::uint32_t> present;
  auto negates_one_of = [&](std::uint32_t node) {
    const Node& n = c.nodes[node];
    return n.op == Op::Not && std::binary_search(present.begin(), present.end(), cls[n.first]);
  };
  for (const Node& n : c.nodes) {
    if (n.op != Op::And) continue;
    present.clear();
    for (std::uint32_t k = 0; k < n.count; ++k) present.push_back(cls[c.children[n.first + k]]);
    std::sort(present.begin(), present.end());
    for (std::uint32_t k = 0; k < n.count; ++k)
      if (negates_one_of(c.children[n.first + k]))
        return W && why.note_at(Rule::ContradictoryAnd, NodePaths(c).node(c.children[n.first + k]),
                                "an and holds both a predicate and its negation");
  }
  present.clear();
  for (const Requirement& r : c.requirements) present.push_back(cls[r.root]);
  std::sort(present.begin(), present.end());
  for (std::size_t i = 0; i < c.requirements.size(); ++i)
    if (negates_one_of(c.requirements[i].root))
      return W && why.note_at(Rule::ContradictoryRequirements, NodePaths(c).node(c.requirements[i].root),
                              "requirement ", Quoted{c.requirements[i].id}, " is the negation of another requirement");
  return true;
}

// The position of the first name that repeats an earlier one, if any.
std::optional<std::size_t> first_repeat(const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::string_view, std::size_t>> sorted;
  sorted.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) sorted.emplace_back(names[i], i);
  std::sort(sorted.begin(), sorted.end());
  std::optional<std::size_t> first;
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].first == sorted[i - 1].first && (!first || sorted[i].second < *first)) first = sorted[i].second;
  return first;
}

template <bool W>
Status kind_rules(KindDeclaration& k, const Diagnosis<W>& why, const typename Diagnosis<W>::Path& at) {
  const auto key = at.member("key"), fields = at.member("fields");
  if (!why.name(at, k.name)) return ill_formed();
  if (k.fields.empty())
    return ill_formed(why.note(Rule::KindWithoutFields, fields, "kind ", Quoted{k.name}, " declares no field"));
  if (k.key.empty()) return ill_formed(why.note(Rule::EmptyKey, key, "kind ", Quoted{k.name}, " has an empty key"));
  if (auto i = first_repeat(k.key))
    return ill_formed(why.note(Rule::RepeatedKeyField, key.index(*i), "field ", Quoted{k.key[*i]},
                               " is named twice in the key"));
  for (const FieldDeclaration& f : k.fields)
    if (!why.name(fields.member(f.name), f.name) || !type_rule(why, fields.member(f.name), f.type))
      return ill_formed();
  for (std::size_t i = 0; i < k.key.size(); ++i) {
    const std::string_view name = k.key[i];
    auto it = std::lower_bound(k.fields.begin(), k.fields.end(), name,
                               [](const FieldDeclaration& f, std::string_view n) { return f.name < n; });
    if (it == k.fields.end() || it->name != name)
      return ill_formed(why.note(Rule::UndeclaredKeyField, key.index(i), "the key names ", Quoted{name},
                                 ", which kind ", Quoted{k.name}, " does not declare"));
    if (it->optional)
      return ill_formed(why.note(Rule::OptionalKeyField, key.index(i), "the key names ", Quoted{name},
                                 ", an optional field: every fact must carry its key"));
    k.key_fields.push_back(std::uint32_t(it - k.fields.begin()));
  }
  return {};
}

// Names are ASCII by now, so byte order and key order agree: both lists are
// sorted the same way and must name the same kinds.
template <bool W>
Status source_rules(const Contract& c, const Diagnosis<W>& why, const typename Diagnosis<W>::Path& at) {
  for (std::size_t i = 0; i < std::max(c.sources.size(), c.kinds.size()); ++i) {
    const bool kind_first = i < c.kinds.size() && (i == c.sources.size() || c.kinds[i].name < c.sources[i].kind);
    if (kind_first)
      return ill_formed(why.note(Rule::MissingSources, at, "kind ", Quoted{c.kinds[i].name},
                                 " has no list of sources"));
    if (i == c.kinds.size() || c.sources[i].kind != c.kinds[i].name)
      return ill_formed(why.note(Rule::SourcesOfUndeclaredKind, at.member(c.sources[i].kind), "kind ",
                                 Quoted{c.sources[i].kind}, " is not declared"));
    const SourceList& s = c.sources[i];
    const auto list = at.member(s.kind);
    if (s.sources.empty())
      return ill_formed(why.note(Rule::EmptySources, list, "kind ", Quoted{s.kind}, " has no source"));
    if (auto r = first_repeat(s.sources))
      return ill_formed(why.note(Rule::RepeatedSource, list.index(*r), "source ", Quoted{s.sources[*r]},
                                 " is listed twice"));
    for (std::size_t j = 0; j < s.sources.size(); ++j)
      if (!why.name(list.index(j), s.sources[j])) return ill_formed();
  }
  return {};
}

template <bool W>
Status well_formed(Contract& c, const Diagnosis<W>& why) {
  const typename Diagnosis<W>::Path doc;
  const auto evaluation = doc.member("evaluation"), evidence = doc.member("evidence");
  if (c.language != "work-contract-1")
    return ill_formed(why.note(Rule::UnsupportedLanguage, doc.member("language"), "language ", Quoted{c.language},
                               " is not supported: only \"work-contract-1\""));
  if (c.semantics != "kleene-1")
    return ill_formed(why.note(Rule::UnsupportedSemantics, evaluation.member("semantics"),
                               "semantics ", Quoted{c.semantics}, " is not supported: only \"kleene-1\""));
  const auto identity = doc.member("identity");
  if (!why.name(identity.member("id"), c.id) || !version_rule(why, identity.member("version"), c.version))
    return ill_formed();

  const auto inputs = doc.member("inputs");
  for (const InputDeclaration& in : c.inputs)
    if (!why.name(inputs.member(in.name), in.name) || !type_rule(why, inputs.member(in.name), in.type))
      return ill_formed();

  const auto kinds = doc.member("kinds");
  for (KindDeclaration& k : c.kinds) TRY_VOID(kind_rules(k, why, kinds.member(k.name)));

  TRY_VOID(source_rules(c, why, evidence.member("sources")));

  if (c.cutoff) {
    const auto cutoff = evaluation.member("cutoff");
    auto i = c.input_index(*c.cutoff);
    if (!i)
      return ill_formed(why.note(Rule::UndeclaredCutoff, cutoff, "the cutoff names ", Quoted{*c.cutoff},
                                 ", which is not a declared input"));
    if (c.inputs[*i].type.name != TypeName::Time)
      return ill_formed(why.note(Rule::CutoffNotTime, cutoff, "the cutoff names input ", Quoted{*c.cutoff},
                                 " of type ", type_word(c.inputs[*i].type.name), ", not time"));
    c.cutoff_input = *i;
  }

  const auto policy = doc.member("policy");
  for (const PolicyParam& p : c.policy) {
    const auto param = policy.member(p.name), id = param.member("policy");
    if (!why.name(param, p.name) || !type_rule(why, param.member("type"), p.type) ||
        !why.name(id.member("id"), p.policy_id) || !version_rule(why, id.member("version"), p.policy_version))
      return ill_formed();
  }

  const auto requires_ = doc.member("requires");
  if (c.requirements.empty())
    return ill_formed(why.note(Rule::NoRequirements, requires_, "a contract needs at least one requirement"));
  if (c.requirements.size() > kMaxRequirements)
    return ill_formed(why.note(Rule::TooManyRequirements, requires_, c.requirements.size(),
                               " requirements, more than 64"));
  for (std::size_t i = 0; i < c.requirements.size(); ++i) {
    const Requirement& r = c.requirements[i];
    const auto requirement = requires_.index(i), id = requirement.member("id");
    if (!why.name(id, r.id)) return ill_formed();
    if (i > 0 && !(c.requirements[i - 1].id < r.id))
      return ill_formed(why.note(Rule::RequirementOrder, id, "id ", Quoted{r.id}, " does not come after ",
                                 Quoted{c.requirements[i - 1].id}, ": ids ascend in byte order"));
    c.node_count += r.nodes;
    c.quantifier_depth = std::max(c.quantifier_depth, r.quantifier_depth);
  }
  if (c.node_count > kMaxNodes)
    return ill_formed(why.note(Rule::TooManyNodes, requires_, c.node_count, " predicate nodes, more than 512"));
  for (std::size_t i = 0; i < c.requirements.size(); ++i) {
    const auto requirement = requires_.index(i);
    if (c.requirements[i].quantifier_depth > kMaxQuantifierDepth)
      return ill_formed(why.note(Rule::QuantifiersTooDeep, requirement.member("predicate"),
                                 c.requirements[i].quantifier_depth, " quantifiers nest in each other, more than 3"));
  }

  Checker<W> checker{c, why, {}, 0};
  for (const Requirement& r : c.requirements) TRY_VOID(checker.predicate(r.root));
  if (!not_contradictory(c, why)) return ill_formed();
  return {};
}

template <bool W>
Result<Contract> checked(const Value& doc, const Diagnosis<W>& why) {
  Contract c;
  Reader<W> reader{c, why, {}, 0};
  TRY_VOID(reader.document(doc));
  // Key order is UTF-16 order; the language's maps are in byte order. The
  // two differ only for names that the name rule refuses anyway.
  auto by = [](auto member) {
    return [member](const auto& a, const auto& b) { return a.*member < b.*member; };
  };
  std::sort(c.inputs.begin(), c.inputs.end(), by(&InputDeclaration::name));
  std::sort(c.policy.begin(), c.policy.end(), by(&PolicyParam::name));
  std::sort(c.kinds.begin(), c.kinds.end(), by(&KindDeclaration::name));
  std::sort(c.sources.begin(), c.sources.end(), by(&SourceList::kind));
  for (KindDeclaration& k : c.kinds) std::sort(k.fields.begin(), k.fields.end(), by(&FieldDeclaration::name));
  TRY_VOID(well_formed(c, why));
  return c;
}

}  // namespace

Result<Contract> check(const Value& doc) { return checked(doc, Diagnosis<false>()); }

Result<Contract> check(const Value& doc, Reason& why) { return checked(doc, Diagnosis<true>(&why)); }

}  // namespace tw::contract

#include "contract/check.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include "canonical/keyed_hash.h"
#include "contract/spelling.h"

namespace tw::contract {

std::optional<std::uint32_t> Contract::input_index(std::string_view name) const {
  auto it = std::lower_bound(inputs.begin(), inputs.end(), name,
                             [](const InputSpec& a, std::string_view n) { return a.name < n; });
  if (it == inputs.end() || it->name != name) return std::nullopt;
  return std::uint32_t(it - inputs.begin());
}

std::optional<std::uint32_t> Contract::kind_index(std::string_view name) const {
  auto it = std::lower_bound(kinds.begin(), kinds.end(), name,
                             [](const KindSpec& a, std::string_view n) { return a.name < n; });
  if (it == kinds.end() || it->name != name) return std::nullopt;
  return std::uint32_t(it - kinds.begin());
}

namespace {

// ---- shape -------------------------------------------------------------

bool string_member(const Value& o, std::string_view key, std::string_view& out) {
  const Value* m = o.member(key);
  if (!m || !m->is_string()) return false;
  out = m->text();
  return true;
}

bool read_type(const Value& v, bool in_field, ValueType& t, bool* optional) {
  if (!v.is_object()) return false;
  const Value* type = v.member("type");
  if (!type || !type->is_string()) return false;
  const std::string_view name = type->text();
  std::uint32_t takes = 1;  // "type"
  bool scale = false, currency = false;
  if (name == "text") t.name = TypeName::Text;
  else if (name == "bool") t.name = TypeName::Bool;
  else if (name == "int") t.name = TypeName::Int;
  else if (name == "time") t.name = TypeName::Time;
  else if (name == "decimal") t.name = TypeName::Decimal, scale = true;
  else if (name == "money") t.name = TypeName::Money, scale = currency = true;
  else return false;
  if (scale) {
    const Value* s = v.member("scale");
    if (!s || !s->is_number()) return false;
    // Number text is canonical already; only the range is left to check.
    auto n = parse_integer(s->text());
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
      return false;
    t.scale = std::int32_t(*n);
    ++takes;
  }
  if (currency) {
    const Value* c = v.member("currency");
    if (!c || !c->is_string()) return false;
    t.currency = c->text();
    ++takes;
  }
  if (in_field) {
    if (const Value* o = v.member("optional")) {
      if (!o->is_bool() || !o->flag) return false;
      *optional = true;
      ++takes;
    }
  }
  return v.size == takes;  // any member beyond those taken
}

bool read_literal(const Value& v, const ValueType& t, Scalar& out) {
  auto s = read_scalar(v, t);
  if (!s) return false;
  out = *s;
  return true;
}

struct Reader {
  Contract& c;
  std::vector<std::uint32_t> scratch;  // children of open and/or nodes
  std::uint32_t seen = 0;              // predicate nodes read, stored or not
  // Past the node limit the contract is refused anyway; reading goes on for
  // the shape alone and stores nothing, so memory stays bounded.
  bool storing() const { return seen <= kMaxNodes; }

  bool operand(const Value& v, std::uint32_t& index) {
    Operand o;
    if (!v.is_object()) return false;
    if (v.size == 1) {
      const Member& m = v.members()[0];
      if (m.key() == "input") o.form = Operand::Form::Input;
      else if (m.key() == "param") o.form = Operand::Form::Param;
      else return false;
      if (!m.value.is_string()) return false;
      o.name = m.value.text();
    } else if (v.size == 2) {
      if (const Value* of = v.member("of")) {
        const Value* lit = v.member("lit");
        if (!lit || !read_type(*of, false, o.of, nullptr) || !read_literal(*lit, o.of, o.literal)) return false;
        o.form = Operand::Form::Literal;
      } else {
        o.form = Operand::Form::Field;
        if (!string_member(v, "var", o.name) || !string_member(v, "field", o.field)) return false;
      }
    } else {
      return false;
    }
    if (storing()) {
      index = std::uint32_t(c.operands.size());
      c.operands.push_back(o);
    }
    return true;
  }

  // Reads one predicate at the given level; its quantifier nesting goes to qdepth.
  bool predicate(const Value& v, std::uint32_t depth, std::uint32_t& index, std::uint32_t& qdepth) {
    if (depth > kMaxPredicateDepth || !v.is_object()) return false;
    ++seen;
    Node n;
    qdepth = 0;
    if (v.size == 1) {
      const Member& m = v.members()[0];
      const std::string_view key = m.key();
      if (key == "and" || key == "or") {
        n.op = key == "and" ? Op::And : Op::Or;
        if (!m.value.is_array()) return false;
        const std::size_t mark = scratch.size();
        for (const Value& e : m.value.items()) {
          std::uint32_t child = 0, q = 0;
          if (!predicate(e, depth + 1, child, q)) return false;
          qdepth = std::max(qdepth, q);
          if (storing()) scratch.push_back(child);
        }
        if (storing()) {
          n.first = std::uint32_t(c.children.size());
          n.count = std::uint32_t(scratch.size() - mark);
          c.children.insert(c.children.end(), scratch.begin() + std::ptrdiff_t(mark), scratch.end());
        }
        scratch.resize(mark);
      } else if (key == "not") {
        n.op = Op::Not;
        if (!predicate(m.value, depth + 1, n.first, qdepth)) return false;
      } else {
        return false;
      }
    } else if (v.size == 3) {
      if (const Value* cmp = v.member("cmp")) {
        n.op = Op::Cmp;
        const Value* left = v.member("left");
        const Value* right = v.member("right");
        if (!left || !right || !cmp->is_string()) return false;
        const std::string_view o = cmp->text();
        if (o == "eq") n.cmp = CmpOp::Eq;
        else if (o == "ne") n.cmp = CmpOp::Ne;
        else if (o == "lt") n.cmp = CmpOp::Lt;
        else if (o == "le") n.cmp = CmpOp::Le;
        else if (o == "gt") n.cmp = CmpOp::Gt;
        else if (o == "ge") n.cmp = CmpOp::Ge;
        else return false;
        if (!operand(*left, n.left) || !operand(*right, n.right)) return false;
      } else {
        const Value* body;
        if (v.member("exists")) n.op = Op::Exists, body = v.member("where");
        else if (v.member("forall")) n.op = Op::Forall, body = v.member("holds");
        else return false;
        if (!body || !string_member(v, n.op == Op::Exists ? "exists" : "forall", n.var) ||
            !string_member(v, "in", n.kind))
          return false;
        if (!predicate(*body, depth + 1, n.first, qdepth)) return false;
        ++qdepth;
      }
    } else {
      return false;
    }
    if (storing()) {
      index = std::uint32_t(c.nodes.size());
      c.nodes.push_back(n);
    }
    return true;
  }

  bool document(const Value& doc) {
    if (!exactly(doc, {"language", "identity", "inputs", "policy", "kinds", "evidence", "evaluation", "requires"}))
      return false;
    const Value& identity = *doc.member("identity");
    const Value& evidence = *doc.member("evidence");
    const Value& evaluation = *doc.member("evaluation");
    if (!exactly(identity, {"id", "version"}) || !exactly(evidence, {"sources", "conflicts"})) return false;
    if (!evaluation.is_object() || !evaluation.member("semantics") ||
        evaluation.size != (evaluation.member("cutoff") ? 2u : 1u))
      return false;

    std::string_view policy;
    if (!string_member(evidence, "conflicts", policy)) return false;
    if (policy == "unknown") c.conflicts = ConflictPolicy::Unknown;
    else if (policy == "source-order") c.conflicts = ConflictPolicy::SourceOrder;
    else return false;

    if (!string_member(doc, "language", c.language) || !string_member(identity, "id", c.id) ||
        !string_member(identity, "version", c.version))
      return false;

    const Value& inputs = *doc.member("inputs");
    if (!inputs.is_object()) return false;
    for (const Member& m : inputs.members()) {
      InputSpec in{m.key(), {}};
      if (!read_type(m.value, false, in.type, nullptr)) return false;
      c.inputs.push_back(in);
    }

    const Value& kinds = *doc.member("kinds");
    if (!kinds.is_object()) return false;
    for (const Member& m : kinds.members()) {
      KindSpec k;
      k.name = m.key();
      if (!exactly(m.value, {"key", "fields"})) return false;
      const Value& key = *m.value.member("key");
      const Value& fields = *m.value.member("fields");
      if (!key.is_array() || !fields.is_object()) return false;
      for (const Value& e : key.items()) {
        if (!e.is_string()) return false;
        k.key.push_back(e.text());
      }
      for (const Member& f : fields.members()) {
        FieldSpec spec{f.key(), {}, false};
        if (!read_type(f.value, true, spec.type, &spec.optional)) return false;
        k.fields.push_back(spec);
      }
      c.kinds.push_back(std::move(k));
    }

    const Value& sources = *evidence.member("sources");
    if (!sources.is_object()) return false;
    for (const Member& m : sources.members()) {
      if (!m.value.is_array()) return false;
      SourceList s{m.key(), {}};
      for (const Value& e : m.value.items()) {
        if (!e.is_string()) return false;
        s.sources.push_back(e.text());
      }
      c.sources.push_back(std::move(s));
    }

    const Value& params = *doc.member("policy");
    if (!params.is_object()) return false;
    for (const Member& m : params.members()) {
      PolicyParam p;
      p.name = m.key();
      if (!exactly(m.value, {"type", "value", "policy"})) return false;
      const Value& id = *m.value.member("policy");
      if (!read_type(*m.value.member("type"), false, p.type, nullptr) ||
          !read_literal(*m.value.member("value"), p.type, p.value) || !exactly(id, {"id", "version"}) ||
          !string_member(id, "id", p.policy_id) || !string_member(id, "version", p.policy_version))
        return false;
      c.policy.push_back(p);
    }

    if (!string_member(evaluation, "semantics", c.semantics)) return false;
    if (const Value* cutoff = evaluation.member("cutoff")) {
      if (!cutoff->is_string()) return false;
      c.cutoff = cutoff->text();
    }

    const Value& requires_ = *doc.member("requires");
    if (!requires_.is_array()) return false;
    for (const Value& r : requires_.items()) {
      Requirement req;
      if (!exactly(r, {"id", "predicate"}) || !string_member(r, "id", req.id)) return false;
      const std::uint32_t before = seen;
      if (!predicate(*r.member("predicate"), 0, req.root, req.quantifier_depth)) return false;
      req.nodes = seen - before;
      c.requirements.push_back(req);
    }
    return true;
  }
};

// ---- static rules --------------------------------------------------------

bool type_rule(const ValueType& t) {
  if (t.name == TypeName::Decimal) return t.scale >= 0 && t.scale <= 18;
  if (t.name == TypeName::Money) {
    if (t.scale < 0 || t.scale > 18 || t.currency.size() != 3) return false;
    for (char ch : t.currency)
      if (ch < 'A' || ch > 'Z') return false;
  }
  return true;
}

struct Binding {
  std::string_view var;
  std::uint32_t kind;
};

struct Checker {
  Contract& c;
  Binding scope[kMaxQuantifierDepth];
  std::uint32_t depth = 0;

  std::optional<ValueType> operand_type(Operand& o) {
    switch (o.form) {
      case Operand::Form::Input: {
        auto i = c.input_index(o.name);
        if (!i) return std::nullopt;
        o.index = *i;
        return c.inputs[*i].type;
      }
      case Operand::Form::Param: {
        auto it = std::lower_bound(c.policy.begin(), c.policy.end(), o.name,
                                   [](const PolicyParam& p, std::string_view n) { return p.name < n; });
        if (it == c.policy.end() || it->name != o.name) return std::nullopt;
        o.index = std::uint32_t(it - c.policy.begin());
        return it->type;
      }
      case Operand::Form::Literal:
        if (!type_rule(o.of)) return std::nullopt;
        return o.of;
      case Operand::Form::Field:
        for (std::uint32_t s = depth; s-- > 0;) {
          if (scope[s].var != o.name) continue;
          const auto& fields = c.kinds[scope[s].kind].fields;
          auto it = std::lower_bound(fields.begin(), fields.end(), o.field,
                                     [](const FieldSpec& f, std::string_view n) { return f.name < n; });
          if (it == fields.end() || it->name != o.field) return std::nullopt;
          o.slot = std::uint8_t(s);
          o.index = std::uint32_t(it - fields.begin());
          return it->type;
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool predicate(std::uint32_t index) {
    Node& n = c.nodes[index];
    switch (n.op) {
      case Op::Not:
        return predicate(n.first);
      case Op::And:
      case Op::Or:
        if (n.count == 0) return false;
        for (std::uint32_t i = 0; i < n.count; ++i)
          if (!predicate(c.children[n.first + i])) return false;
        return true;
      case Op::Exists:
      case Op::Forall: {
        if (!is_name(n.var) || depth >= kMaxQuantifierDepth) return false;
        for (std::uint32_t s = 0; s < depth; ++s)
          if (scope[s].var == n.var) return false;
        auto k = c.kind_index(n.kind);
        if (!k) return false;
        n.kind_index = *k;
        n.slot = std::uint8_t(depth);
        scope[depth++] = {n.var, *k};
        const bool ok = predicate(n.first);
        --depth;
        return ok;
      }
      case Op::Cmp: {
        auto l = operand_type(c.operands[n.left]);
        auto r = operand_type(c.operands[n.right]);
        if (!l || !r || !(*l == *r)) return false;
        n.type = l->name;
        return l->ordered() || n.cmp == CmpOp::Eq || n.cmp == CmpOp::Ne;
      }
    }
    return false;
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
bool not_contradictory(const Contract& c) {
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
      if (negates_one_of(c.children[n.first + k])) return false;
  }
  present.clear();
  for (const Requirement& r : c.requirements) present.push_back(cls[r.root]);
  std::sort(present.begin(), present.end());
  for (const Requirement& r : c.requirements)
    if (negates_one_of(r.root)) return false;
  return true;
}

template <class T>
bool no_repeats(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

bool well_formed(Contract& c) {
  if (c.language != "work-contract-1" || c.semantics != "kleene-1" || !is_name(c.id) || !is_version(c.version))
    return false;

  for (const InputSpec& in : c.inputs)
    if (!is_name(in.name) || !type_rule(in.type)) return false;

  for (KindSpec& k : c.kinds) {
    if (!is_name(k.name) || k.fields.empty() || k.key.empty() || !no_repeats(k.key)) return false;
    for (const FieldSpec& f : k.fields)
      if (!is_name(f.name) || !type_rule(f.type)) return false;
    for (std::string_view name : k.key) {
      auto it = std::lower_bound(k.fields.begin(), k.fields.end(), name,
                                 [](const FieldSpec& f, std::string_view n) { return f.name < n; });
      if (it == k.fields.end() || it->name != name || it->optional) return false;
      k.key_fields.push_back(std::uint32_t(it - k.fields.begin()));
    }
  }

  // Names are ASCII now, so byte order and key order agree: both lists are
  // sorted the same way and must name the same kinds.
  if (c.sources.size() != c.kinds.size()) return false;
  for (std::size_t i = 0; i < c.kinds.size(); ++i) {
    const SourceList& s = c.sources[i];
    if (s.kind != c.kinds[i].name || s.sources.empty() || !no_repeats(s.sources)) return false;
    for (std::string_view name : s.sources)
      if (!is_name(name)) return false;
  }

  if (c.cutoff) {
    auto i = c.input_index(*c.cutoff);
    if (!i || c.inputs[*i].type.name != TypeName::Time) return false;
    c.cutoff_input = *i;
  }

  for (const PolicyParam& p : c.policy)
    if (!is_name(p.name) || !type_rule(p.type) || !is_name(p.policy_id) || !is_version(p.policy_version))
      return false;

  if (c.requirements.empty() || c.requirements.size() > kMaxRequirements) return false;
  for (std::size_t i = 0; i < c.requirements.size(); ++i) {
    const Requirement& r = c.requirements[i];
    if (!is_name(r.id) || (i > 0 && !(c.requirements[i - 1].id < r.id))) return false;
    c.node_count += r.nodes;
    c.quantifier_depth = std::max(c.quantifier_depth, r.quantifier_depth);
  }
  if (c.node_count > kMaxNodes || c.quantifier_depth > kMaxQuantifierDepth) return false;

  Checker checker{c, {}, 0};
  for (const Requirement& r : c.requirements)
    if (!checker.predicate(r.root)) return false;
  return not_contradictory(c);
}

}  // namespace

Result<Contract> check(const Value& doc) {
  Contract c;
  Reader reader{c, {}, 0};
  if (!reader.document(doc)) return refuse(std::string(kContractMalformed), "the contract was refused");
  // Key order is UTF-16 order; the language's maps are in byte order. The
  // two differ only for names that the name rule refuses anyway.
  auto by = [](auto member) {
    return [member](const auto& a, const auto& b) { return a.*member < b.*member; };
  };
  std::sort(c.inputs.begin(), c.inputs.end(), by(&InputSpec::name));
  std::sort(c.policy.begin(), c.policy.end(), by(&PolicyParam::name));
  std::sort(c.kinds.begin(), c.kinds.end(), by(&KindSpec::name));
  std::sort(c.sources.begin(), c.sources.end(), by(&SourceList::kind));
  for (KindSpec& k : c.kinds) std::sort(k.fields.begin(), k.fields.end(), by(&FieldSpec::name));
  if (!well_formed(c)) return refuse(std::string(kContractIllFormed), "the contract was refused");
  return c;
}

}  // namespace tw::contract

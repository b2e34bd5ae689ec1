// Why a contract or an environment is refused: a Rule (a stable kebab-case
// name; docs/contract.md lists every one), the JSON path of the offending
// place and a one-line message. check and read_environment write a Reason
// only when a caller passes one; the module functions never do, so their
// refusals stay the fixed ones and a call that is not asked costs nothing:
// paths live on the stack while reading and messages are built on failure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "canonical/value.h"
#include "contract/contract.h"
#include "contract/spelling.h"

namespace tw::contract {

enum class Rule : std::uint8_t {
  // Shape, of either document.
  NotAnObject,
  NotAString,
  NotAnArray,
  MissingMember,
  UnknownMember,
  // Shape of a contract.
  UnknownConflictPolicy,
  UnknownType,
  ScaleNotInt32,
  OptionalNotTrue,
  LiteralSpelling,
  PredicateTooDeep,
  UnknownPredicate,
  UnknownOperator,
  UnknownOperand,
  // Static rules of a contract, in the order they are applied.
  UnsupportedLanguage,
  UnsupportedSemantics,
  NameSpelling,  // also the environment's names
  VersionSpelling,
  ScaleRange,
  CurrencySpelling,
  KindWithoutFields,
  EmptyKey,
  RepeatedKeyField,
  UndeclaredKeyField,
  OptionalKeyField,
  MissingSources,
  SourcesOfUndeclaredKind,
  EmptySources,
  RepeatedSource,
  UndeclaredCutoff,
  CutoffNotTime,
  NoRequirements,
  TooManyRequirements,
  RequirementOrder,
  TooManyNodes,
  QuantifiersTooDeep,
  EmptyJunction,
  ShadowedVariable,
  UndeclaredKind,
  UndeclaredInput,  // also an environment's input the contract does not declare
  UndeclaredParam,
  UnboundVariable,
  UndeclaredField,  // also a fact's field its kind does not declare
  TypeMismatch,
  UnorderedComparison,
  ContradictoryAnd,
  ContradictoryRequirements,
  // The environment.
  TooManyFacts,
  FactOrder,
  AsOfSpelling,
  CompletenessOrder,
  MissingInput,
  ValueSpelling,
  MissingField,
  // The evaluation.
  WorkLimit,
  Count  // not a rule: the number of rules
};

inline constexpr std::string_view kRuleNames[] = {
    "not-an-object", "not-a-string", "not-an-array", "missing-member", "unknown-member",
    "unknown-conflict-policy", "unknown-type", "scale-not-int32", "optional-not-true", "literal-spelling",
    "predicate-too-deep", "unknown-predicate", "unknown-operator", "unknown-operand",
    "unsupported-language", "unsupported-semantics", "name-spelling", "version-spelling", "scale-range",
    "currency-spelling", "kind-without-fields", "empty-key", "repeated-key-field", "undeclared-key-field",
    "optional-key-field", "missing-sources", "sources-of-undeclared-kind", "empty-sources", "repeated-source",
    "undeclared-cutoff", "cutoff-not-time", "no-requirements", "too-many-requirements", "requirement-order",
    "too-many-nodes", "quantifiers-too-deep", "empty-junction", "shadowed-variable", "undeclared-kind",
    "undeclared-input", "undeclared-param", "unbound-variable", "undeclared-field", "type-mismatch",
    "unordered-comparison", "contradictory-and", "contradictory-requirements",
    "too-many-facts", "fact-order", "as-of-spelling", "completeness-order", "missing-input", "value-spelling",
    "missing-field",
    "work-limit",
};
static_assert(std::size(kRuleNames) == static_cast<std::size_t>(Rule::Count), "one name for every rule");

constexpr std::string_view rule_name(Rule r) { return kRuleNames[static_cast<std::size_t>(r)]; }

struct Reason {
  Rule rule = Rule::Count;
  std::string path;  // "" is the document itself
  std::string message;
};

// Paths are written as members and elements from the document down:
// `requires[2].predicate.and[1].left`. A member name made of ASCII letters,
// digits, "_" and "-" (and not starting with a digit or "-") is written
// `.name`; any other as `["..."]`, a JSON string.
void append_member(std::string& path, std::string_view name);
void append_index(std::string& path, std::size_t i);

// A path while descending a document, on the stack: each level points to
// its parent and nothing is written until a failure asks for it. So each
// level is a named variable of the descent; a child of a temporary would
// dangle once stored, and does not compile (as with FieldPath).
class Trail {
 public:
  Trail() = default;  // the document
  Trail member(std::string_view name) const& { return Trail(this, name, 0, true); }
  Trail index(std::size_t i) const& { return Trail(this, {}, i, false); }
  Trail member(std::string_view name) const&& = delete;
  Trail index(std::size_t i) const&& = delete;
  std::string written() const;

 private:
  Trail(const Trail* parent, std::string_view name, std::size_t i, bool member)
      : parent_(parent), name_(name), index_(i), member_(member) {}
  void write(std::string& out) const;

  const Trail* parent_ = nullptr;
  std::string_view name_;
  std::size_t index_ = 0;
  bool member_ = false;
};

// A text as a message shows it: a JSON string of at most 64 bytes of the
// text (cut at a character boundary, then "..."), so a message stays one
// line whatever the document holds.
std::string quoted(std::string_view text);
// What a value is, for a message: its quoted text, its number, or its type.
std::string described(const Value& v);
// What a value of the type is spelt as: "a string holding a canonical decimal integer".
std::string_view spelling_of(const ValueType& t);
std::string_view type_word(TypeName t);

// Pieces of a message, made into text only when a reason is wanted: a text
// quoted as above, and a value described as above.
struct Quoted {
  std::string_view text;
};
struct Described {
  const Value& value;
};

// A path for a reading that no one asked the reason of: nothing at all, so
// descending costs what it cost before reasons existed.
struct NoTrail {
  NoTrail member(std::string_view) const { return {}; }
  NoTrail index(std::size_t) const { return {}; }
};

// The failures of one reading. Diagnosis<true> writes the first into the
// Reason it was given; Diagnosis<false> is the reading no one asked about,
// whose paths are NoTrail and whose notes compile to nothing. Every method
// that finds a fault notes it and returns false, so a reader says
// `if (!why.exact(v, at, {...})) return malformed();`.
template <bool Wanted>
class Diagnosis {
 public:
  using Path = std::conditional_t<Wanted, Trail, NoTrail>;

  Diagnosis() requires(!Wanted) : out_(nullptr) {}
  explicit Diagnosis(Reason* out) requires(Wanted) : out_(out) {}
  static constexpr bool wanted() { return Wanted; }

  // Notes rule at the path, the message joined from pieces (texts, Quoted,
  // Described, integers); always false. Nothing is made unless wanted.
  template <class... Pieces>
  bool note(Rule rule, const Path& at, const Pieces&... pieces) const {
    if constexpr (Wanted) set(rule, at.written(), pieces...);
    return false;
  }
  // The same for a path already written (static rules find places by index).
  template <class... Pieces>
  bool note_at(Rule rule, std::string path, const Pieces&... pieces) const {
    if constexpr (Wanted) set(rule, std::move(path), pieces...);
    return false;
  }

  bool object(const Value& v, const Path& at) const { return v.is_object() || not_a(Rule::NotAnObject, v, at); }
  bool array(const Value& v, const Path& at) const { return v.is_array() || not_a(Rule::NotAnArray, v, at); }
  // A string; its text goes to out.
  bool string(const Value& v, const Path& at, std::string_view& out) const {
    if (!v.is_string()) return not_a(Rule::NotAString, v, at);
    out = v.text();
    return true;
  }
  // An object whose members are exactly names: otherwise not-an-object, the
  // first member (in key order) that is not one of them, or the first name
  // that is missing (in the order given).
  bool exact(const Value& v, const Path& at, std::initializer_list<std::string_view> names) const {
    if (v.is_object() && v.size == names.size()) {
      bool all = true;
      for (std::string_view n : names) all = all && v.member(n);
      if (all) return true;
    }
    if (!object(v, at) || !Wanted) return false;
    for (const Member& m : v.members())
      if (std::find(names.begin(), names.end(), m.key()) == names.end()) return unknown_member(at, m.key());
    for (std::string_view n : names)
      if (!v.member(n)) return missing_member(at, n);
    return false;
  }
  bool unknown_member(const Path& object, std::string_view name) const {
    return note(Rule::UnknownMember, object.member(name), "member ", Quoted{name}, " is not allowed here");
  }
  bool missing_member(const Path& object, std::string_view name) const {
    return note(Rule::MissingMember, object, "member ", Quoted{name}, " is missing");
  }
  // A text that follows the name rule.
  bool name(const Path& at, std::string_view text) const {
    return is_name(text) || note(Rule::NameSpelling, at, Quoted{text}, kNameRule);
  }
  // A value spelt as type t (rule: literal-spelling or value-spelling); the typed value goes to out.
  bool scalar(Rule rule, const Value& v, const Path& at, const ValueType& t, Scalar& out) const {
    auto s = read_scalar(v, t);
    if (!s)
      return note(rule, at, Described{v}, rule == Rule::LiteralSpelling ? " is not a literal" : " is not a value",
                  " of type ", type_word(t.name), ": ", spelling_of(t));
    out = *s;
    return true;
  }

 private:
  static constexpr std::string_view kNameRule =
      " breaks the name rule: 1 to 64 bytes, an ASCII letter, then letters, digits, \"-\", \".\" or \"_\"";

  bool not_a(Rule rule, const Value& v, const Path& at) const {
    const std::string_view expected = rule == Rule::NotAnObject  ? "an object"
                                      : rule == Rule::NotAnArray ? "an array"
                                                                 : "a string";
    return note(rule, at, "expected ", expected, ", found ", Described{v});
  }

  template <class... Pieces>
  void set(Rule rule, std::string path, const Pieces&... pieces) const {
    out_->rule = rule;
    out_->path = std::move(path);
    out_->message.clear();
    (append(out_->message, pieces), ...);
  }
  static void append(std::string& out, std::string_view s) { out.append(s); }
  static void append(std::string& out, const char* s) { out.append(s); }
  static void append(std::string& out, const std::string& s) { out.append(s); }
  static void append(std::string& out, Quoted q) { out.append(quoted(q.text)); }
  static void append(std::string& out, Described d) { out.append(described(d.value)); }
  template <class N>
    requires std::is_integral_v<N>
  static void append(std::string& out, N n) {
    out.append(std::to_string(n));
  }

  Reason* out_;
};

// Where each predicate node and operand of a checked (or fully read)
// contract stands in its document, found from a map of parents made once.
class NodePaths {
 public:
  explicit NodePaths(const Contract& c);
  // requires[i].predicate...; for a cmp's operand, then .left or .right.
  std::string node(std::uint32_t index) const;
  std::string operand(std::uint32_t node, bool right) const;

 private:
  const Contract& c_;
  std::vector<std::uint32_t> parent_;  // kNone for a requirement's root
  std::vector<std::uint32_t> place_;   // the child's position under an and/or; the requirement under none
};

}  // namespace tw::contract

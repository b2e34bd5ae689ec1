// The checked contract in memory: what `check` returns and what evaluation,
// summaries and the package verifier read. Every text is a view into the
// contract document, which must outlive the Contract. After a successful
// check all names are ASCII, every map is sorted by byte order, every
// reference is resolved to an index, and the size limits hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tw::contract {

enum class TypeName : std::uint8_t { Text, Bool, Int, Time, Decimal, Money };

struct ValueType {
  TypeName name = TypeName::Text;
  std::int32_t scale = 0;       // decimal and money
  std::string_view currency;    // money
  bool operator==(const ValueType&) const = default;
  bool ordered() const { return name != TypeName::Text && name != TypeName::Bool; }
};

// A typed value: text, boolean or signed 64-bit integer (int, time, decimal
// and money alike; a boolean is 0 or 1). Absent stands for an optional field
// that a fact does not carry.
struct Scalar {
  enum class Tag : std::uint8_t { Absent, Text, Bool, Int };
  std::int64_t integer = 0;
  const char* text = nullptr;
  std::uint32_t size = 0;
  Tag tag = Tag::Absent;

  std::string_view view() const { return {text, size}; }
  bool operator==(const Scalar& o) const {
    return tag == o.tag && integer == o.integer && view() == o.view();
  }
};

// What the contract declares: its inputs, its policy parameters and the kinds
// of fact it reads, each with its fields.
struct InputDeclaration {
  std::string_view name;
  ValueType type;
};

struct PolicyParam {
  std::string_view name;
  ValueType type;
  Scalar value;
  std::string_view policy_id;
  std::string_view policy_version;
};

struct FieldDeclaration {
  std::string_view name;
  ValueType type;
  bool optional = false;
};

struct KindDeclaration {
  std::string_view name;
  std::vector<std::string_view> key;      // in the document's order
  std::vector<FieldDeclaration> fields;   // by byte order of name
  std::vector<std::uint32_t> key_fields;  // indices into fields, parallel to key
};

// The sources that may report facts of a kind, in order of precedence.
struct SourceList {
  std::string_view kind;
  std::vector<std::string_view> sources;
};

enum class ConflictPolicy : std::uint8_t { Unknown, SourceOrder };

enum class Op : std::uint8_t { And, Or, Not, Cmp, Exists, Forall };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct Operand {
  enum class Form : std::uint8_t { Input, Param, Literal, Field };
  Form form = Form::Input;
  std::string_view name;   // input, param or variable name
  std::string_view field;  // field operand: the field
  ValueType of;            // literal: its declared type
  Scalar literal;
  // Resolved by check: input, param or field index; for a field, the scope
  // slot of its variable (the quantifier nesting level that binds it).
  std::uint32_t index = 0;
  std::uint8_t slot = 0;
};

// Predicates are a flat array; a node's children come before it.
struct Node {
  Op op = Op::And;
  CmpOp cmp = CmpOp::Eq;
  std::uint8_t slot = 0;      // quantifier: the scope slot it binds
  std::uint32_t first = 0;    // and/or: first entry in Contract::children; not/quantifier: the operand node
  std::uint32_t count = 0;    // and/or: number of elements
  std::uint32_t left = 0, right = 0;  // cmp: indices into Contract::operands
  std::string_view var, kind;         // quantifier
  std::uint32_t kind_index = 0;       // quantifier, resolved by check
  TypeName type = TypeName::Text;     // cmp: the type both sides share, set by check
};

struct Requirement {
  std::string_view id;
  std::uint32_t root = 0;
  std::uint32_t nodes = 0;               // predicate nodes of this requirement
  std::uint32_t quantifier_depth = 0;    // quantifiers on the deepest path
};

inline constexpr std::size_t kMaxRequirements = 64;
inline constexpr std::size_t kMaxNodes = 512;
inline constexpr std::uint32_t kMaxQuantifierDepth = 3;
inline constexpr std::uint32_t kMaxPredicateDepth = 64;  // deepest level, the root at 0
inline constexpr std::size_t kMaxText = 1024;

struct Contract {
  std::string_view language, id, version, semantics;
  std::optional<std::string_view> cutoff;
  std::uint32_t cutoff_input = 0;  // index into inputs when cutoff is set
  std::vector<InputDeclaration> inputs;
  std::vector<PolicyParam> policy;
  std::vector<KindDeclaration> kinds;
  std::vector<SourceList> sources;  // after check: parallel to kinds
  ConflictPolicy conflicts = ConflictPolicy::Unknown;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> children;
  std::vector<Operand> operands;
  std::vector<Requirement> requirements;  // ascending id
  std::uint32_t node_count = 0;           // over all requirements
  std::uint32_t quantifier_depth = 0;     // largest over all requirements

  // Index of the named input or kind, or nothing.
  std::optional<std::uint32_t> input_index(std::string_view name) const;
  std::optional<std::uint32_t> kind_index(std::string_view name) const;
};

}  // namespace tw::contract

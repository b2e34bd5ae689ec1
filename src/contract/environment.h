// The environment of one evaluation: the contract's input values, the facts
// that evidence reports and the statements that a kind's facts are complete.
// read_environment reads the document against a checked Contract and refuses
// with "ENVIRONMENT_MALFORMED" (shape) or "ENVIRONMENT_NONCONFORMING" (values
// that do not fit the contract); facts of undeclared kinds or unlisted
// sources are ignored, not refused. Given a Reason, a refusal also says which
// rule failed where. EnvironmentBuilder makes the document in code.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "contract/contract.h"
#include "contract/reason.h"

namespace tw::contract {

inline constexpr std::size_t kMaxFacts = 10000;

// A field value that an admitted fact carries, with the field's index among
// its kind's fields.
struct Cell {
  std::uint32_t field = 0;
  Scalar value;
};

// An admitted fact. The fields it carries are cells[first .. first + count),
// in the kind's field order; a field it does not carry has no cell. So a fact
// costs what it carries, however many optional fields its kind declares.
struct Fact {
  std::string_view id;
  std::string_view source;
  std::uint32_t kind = 0;         // index into Contract::kinds
  std::uint32_t source_rank = 0;  // position in the kind's list of sources
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// The value of the field with the given index among count cells in field
// order; Absent when the fact does not carry it.
const Scalar& field_value(const Cell* cells, std::uint32_t count, std::uint32_t field);

struct CompletenessEntry {
  std::string_view kind, source;
  std::int64_t as_of = 0;
  // The declared kind that the entry may vouch for: its kind is declared and
  // its source listed for that kind. kNoKind otherwise (the entry is disregarded).
  std::uint32_t vouches_for = 0;
};
inline constexpr std::uint32_t kNoKind = 0xffffffffu;

// Tied to the Contract it was read against (indices) and to the document (views).
struct Environment {
  std::vector<Scalar> inputs;  // parallel to Contract::inputs
  std::vector<Fact> facts;     // admitted, in document order
  std::vector<Cell> cells;
  std::vector<std::string_view> ignored;  // in document order
  std::vector<CompletenessEntry> complete;
  std::uint32_t fact_count = 0;  // all facts of the document, ignored ones included
};

Result<Environment> read_environment(const Contract& contract, const Value& doc);
Result<Environment> read_environment(const Contract& contract, const Value& doc, Reason& why);

// Builds an environment document ({"inputs", "facts", "complete"}) in code,
// for callers that hold evidence rather than a document. Texts are copied
// into the arena; values are taken as given and judged by read_environment.
class EnvironmentBuilder {
 public:
  explicit EnvironmentBuilder(Arena& arena) : arena_(arena), inputs_(arena) {}
  // Either give the whole inputs object, or add inputs one by one.
  EnvironmentBuilder& inputs(Value object);
  EnvironmentBuilder& input(std::string_view name, Value value);
  // Facts must be added in ascending byte order of id, entries in ascending
  // order of (kind, source), as the document requires.
  EnvironmentBuilder& fact(std::string_view id, std::string_view kind, std::string_view source, Value fields);
  EnvironmentBuilder& complete(std::string_view kind, std::string_view source, std::string_view as_of);
  Value finish();

 private:
  Arena& arena_;
  ObjectBuilder inputs_;
  std::optional<Value> whole_inputs_;
  std::vector<Value> facts_, complete_;
};

}  // namespace tw::contract

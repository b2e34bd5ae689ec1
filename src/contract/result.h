// What an evaluation gives back: the ContractResult and its written forms,
// the result object {"conflicts","decision","ignored","requirements"}, the
// refusal object {"refused": code} and the contract summary. Every writer
// builds a Value whose canonical text is what the host receives; texts in a
// ContractResult are views into the contract and environment documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "contract/contract.h"

namespace tw::contract {

// Ordered so that Kleene's and is the minimum and or the maximum.
enum class Truth : std::uint8_t { False = 0, Unknown = 1, True = 2 };
enum class Decision : std::uint8_t { Supported, Contradicted, Undetermined };

struct Conflict {
  std::string_view kind;
  std::vector<std::string_view> facts;  // document order
  std::optional<std::string_view> resolved_to;
};

struct RequirementTruth {
  std::string_view id;
  Truth value = Truth::Unknown;
};

struct ContractResult {
  Decision decision = Decision::Undetermined;
  std::vector<RequirementTruth> requirements;  // the contract's order
  std::vector<std::string_view> ignored;       // document order
  std::vector<Conflict> conflicts;             // kinds in byte order, groups by first fact
};

// Any FALSE: CONTRADICTED; else any UNKNOWN: UNDETERMINED; else SUPPORTED.
Decision decision_of(const std::vector<RequirementTruth>& requirements);

std::string_view truth_name(Truth t);
std::string_view decision_name(Decision d);

Value result_value(const ContractResult& r, Arena& arena);
std::string result_text(const ContractResult& r);

// {"refused": code}
Value refusal_value(Code code, Arena& arena);
std::string refusal_text(Code code);

// The summary of a checked contract: id, version, language, semantics, and
// the canonical text and SHA-256 digest of doc, the document it was checked from.
Value summary_value(const Contract& c, const Value& doc, Arena& arena);

}  // namespace tw::contract

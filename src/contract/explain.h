// explain: what a contract says about itself and about an environment, for
// the people who write contracts and claims. A refused contract or
// environment gives the refusal with the rule, path and message of its first
// broken rule; a well-formed contract without an environment gives a short
// summary; with an environment, the result object with, per requirement, the
// reasons for its value: the comparisons and quantifiers that decided it,
// or, for UNKNOWN, what would decide it (a kind not known to be complete, an
// optional field a fact lacks, a conflict left unresolved). docs/contract.md
// describes every member. Values agree with evaluate's; explaining costs a
// few times what evaluating does, and only when asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "canonical/arena.h"
#include "canonical/value.h"

namespace tw::contract {

// Facts shown per quantifier for a TRUE or FALSE one (witnesses, or facts
// that fail it); the rest are counted. UNKNOWN reasons are shown each once,
// at most kMostUnknown per requirement (then a "more" reason says so): so
// an explanation stays a small multiple of its documents, whatever they are.
inline constexpr std::uint32_t kExamples = 3;
inline constexpr std::size_t kMostUnknown = 100;

// The explanation as a value; strings in it point into the documents or the
// arena. Never refuses: refusals are what it describes.
Value explain(const Value& contract, const Value* environment, Arena& arena);

}  // namespace tw::contract

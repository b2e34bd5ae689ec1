// evaluate: a checked Contract and an environment in, a ContractResult out,
// or a refusal: "ENVIRONMENT_MALFORMED" / "ENVIRONMENT_NONCONFORMING" from
// reading the environment, "WORK_LIMIT" when the requirements' node count
// times the fact count to the power of the quantifier nesting exceeds ten
// million (decided before anything is evaluated). Kleene's three-valued logic.
#pragma once

#include <cstdint>
#include <string_view>

#include "canonical/refusal.h"
#include "canonical/value.h"
#include "contract/contract.h"
#include "contract/environment.h"
#include "contract/result.h"

namespace tw::contract {

inline constexpr std::uint64_t kMaxWork = 10000000;

// N * max(F, 1)^D without overflow: the exact figure, or nothing when it
// exceeds kMaxWork.
std::optional<std::uint64_t> work(std::uint64_t nodes, std::uint64_t facts, std::uint32_t depth);

// env must have been read against c. Views in the result point into the
// contract and environment documents.
Result<ContractResult> evaluate(const Contract& c, const Environment& env);

// read_environment, then evaluate.
Result<ContractResult> evaluate(const Contract& c, const Value& environment);

}  // namespace tw::contract

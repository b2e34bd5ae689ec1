// The facts an evaluation ranges over, fixed before any requirement is
// looked at: per kind, the kept facts (one per key; conflicts settled or
// recorded), and which kinds are complete. evaluate and the explainer both
// start here, so both see the same facts.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/contract.h"
#include "contract/environment.h"
#include "contract/result.h"

namespace tw::contract {

// The fields that a kept fact carries, in field order, and the fact
// (an index into Environment::facts).
struct Row {
  const Cell* cells = nullptr;
  std::uint32_t count = 0;
  std::uint32_t fact = 0;
};

struct Kept {
  std::vector<Row> rows;          // grouped by kind, each kind's in document order of their first fact
  std::vector<std::uint32_t> at;  // per kind: first row; plus one past the end
  std::vector<char> unresolved;   // per kind: a conflict was left unresolved
};

// Conflicts are appended to conflicts in the result's order (kinds in byte
// order, groups in order of their first fact).
Kept keep_facts(const Contract& c, const Environment& env, std::vector<Conflict>& conflicts);

// Per kind: some completeness entry qualifies for it (its kind, a listed
// source and, with a cutoff, as of the cutoff or later).
std::vector<char> vouched_kinds(const Contract& c, const Environment& env);

// Per kind: vouched for, and no conflict left unresolved.
std::vector<char> complete_kinds(const Contract& c, const Environment& env, const Kept& kept);

}  // namespace tw::contract

// Work units: the identity of one piece of a tenant's work (a canonical JSON
// array of version, tenant, scope, operation and identifying values), its
// nullifier (HMAC-SHA-256 under the tenant's 32-byte key) and the key's
// commitment (SHA-256 under its own domain). Refusals carry WORK_UNIT or USAGE.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "canonical/refusal.h"
#include "canonical/value.h"

namespace tw {

inline constexpr std::string_view kWorkUnitVersion = "work-unit-1";
inline constexpr std::string_view kNullifierDomain = "tarnwell:work-unit-nullifier:v1\n";
inline constexpr std::string_view kKeyCommitmentDomain = "tarnwell:work-unit-key:v1\n";

struct WorkUnitScope {
  std::string_view scope;
  std::string_view operation;
  std::vector<std::string_view> identity;  // names of the identifying inputs, in order
};

Result<WorkUnitScope> read_scope(const Value& scope);

// The identifying values from a `values` list, or picked out of claim inputs by name.
Result<std::vector<Value>> values_from_list(const Value& values);
Result<std::vector<Value>> values_from_inputs(const WorkUnitScope& scope, const Value& inputs);

// The WorkUnit object; with a key, also its nullifier and key commitment.
Result<Value> work_unit(Arena& arena, std::string_view tenant, const WorkUnitScope& scope,
                        const std::vector<Value>& values, std::optional<std::string_view> key);

}  // namespace tw

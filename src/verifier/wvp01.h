// wvp-0.1, the order-transition decision: the component readers (claim with
// provenance, the order policy in contract.json, decision, inputs, evidence
// lists) and the stage the driver calls after the frame check (it has already
// raised the not-examined errors for expectations and records). Under a
// registry: evaluator identity, authentication, admission, input coherence,
// the order-transition evaluation and decision reproduction, issuer
// signatures. Views point into the package value; texts made here live in
// the arena.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/value.h"
#include "protocol/instant.h"
#include "protocol/statement.h"
#include "verifier/components.h"
#include "verifier/package.h"
#include "verifier/verdict.h"

namespace tw {

// The order states, in the order of the unknown-case message.
inline constexpr std::string_view kOrderStates[] = {"Created", "Approved", "Shipped", "Cancelled"};

struct Wvp01Claim {
  std::string_view id, contract_id;
  Value subject;                          // an object
  std::optional<std::string_view> system;  // subject.system
  Value outcome;
  Instant occurred_at, submitted_at;
  std::vector<std::string_view> evidence;  // the identifiers the claim names
};

struct OrderVersion {
  std::int64_t major = 0, minor = 0, patch = 0;
};

// contract.json.
struct OrderPolicy {
  std::string_view id;
  Value subject, expected_outcome;
  OrderVersion version;
  std::string_view to;                        // rule.to, a state name
  std::vector<std::string_view> allowed_from;  // rule.allowedFrom
  std::vector<SourceKind> required;           // requiredEvidence
  Instant valid_from;
  std::optional<Instant> valid_until;  // none: no end
};

struct Wvp01Components {
  Wvp01Claim claim;
  OrderPolicy policy;
  DecisionIdentity decision;
  PackageEvidence evidence;
  EvaluationInputs inputs;
};

// Reads the six components; MALFORMED_COMPONENT "{path} {problem}". The
// statement records are kept when authentication will need them.
Result<Wvp01Components> read_wvp01_components(const std::array<Value, kComponents>& content, bool keep_records);

// From input coherence to the decision document, for evidence that has been
// authenticated and admitted (statement_digests parallel to the statements):
// INPUT_MISMATCH, or the decision document; `detail` receives
// {decision, conditions}.
Result<Value> wvp01_decision(const Wvp01Components& c, const std::array<Digest, kComponents>& digests,
                             std::span<const Digest> statement_digests, Arena& arena, Value& detail);

Result<Outcome> run_wvp01(const PackageFrame& frame, const VerifyOptions& options, Arena& arena);

}  // namespace tw

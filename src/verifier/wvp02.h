// wvp-0.2, the work-contract decision: the component readers (with their
// ordering rules), and the stage function the driver calls after the frame
// check: contract check, then under a registry the evaluator identity,
// authentication, admission, the coherence of tenant, contract and times, the
// environment built from the evidence, evaluation and decision reproduction,
// the issuer signatures; then expectations and the record. Views point into
// the package value; texts made here live in the arena.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/value.h"
#include "contract/contract.h"
#include "protocol/instant.h"
#include "protocol/statement.h"
#include "verifier/components.h"
#include "verifier/package.h"
#include "verifier/verdict.h"

namespace tw {

struct Wvp02Claim {
  Value id_value;  // the field form {"value": id}
  std::string_view id, tenant;
  Commitment contract;  // the digest object as stated
  Instant submitted_at;
  std::vector<std::string_view> evidence;
  Value inputs;
};

struct Wvp02Components {
  Wvp02Claim claim;
  DecisionIdentity decision;
  PackageEvidence evidence;  // bodies ascending, statements with the same identifiers
  EvaluationInputs inputs;
};

// Reads the six components; MALFORMED_COMPONENT "{path} {problem}". The
// statement records are kept when authentication will need them.
Result<Wvp02Components> read_wvp02_components(const std::array<Value, kComponents>& content, bool keep_records);

// Steps from the tenant check to the decision document, for evidence that has
// been authenticated and admitted (statement_digests parallel to statements):
// INPUT_MISMATCH on the first incoherence, else the decision document;
// `detail` receives {decision, requirements, ignored, conflicts}.
Result<Value> wvp02_decision(const Wvp02Components& c, const contract::Contract& contract,
                             const std::array<Digest, kComponents>& digests, std::span<const Digest> statement_digests,
                             Arena& arena, Value& detail);

// decision.json's evaluator: {"name": "work-contract", "specification": "1"}.
Value wvp02_evaluator_value(Arena& arena);

Result<Outcome> run_wvp02(const PackageFrame& frame, const VerifyOptions& options, Arena& arena);

}  // namespace tw

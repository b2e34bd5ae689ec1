// What the wvp-0.1 and wvp-0.2 stages share: the evidence lists with their
// ordering rules, inputs.json, the evaluator a decision names, the checks run
// under a registry (authentication and admission of a package's evidence, the
// decision reproduced, the issuer signatures), and the `stated` part of the
// report.
// Component readers fail with MALFORMED_COMPONENT "{path} {problem}", the path
// starting at the component path. Views point into the package value.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/field.h"
#include "protocol/instant.h"
#include "protocol/statement.h"
#include "verifier/package.h"
#include "verifier/registry.h"
#include "verifier/report.h"

namespace tw {

// Every evaluator is specification "1".
inline constexpr std::string_view kEvaluatorSpecification = "1";

// A component reader's result, its FieldError as that MALFORMED_COMPONENT refusal.
template <class T>
Result<T> component(Field<T>&& read) {
  return refuse_field(std::move(read), Code::MalformedComponent);
}

// inputs.json, exactly assembledAt, evaluatedAt, ingestedAt, packageId, tenant.
struct EvaluationInputs {
  std::string_view tenant;
  Instant ingested_at, assembled_at, evaluated_at;
};
Field<EvaluationInputs> read_evaluation_inputs(const Value& content);

// decision.json: its member set (members, sorted), then `evaluator` (exactly
// name and specification, both strings), then `protocol` (a string).
struct DecisionIdentity {
  std::string_view protocol, evaluator, specification;
  // protocol, evaluator name and specification "1", each exactly.
  bool names(Protocol p, std::string_view evaluator_name) const {
    return protocol == name_of(p) && evaluator == evaluator_name && specification == kEvaluatorSpecification;
  }
};
Field<DecisionIdentity> read_decision_identity(const Value& content, Names members);

// evidence/bodies.json (ascending evidence identifier) and
// evidence/statements.json (the same identifiers in the same order). Every
// statement is read; the records are kept only for authentication and
// admission under a registry, which lets them go once the evidence is
// admitted (a record is several times the size of what later stages use).
// Later stages see each statement through its value.
struct PackageEvidence {
  std::vector<BodyEntry> bodies;
  std::vector<Value> body_values;          // each entry's `body`, as committed to
  std::span<const Value> statements;       // the signed statements, parallel to bodies
  std::vector<EvidenceStatement> records;  // parallel to statements, while kept

  StatementView statement(std::size_t i) const { return StatementView(statements[i]); }
};
Result<PackageEvidence> read_package_evidence(const std::array<Value, kComponents>& content, bool keep_records);

// The digest of [digest object, ...], the evidence document both protocols
// commit to, hashed as it is written (the list is never built).
Digest digest_list_digest(std::span<const Digest> digests);
// {"name": name, "specification": "1"}.
Value evaluator_value(std::string_view name, Arena& arena);

// A decision's `commitments`: the component digests of claim.json,
// contract.json and inputs.json, and the digest of the evidence list (the
// statement digests, in evidence order, as digest objects).
Value commitments_value(const std::array<Digest, kComponents>& digests, std::span<const Digest> statement_digests,
                        Arena& arena);

// An outcome as both protocols start it after reading their components:
// incomplete, carrying what the frame and the components state.
Outcome start_outcome(const PackageFrame& frame, Protocol protocol, std::string_view tenant, std::string_view claim,
                      std::size_t statements);
// The concatenation, kept in the arena.
std::string_view arena_text(Arena& arena, std::string_view a, std::string_view b = {}, std::string_view c = {},
                            std::string_view d = {});

// How a protocol reproduces its decision from admitted evidence.
struct DecisionStep {
  std::string_view evaluator;                 // the evaluator decision.json must name
  std::string_view differing;                 // what a mismatch says differs: "conditions", "values"
  std::string_view tenant;                    // the tenant the evidence must belong to
  std::span<const std::string_view> claimed;  // the claim's evidence identifiers
  // The decision document from the statement digests (parallel to the
  // statements); `detail` receives what the report shows of it.
  std::function<Result<Value>(std::span<const Digest> statement_digests, Value& detail)> decide;
};

// The checks a registry makes possible, in order: decision.json names the
// protocol and the step's evaluator (UNSUPPORTED_EVALUATOR); every statement
// authenticated and the evidence admitted (their refusals, unchanged); the
// decision recomputed and equal to decision.json (DECISION_MISMATCH "the
// decision recomputed from the package is {}, with {differing} or commitments
// that differ from decision.json"); the issuer signatures over decision.json
// for the evaluation's tenant and instant. The outcome then records evidence,
// decision and issuers as established. Without a registry nothing is checked
// and the outcome notes the issuer signatures carried. The evidence's records
// are let go once admitted, before the decision is reproduced.
Result<void> check_under_registry(const PackageFrame& frame, const DecisionIdentity& named,
                                  PackageEvidence& evidence, const EvaluationInputs& inputs,
                                  const TrustRegistry* registry, const DecisionStep& step, Outcome& out);

// What the report's `stated` object shows. claim_inputs is what
// `stated.claim.inputs` shows; claimed the claim's evidence identifiers;
// contract_reference the text the protocol builds from what the package
// states about its contract. The evidence's bodies move into it.
Stated stated_of(const PackageFrame& frame, PackageEvidence&& evidence, std::span<const std::string_view> claimed,
                 const Value& claim_inputs, std::string_view contract_reference, Arena& arena);

}  // namespace tw

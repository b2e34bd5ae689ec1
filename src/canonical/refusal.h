// Refusal: the one failure value of every core operation, a Code and a
// message; Result<T> carries either a T or a Refusal and must be looked at.
// Code is the one table of refusal codes: the enum and its names below stand
// in the same order (docs/report.md lists them; a test holds the three
// together). refuse() is the one way to make a refusal and TRY passes one on
// in a line; nothing in the core throws on purpose. The module frame is the
// one place a Refusal is raised; messages and result objects that quote a
// code take its name from name_of().
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

enum class Code : std::uint8_t {
  // Arguments of the module functions.
  MalformedJson,  // a JSON-text argument is not JSON
  ResourceLimit,  // a text exceeds a reader limit (or verify's max_bytes)
  Usage,          // an argument of the right type has a shape the function cannot use
  TrustRegistry,  // the trust registry is refused
  WorkRecord,     // verify's record cannot be read
  WorkUnit,       // a work unit's scope, values or claim inputs are refused
  // Packages verify does not examine.
  ExpectationsUndefined,  // expectations given for a protocol that defines none
  RecordUndefined,        // a record given for a protocol that defines no work records
  // Producing packages.
  AssemblyInput,     // the parts, or the package to be signed, are not a usable input
  AssemblyRefused,   // the verifier would refuse the package produced
  MalformedPackage,  // decision_signing_input cannot read the package
  // The contract language.
  ContractMalformed,         // the contract's shape is wrong
  ContractIllFormed,         // the shape is right but a static rule is broken
  EnvironmentMalformed,      // the environment's shape is wrong
  EnvironmentNonconforming,  // the environment's values do not fit the contract
  WorkLimit,                 // the evaluation would exceed the work limit
  // Stream chains, in the order the rules run.
  ChainMissing,           // no statement, or one without a chain link
  ChainMixedStreams,      // not all of one tenant, issuer and stream
  ChainEquivocation,      // two different statements of one sequence number
  ChainReordered,         // not in ascending order of sequence number
  ChainGenesisInvalid,    // no anchor, and the first statement is not step 0
  ChainGap,               // a step does not follow the one before
  ChainPreviousMismatch,  // a step does not name the digest of the one before
  // Package refusals, in the order the checks run; statement authentication
  // (Malformed to SignatureInvalid) and admission (ForeignTenantEvidence to
  // PayloadMismatch) refuse with these codes on their own too.
  NotCanonical,            // the package text is not JSON, or not canonical
  UnsupportedVersion,      // the manifest's version, protocol or canonical version
  MalformedComponent,      // the frame or a component does not have its shape
  ComponentSet,            // not the six components, in order
  ComponentDigest,         // a component is not what its manifest entry commits to
  CommitmentMismatch,      // the commitment or the identifier does not follow
  UnsupportedEvaluator,    // decision.json names another protocol or evaluator
  Malformed,               // a statement cannot be read
  UnsupportedProtocol,     // a statement is not an evidence statement v1
  MalformedCommitment,     // a statement's commitment is not a SHA-256 digest
  UnknownKey,              // the registry holds no such key
  UnsupportedAlgorithm,    // the key or the scheme is not Ed25519
  TenantMismatch,          // the key is not trusted for the statement's tenant
  IssuerMismatch,          // the key does not belong to the statement's issuer
  SourceNotAuthorized,     // the key is not authorized for the statement's source
  KeyNotValid,             // the key was not valid when the statement was observed
  SignatureInvalid,        // the signature does not verify
  ForeignTenantEvidence,   // a statement belongs to another tenant
  DuplicateEvidenceId,     // an evidence identifier occurs twice
  EvidenceNotClaimed,      // a statement is not named by the claim
  MissingEvidence,         // the claim names evidence that is not offered
  PayloadMismatch,         // a body is not the one its statement commits to
  InputMismatch,           // claim, contract, evidence and times do not belong together
  DecisionMismatch,        // the recomputed decision differs from decision.json
  IssuerSignatureInvalid,  // an issuer signature does not count
  TenantNotExpected,       // the evaluation is for another tenant
  ContractNotExpected,     // the package's contract is another one
  ClaimNotExpected,        // the package carries another claim
  RecordMismatch,          // the work record is not about this package
  Count  // not a code: the number of codes
};

inline constexpr std::string_view kCodeNames[] = {
    "MALFORMED_JSON", "RESOURCE_LIMIT", "USAGE", "TRUST_REGISTRY", "WORK_RECORD", "WORK_UNIT",
    "EXPECTATIONS_UNDEFINED", "RECORD_UNDEFINED",
    "ASSEMBLY_INPUT", "ASSEMBLY_REFUSED", "MALFORMED_PACKAGE",
    "CONTRACT_MALFORMED", "CONTRACT_ILL_FORMED", "ENVIRONMENT_MALFORMED", "ENVIRONMENT_NONCONFORMING", "WORK_LIMIT",
    "CHAIN_MISSING", "CHAIN_MIXED_STREAMS", "CHAIN_EQUIVOCATION", "CHAIN_REORDERED", "CHAIN_GENESIS_INVALID",
    "CHAIN_GAP", "CHAIN_PREVIOUS_MISMATCH",
    "NOT_CANONICAL", "UNSUPPORTED_VERSION", "MALFORMED_COMPONENT", "COMPONENT_SET", "COMPONENT_DIGEST",
    "COMMITMENT_MISMATCH", "UNSUPPORTED_EVALUATOR", "MALFORMED", "UNSUPPORTED_PROTOCOL", "MALFORMED_COMMITMENT",
    "UNKNOWN_KEY", "UNSUPPORTED_ALGORITHM", "TENANT_MISMATCH", "ISSUER_MISMATCH", "SOURCE_NOT_AUTHORIZED",
    "KEY_NOT_VALID", "SIGNATURE_INVALID", "FOREIGN_TENANT_EVIDENCE", "DUPLICATE_EVIDENCE_ID", "EVIDENCE_NOT_CLAIMED",
    "MISSING_EVIDENCE", "PAYLOAD_MISMATCH", "INPUT_MISMATCH", "DECISION_MISMATCH", "ISSUER_SIGNATURE_INVALID",
    "TENANT_NOT_EXPECTED", "CONTRACT_NOT_EXPECTED", "CLAIM_NOT_EXPECTED", "RECORD_MISMATCH",
};
static_assert(std::size(kCodeNames) == static_cast<std::size_t>(Code::Count), "one name for every code");

constexpr std::string_view name_of(Code c) { return kCodeNames[static_cast<std::size_t>(c)]; }

class Refusal {
 public:
  Code code;
  std::string message;

 private:
  Refusal(Code c, std::string m) : code(c), message(std::move(m)) {}
  friend std::unexpected<Refusal> refuse(Code, std::string);
};

inline std::unexpected<Refusal> refuse(Code code, std::string message) {
  return std::unexpected(Refusal(code, std::move(message)));
}

// "CODE: message", as messages that pass on another refusal show it.
inline std::string quoted(const Refusal& r) {
  std::string out(name_of(r.code));
  out.append(": ").append(r.message);
  return out;
}

// The value, or the refusal. Dropping one unlooked-at is a compiler warning,
// which the build turns into an error (-Werror=unused-result).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Refusal> {
 public:
  using std::expected<T, Refusal>::expected;
};

}  // namespace tw

#define TW_CAT2(a, b) a##b
#define TW_CAT(a, b) TW_CAT2(a, b)

// TRY(auto x, expr): evaluates expr (an std::expected); on failure returns its
// error from the enclosing function, otherwise binds the value to the declaration.
#define TRY(decl, ...)                                                   \
  auto&& TW_CAT(tw_try_, __LINE__) = (__VA_ARGS__);                      \
  if (!TW_CAT(tw_try_, __LINE__))                                        \
    return std::unexpected(std::move(TW_CAT(tw_try_, __LINE__)).error()); \
  decl = std::move(*TW_CAT(tw_try_, __LINE__))

// TRY_VOID(expr): the same for an std::expected<void, E>.
#define TRY_VOID(...)                                                    \
  do {                                                                   \
    auto&& tw_try_v = (__VA_ARGS__);                                     \
    if (!tw_try_v) return std::unexpected(std::move(tw_try_v).error());  \
  } while (0)

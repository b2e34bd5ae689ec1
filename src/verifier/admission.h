// Evidence admission: statements offered, each with its body, as the evidence
// of one claim. Every statement must be read and authenticated, be of the
// claim's tenant, carry a unique identifier that the claim names (the claim
// naming each identifier once, and only offered ones), and its body must
// digest to the statement's payload. Each rule runs over the whole list, in
// that order, before the next; the first failure decides. Admitted evidence
// comes back in ascending byte order of evidence identifier.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/statement.h"
#include "verifier/authenticated.h"
#include "verifier/registry.h"

namespace tw {

// One offered entry, not yet read: the signed statement {signature, statement}
// and its body (any value). Packages may pass their typed reading of the body
// along; admission does not look at it and hands it back with the entry.
struct OfferedEvidence {
  Value statement;
  Value body;
  std::optional<BodyEntry> reading;
};

// An entry whose statement has been read and authenticated.
struct EvidenceEntry {
  AuthenticatedStatement statement;
  Value body;
  std::optional<BodyEntry> reading;
};

struct AdmittedEvidence {
  EvidenceStatement statement;  // as read; views into the caller's values
  Digest digest{};              // the statement digest
  Value body;                   // as offered
  std::optional<BodyEntry> reading;
  std::size_t position = 0;     // index in the offered order
};

// Reads and authenticates each offered statement in order (the first failure:
// MALFORMED with the FieldError message, or the authentication refusal), then
// admits. Package verification and `admit` share these rules.
Result<std::vector<AdmittedEvidence>> admit_evidence(std::string_view tenant, std::span<const std::string_view> claimed,
                                                     std::span<const OfferedEvidence> offered,
                                                     const TrustRegistry& registry);

// The admission rules alone, for entries already authenticated in order.
Result<std::vector<AdmittedEvidence>> admit_entries(std::string_view tenant, std::span<const std::string_view> claimed,
                                                    std::vector<EvidenceEntry>&& entries);

// The evidence manifest of admitted evidence (in the order given) with the
// packageId, claimId, ingestedAt and assembledAt of manifest, each copied as
// it stands, null when absent or when manifest is not an object.
Value evidence_manifest(std::span<const AdmittedEvidence> admitted, const Value& manifest, Arena& arena);

// admit on read arguments. A Refusal is an unusable shape (USAGE), which the
// caller raises; otherwise the value is the result object: "admitted" with
// the sorted identifiers (and manifestDigest given a manifest), or the
// refusal object of the first reading, authentication or admission failure.
Result<Value> admit(std::string_view tenant, const Value& claimed, const Value& evidence, const Value* manifest,
                    const TrustRegistry& registry, Arena& arena);

}  // namespace tw

// Evidence admission: statements offered, each with its body, as the evidence
// of one claim. Every statement must be read and authenticated, be of the
// claim's tenant, carry a unique identifier that the claim names (the claim
// naming each identifier once, and only offered ones), and its body must
// digest to the statement's payload. Each rule runs over the whole list, in
// that order, before the next; the first failure decides. Admitted evidence
// comes back in ascending byte order of evidence identifier.
#pragma once

#include <cstddef>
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

// An offered entry whose statement has been read and authenticated (the
// caller keeps it), with its body (any value).
struct EvidenceEntry {
  const EvidenceStatement* statement;
  Value body;
};

// The admission rules, for entries already read and authenticated in the
// order offered; package verification and `admit` share them. The admitted
// order: positions in entries, in ascending identifier order.
Result<std::vector<std::size_t>> admit_entries(std::string_view tenant, std::span<const std::string_view> claimed,
                                               std::span<const EvidenceEntry> entries);

// The evidence manifest of admitted statements (in the order given) with the
// packageId, claimId, ingestedAt and assembledAt of manifest, each copied as
// it stands, null when absent or when manifest is not an object.
Value evidence_manifest(std::span<const AuthenticatedStatement> admitted, const Value& manifest, Arena& arena);

// admit on read arguments. A Refusal is an unusable shape (USAGE), which the
// caller raises; otherwise the value is the result object: "admitted" with
// the sorted identifiers (and manifestDigest given a manifest), or the
// refusal object of the first reading, authentication or admission failure.
Result<Value> admit(std::string_view tenant, const Value& claimed, const Value& evidence, const Value* manifest,
                    const TrustRegistry& registry, Arena& arena);

}  // namespace tw

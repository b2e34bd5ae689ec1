// The producer's side of packages: assembling a wvp-0.2 package from its parts
// (claim, contract, evidence entries, evaluation facts) and adding an issuer
// signature to one. Both prove what they produce by verifying it under the
// registry given, exactly as verify would, and return nothing for a package
// the verifier refuses: ASSEMBLY_INPUT for unusable inputs, ASSEMBLY_REFUSED
// naming the verifier's refusal, RESOURCE_LIMIT for a reader limit.
#pragma once

#include <string>
#include <string_view>

#include "canonical/arena.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "verifier/registry.h"

namespace tw {

// A package text (canonical) and the canonical text of its outcome report.
struct Produced {
  std::string package;
  std::string report;
};

// parts: the read "package parts" document. Evidence entries are put in
// ascending order of evidence identifier; the claim relies on every entry.
Result<Produced> assemble_package(const Value& parts, const TrustRegistry& registry, Arena& arena);

// Appends {encoded, keyId, scheme "Ed25519"} after the package's entries.
Result<Produced> attach_issuer_signature(std::string_view package, std::string_view key_id, std::string_view encoded,
                                         const TrustRegistry& registry, Arena& arena);

}  // namespace tw

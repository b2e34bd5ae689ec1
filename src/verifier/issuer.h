// Issuer signatures: what an issuer signs to stand behind a package's
// decision (the protocol's decision domain line followed by the canonical
// text of decision.json) and whether the signatures a package carries count
// under a trust registry. Every entry must count; the first one that does not
// ends the check with ISSUER_SIGNATURE_INVALID naming its key identifier.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/instant.h"
#include "verifier/package.h"
#include "verifier/registry.h"

namespace tw {

// 27 bytes each, ending in a line feed.
inline constexpr std::string_view kDecisionDomains[] = {"tarnwell:wvp-decision:v0.1\n", "tarnwell:wvp-decision:v0.2\n"};
inline std::string_view decision_domain(Protocol p) { return kDecisionDomains[static_cast<std::size_t>(p)]; }
// The source an issuer key must be authorized for.
inline constexpr std::string_view kDecisionSource = "wvp-decision";

// The domain line of protocol, then the canonical text of decision.
std::string decision_signing_input(Protocol protocol, const Value& decision);

// The number of entries, all of which count (0 when there are none), or
// ISSUER_SIGNATURE_INVALID for the first entry that does not.
Result<std::uint64_t> check_issuer_signatures(std::span<const SignatureEntry> entries, const TrustRegistry& registry,
                                              const Value& decision, Protocol protocol, std::string_view tenant,
                                              const Instant& evaluated_at);

// decision_signing_input(package): reads the text under the fixed limits and
// checks the frame for any protocol. RESOURCE_LIMIT with the limit text, or
// MALFORMED_PACKAGE "refused: CODE: message".
Result<std::string> decision_signing_input_text(std::string_view package_text);

}  // namespace tw

// Statement authentication: whether a read statement is what its issuer
// signed under the registry key it names, trusted for the statement's tenant,
// issuer, source and instant. Checks run in a fixed order and the first
// failure decides; each failure is a Refusal whose code names the check
// (UnsupportedProtocol to SignatureInvalid, in the code table's order) and
// whose message is "statement <id>: <reason>". A statement that cannot be read
// is MALFORMED with the FieldError (or reader) message. Chains, admission and
// package verification call authenticate; check_statement is the module's view.
#pragma once

#include <string_view>

#include "canonical/arena.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/statement.h"
#include "verifier/registry.h"

namespace tw {

// Success, or the first failing check. The signing input is built from the
// statement's value unless the caller already has it (signing_input below).
Result<void> authenticate(const EvidenceStatement& s, const TrustRegistry& registry);
Result<void> authenticate(const EvidenceStatement& s, const TrustRegistry& registry, std::string_view signing_input);

// check_statement: reads the signed statement text (root `statement`) and,
// given a registry, authenticates it. The result is the statement view, or
// the refusal object {"outcome": "refused", "refusal": {code, detail}}.
Value check_statement(std::string_view signed_text, const TrustRegistry* registry, Arena& arena);

// {"outcome": "refused", "refusal": {"code", "detail"}}.
Value refusal_object(const Refusal& r, Arena& arena);

}  // namespace tw

// A signed statement read (root `statement`) and authenticated in one step,
// with its statement digest. The statement is rendered once: the signing
// input and the digest both come from that one canonical text. Failures are
// MALFORMED with the FieldError message, or the authentication refusal.
// Chains, admission and package verification take statements through here.
#pragma once

#include "canonical/digest.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/statement.h"
#include "verifier/registry.h"

namespace tw {

struct AuthenticatedStatement {
  EvidenceStatement statement;  // views into the signed value's storage
  Digest digest{};              // SHA-256 of the canonical text of `statement`
};

// scratch is reused between calls to keep one buffer for a whole list.
Result<AuthenticatedStatement> read_authenticated(const Value& signed_statement, const TrustRegistry& registry,
                                                  std::string& scratch);

}  // namespace tw

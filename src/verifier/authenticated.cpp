/*
 * Reads a signed statement, renders its value once into scratch after kStatementDomain,
 * authenticates it against that text, and digests that same text without the domain.
 */
#include "verifier/authenticated.h"

#include "canonical/canonical_text.h"
#include "verifier/authenticate.h"

namespace tw {

Result<AuthenticatedStatement> read_authenticated(const Value& signed_statement, const TrustRegistry& registry,
                                                  std::string& scratch) {
  auto s = read_signed_statement(signed_statement, FieldPath::root("statement"));
  if (!s) return refuse(Code::Malformed, s.error().message());
  scratch.assign(kStatementDomain);
  render(s->value, scratch);
  TRY_VOID(authenticate(*s, registry, scratch));
  // The digest skips the domain prefix, so it covers only the statement's canonical text.
  AuthenticatedStatement out{std::move(*s), sha256(std::string_view(scratch).substr(kStatementDomain.size()))};
  return out;
}

}  // namespace tw

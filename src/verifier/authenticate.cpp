/*
 * Authenticates read evidence statements against a trust registry and turns the result into
 * JSON-like result objects. authenticate checks, in order, the protocol, the form of the
 * commitments, the key's presence and algorithm, tenant, issuer, source authorization, validity at
 * observation time and finally the Ed25519 signature, stopping at the first failure.
 * check_statement parses signed text, reads the statement and renders it once to get both the
 * digest and the signing input. It then optionally authenticates and returns either a view object
 * or the refusal object from refusal_object.
 */
#include "verifier/authenticate.h"

#include "canonical/canonical_text.h"
#include "canonical/digest.h"
#include "canonical/reader.h"

namespace tw {

namespace {

// Messages read "statement <id>: <reason><value>"; the reserve counts "statement " as 10
// characters and ": " as 2.
std::unexpected<Refusal> fail(Code code, const EvidenceStatement& s, std::string_view reason,
                              std::string_view value = {}) {
  std::string message = "statement ";
  message.reserve(10 + s.id.size() + 2 + reason.size() + value.size());
  message.append(s.id).append(": ").append(reason).append(value);
  return refuse(code, std::move(message));
}

}  // namespace

Result<void> authenticate(const EvidenceStatement& s, const TrustRegistry& registry, std::string_view signing_input) {
  // The order of checks decides which code a statement with several faults gets. For example, an
  // unknown key together with a bad signature yields UnknownKey, because the signature is checked
  // last.
  if (s.protocol != kStatementProtocol) return fail(Code::UnsupportedProtocol, s, "is not an evidence statement v1");
  // previous is checked only when there is a chain and it carries one; a first step has none.
  if (!s.payload.is_sha256() || (s.chain && s.chain->previous && !s.chain->previous->is_sha256()))
    return fail(Code::MalformedCommitment, s, "carries a commitment that is not a SHA-256 digest");
  const RegistryKey* key = registry.find(s.key_id);
  if (!key) return fail(Code::UnknownKey, s, "the registry holds no key ", s.key_id);
  if (key->algorithm != "Ed25519" || s.scheme != "Ed25519" || !key->decoded)
    return fail(Code::UnsupportedAlgorithm, s, "the key or the scheme is not Ed25519");
  if (key->tenant != s.tenant) return fail(Code::TenantMismatch, s, "the key is not trusted for the statement's tenant");
  if (key->issuer != s.issuer) return fail(Code::IssuerMismatch, s, "the key does not belong to the statement's issuer");
  if (!key->authorizes(s.source)) return fail(Code::SourceNotAuthorized, s, "the key is not authorized for source ", s.source);
  // Validity is judged at the statement's observedAt, not at the time of checking.
  if (!key->valid_at(s.observed_at))
    return fail(Code::KeyNotValid, s, "the key was not valid when the statement was observed");
  if (!ed25519_verify(*key->decoded, signing_input, s.encoded))
    return fail(Code::SignatureInvalid, s, "the signature does not verify");
  return {};
}

Result<void> authenticate(const EvidenceStatement& s, const TrustRegistry& registry) {
  // Renders the signing input afresh; statement_view instead passes the input it has already
  // rendered.
  return authenticate(s, registry, statement_signing_input(s.value));
}

Value refusal_object(const Refusal& r, Arena& arena) {
  ObjectBuilder refusal(arena);
  // The detail is copied into the arena because the message string belongs to the Refusal.
  refusal.add_static("code", Value::string_view(name_of(r.code))).add_static("detail", make_string(arena, r.message));
  ObjectBuilder out(arena);
  out.add_static("outcome", Value::string_view("refused")).add_static("refusal", refusal.finish());
  return out.finish();
}

namespace {

// The statement view, or the first reading or authentication failure.
Result<Value> statement_view(std::string_view signed_text, const TrustRegistry* registry, Arena& arena) {
  auto v = read(signed_text, ReaderLimits{}, arena);
  if (!v) return refuse(Code::Malformed, v.error().message());
  auto s = read_signed_statement(*v, FieldPath::root("statement"));
  if (!s) return refuse(Code::Malformed, s.error().message());

  // One rendering serves the view, the digest and the signing input.
  std::string input;
  input.reserve(kStatementDomain.size() + signed_text.size());
  input.append(kStatementDomain);
  render(s->value, input);
  // canonical views the rendered text after the domain line. The digest therefore covers the
  // statement alone, while the signing input covers the domain line plus the statement.
  const std::string_view canonical = std::string_view(input).substr(kStatementDomain.size());

  // With no registry only reading is checked, and the outcome is reported as well_formed.
  if (registry) TRY_VOID(authenticate(*s, *registry, input));
  ObjectBuilder view(arena);
  view.add_static("outcome", Value::string_view(registry ? "authenticated" : "well_formed"))
      .add_static("id", Value::string_view(s->id))
      .add_static("keyId", Value::string_view(s->key_id))
      .add_static("tenant", Value::string_view(s->tenant))
      .add_static("issuer", Value::string_view(s->issuer))
      .add_static("kind", Value::string_view(name_of(s->kind)))
      .add_static("source", Value::string_view(s->source))
      .add_static("observedAt", make_string(arena, s->observed_at.seconds_text()))
      .add_static("digest", commitment_value(arena, sha256(canonical)))
      .add_static("signingInputDigest", commitment_value(arena, sha256(input)))
      .add_static("canonical", make_string(arena, canonical));
  return view.finish();
}

}  // namespace

Value check_statement(std::string_view signed_text, const TrustRegistry* registry, Arena& arena) {
  auto view = statement_view(signed_text, registry, arena);
  // Both failure kinds become a refusal object, so the caller always gets a Value.
  return view ? *view : refusal_object(view.error(), arena);
}

}  // namespace tw

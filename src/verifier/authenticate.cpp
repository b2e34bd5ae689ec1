#include "verifier/authenticate.h"

#include "canonical/canonical_text.h"
#include "canonical/digest.h"
#include "canonical/reader.h"

namespace tw {

namespace {

std::unexpected<Refusal> fail(std::string_view code, const EvidenceStatement& s, std::string_view reason,
                              std::string_view value = {}) {
  std::string message = "statement ";
  message.reserve(10 + s.id.size() + 2 + reason.size() + value.size());
  message.append(s.id).append(": ").append(reason).append(value);
  return std::unexpected(Refusal{std::string(code), std::move(message)});
}

}  // namespace

Result<void> authenticate(const EvidenceStatement& s, const TrustRegistry& registry, std::string_view signing_input) {
  if (s.protocol != kStatementProtocol) return fail(kUnsupportedProtocol, s, "is not an evidence statement v1");
  if (!s.payload.is_sha256() || (s.chain && s.chain->previous && !s.chain->previous->is_sha256()))
    return fail(kMalformedCommitment, s, "carries a commitment that is not a SHA-256 digest");
  const RegistryKey* key = registry.find(s.key_id);
  if (!key) return fail(kUnknownKey, s, "the registry holds no key ", s.key_id);
  if (key->algorithm != "Ed25519" || s.scheme != "Ed25519" || !key->decoded)
    return fail(kUnsupportedAlgorithm, s, "the key or the scheme is not Ed25519");
  if (key->tenant != s.tenant) return fail(kTenantMismatch, s, "the key is not trusted for the statement's tenant");
  if (key->issuer != s.issuer) return fail(kIssuerMismatch, s, "the key does not belong to the statement's issuer");
  if (!key->authorizes(s.source)) return fail(kSourceNotAuthorized, s, "the key is not authorized for source ", s.source);
  if (!key->valid_at(s.observed_at))
    return fail(kKeyNotValid, s, "the key was not valid when the statement was observed");
  if (!ed25519_verify(*key->decoded, signing_input, s.encoded))
    return fail(kSignatureInvalid, s, "the signature does not verify");
  return {};
}

Result<void> authenticate(const EvidenceStatement& s, const TrustRegistry& registry) {
  return authenticate(s, registry, statement_signing_input(s.value));
}

Value refusal_object(const Refusal& r, Arena& arena) {
  ObjectBuilder refusal(arena);
  refusal.add_static("code", make_string(arena, r.code)).add_static("detail", make_string(arena, r.message));
  ObjectBuilder out(arena);
  out.add_static("outcome", Value::string_view("refused")).add_static("refusal", refusal.finish());
  return out.finish();
}

Value check_statement(std::string_view signed_text, const TrustRegistry* registry, Arena& arena) {
  auto v = read(signed_text, ReaderLimits{}, arena);
  if (!v) return refusal_object(Refusal{std::string(kMalformed), v.error().message()}, arena);
  auto s = read_signed_statement(*v, FieldPath::root("statement"));
  if (!s) return refusal_object(to_refusal(s.error(), kMalformed), arena);

  // One rendering serves the view, the digest and the signing input.
  std::string input;
  input.reserve(kStatementDomain.size() + signed_text.size());
  input.append(kStatementDomain);
  render(s->value, input);
  const std::string_view canonical = std::string_view(input).substr(kStatementDomain.size());

  if (registry) {
    auto ok = authenticate(*s, *registry, input);
    if (!ok) return refusal_object(ok.error(), arena);
  }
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

}  // namespace tw

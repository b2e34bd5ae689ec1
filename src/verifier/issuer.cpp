/*
 * Builds the bytes an issuer signs over a decision and checks a package's issuer signatures
 * against a trust registry. check_issuer_signatures renders the signing input once, then requires
 * each entry to name a key of the same tenant that is Ed25519, authorized for the decision source,
 * valid at the evaluation instant and decoded, and whose signature verifies.
 * decision_signing_input_text goes from raw package text: it reads and frame-checks the package
 * for any protocol, then puts the decision domain in front of the decision's canonical text.
 */
#include "verifier/issuer.h"

#include "canonical/canonical_text.h"
#include "verifier/keys.h"

namespace tw {

std::string decision_signing_input(Protocol protocol, const Value& decision) {
  return signing_input(decision_domain(protocol), decision);
}

Result<std::uint64_t> check_issuer_signatures(std::span<const SignatureEntry> entries, const TrustRegistry& registry,
                                              const Value& decision, Protocol protocol, std::string_view tenant,
                                              const Instant& evaluated_at) {
  if (entries.empty()) return 0;
  // Every entry signs the same bytes, so the canonical rendering is done once, before the loop,
  // even for many signatures.
  const std::string input = decision_signing_input(protocol, decision);
  for (const SignatureEntry& e : entries) {
    const RegistryKey* key = registry.find(e.key_id);
    // ed25519_verify also requires strict base64 of exactly 64 bytes.
    const bool counts = key && key->algorithm == "Ed25519" && e.scheme == "Ed25519" && key->tenant == tenant &&
                        key->authorizes(kDecisionSource) && key->valid_at(evaluated_at) && key->decoded &&
                        ed25519_verify(*key->decoded, input, e.encoded);
    // A missing key and a failed verification get the same refusal, naming only the entry's key
    // identifier.
    if (!counts) {
      std::string m = "the issuer signature by key ";
      m.append(e.key_id).append(" does not count under the registry");
      return refuse(Code::IssuerSignatureInvalid, std::move(m));
    }
  }
  return std::uint64_t(entries.size());
}

Result<std::string> decision_signing_input_text(std::string_view package_text) {
  Arena arena;
  auto parsed = read_package_text(package_text, package_limits(), arena);
  if (!parsed) {
    if (parsed.error().resource_limit) return refuse(Code::ResourceLimit, parsed.error().detail);
    return refuse(Code::MalformedPackage, "refused: " + quoted(parsed.error().refusal()));
  }
  auto frame = check_frame(*parsed, std::nullopt, package_text);
  if (!frame) return refuse(Code::MalformedPackage, "refused: " + quoted(frame.error()));
  std::string out(decision_domain(frame->protocol));
  // texts[kDecision] is set only when check_frame could slice the decision from package_text;
  // otherwise the parsed content is rendered instead.
  if (!frame->texts[kDecision].empty())
    out.append(frame->texts[kDecision]);
  else
    render(frame->content[kDecision], out);
  return out;
}

}  // namespace tw

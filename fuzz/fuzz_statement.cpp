// Signed statements: check_statement on the input text, without a registry
// (shape only) and against the fixed registry (authentication). Then, when
// the input is a signed statement naming a key, the same statement signed
// again with that key's fixed seed, so that mutations of the statement reach
// the checks behind the signature. Every answer is the statement view or the
// refusal object, canonical, with a known code; re-signing with the right
// seed never leaves SIGNATURE_INVALID; two runs give the same bytes.
#include <cstdint>
#include <string>

#include "support.h"
#include "verifier/authenticate.h"

namespace {

std::string checked(std::string_view text, const tw::TrustRegistry* registry, bool resigned) {
  tw::Arena arena;
  const tw::Value out = tw::check_statement(text, registry, arena);
  std::string rendered = fz::canonical_output(out);
  if (fz::is_refusal_object(out)) {
    fz::check_refusal_object(out);
    if (resigned && out.member("refusal")->member("code")->text() == "SIGNATURE_INVALID")
      fz::fail("a statement signed with its key's seed fails its signature");
  } else {
    const tw::Value* outcome = out.member("outcome");
    fz::require(outcome && outcome->is_string() &&
                    outcome->text() == (registry ? std::string_view("authenticated") : std::string_view("well_formed")),
                "statement view with the wrong outcome");
  }
  return rendered;
}

std::string run(std::string_view text) {
  const tw::TrustRegistry& registry = fz::fixture().registry;
  std::string out = checked(text, nullptr, false);
  out += checked(text, &registry, false);

  tw::Arena arena;
  auto v = tw::read(text, tw::ReaderLimits{}, arena);
  if (!v || !v->is_object()) return out;
  const tw::Value* signature = v->member("signature");
  const tw::Value* scheme = signature ? signature->member("scheme") : nullptr;
  const tw::Value* key_id = signature ? signature->member("keyId") : nullptr;
  if (!scheme || !key_id || !key_id->is_string() || !fz::seed_for(key_id->text())) return out;
  const bool resignable = scheme->is_string() && scheme->text() == "Ed25519";
  const std::string resigned = tw::canonical_text(fz::resign_statement(arena, *v));
  out += checked(resigned, &registry, resignable);
  return out;
}

}  // namespace

TW_FUZZ_TARGET(run)

// Package verification behind the commitments: the input is a package as
// JSON (any spelling); the target seals it again (see package_common.h:
// statements commit to their bodies and are signed with the fixed seeds,
// decision commitments, manifest, commitment, identifier and issuer
// signatures recomputed) and verifies the canonical text with and without
// the fixed registry. Mutated claims, contracts, bodies and decisions so
// reach the component readers, admission, the contract evaluation and the
// decision comparison. Verdicts are checked as in fuzz_package; a sealed
// package never fails its frame, evidence signatures or issuer signatures
// for digest reasons; two runs give the same bytes.
#include <cstdint>
#include <string>

#include "package_common.h"

namespace {

std::string run(std::string_view text) {
  tw::Arena arena;
  auto v = tw::read(text, tw::ReaderLimits{}, arena);
  if (!v || !v->is_object()) return {};
  const std::string package = tw::canonical_text(fz::sealed(arena, *v));

  tw::VerifyOptions plain;
  std::optional<tw::Refusal> first;
  std::string out = fz::verify_text(package, plain, &first);
  if (first && (first->code == tw::Code::ComponentDigest || first->code == tw::Code::CommitmentMismatch ||
                first->code == tw::Code::NotCanonical))
    fz::fail("a sealed package fails its frame: " + tw::quoted(*first));

  tw::VerifyOptions trusted;
  trusted.registry = &fz::fixture().registry;
  std::optional<tw::Refusal> second;
  out += fz::verify_text(package, trusted, &second);
  if (second && second->code == tw::Code::SignatureInvalid)
    fz::fail("a sealed package fails an evidence signature: " + second->message);
  return out;
}

}  // namespace

TW_FUZZ_TARGET(run)

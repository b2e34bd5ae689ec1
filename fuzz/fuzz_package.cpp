// Package verification on the package text as given: without a registry,
// under the fixed registry, and under it with relying-party expectations and
// a record. Every verdict is a canonical report or refusal object with a
// package code, or a not-examined error from its set. decision_signing_input
// agrees with the frame check: when it refuses, verification without options
// refuses with the same code and message; when it succeeds, verification
// gets past the frame. Two runs give the same bytes.
#include <cstdint>
#include <string>

#include "package_common.h"

namespace {

constexpr tw::Code kFrameCodes[] = {tw::Code::NotCanonical, tw::Code::UnsupportedVersion, tw::Code::ComponentSet,
                                    tw::Code::ComponentDigest, tw::Code::CommitmentMismatch};

std::string run(std::string_view text) {
  const tw::TrustRegistry& registry = fz::fixture().registry;
  tw::VerifyOptions plain;
  std::optional<tw::Refusal> first;
  std::string out = fz::verify_text(text, plain, &first);

  tw::VerifyOptions trusted;
  trusted.registry = &registry;
  out += fz::verify_text(text, trusted);

  tw::Arena arena;
  tw::VerifyOptions expecting = trusted;
  expecting.expect_tenant = fz::kTenant;
  expecting.expect_claim = "c1a1c1a1-0000-4000-8000-000000000001";
  expecting.record = tw::Value::object_view(nullptr, 0);
  out += fz::verify_text(text, expecting);

  auto input = tw::decision_signing_input_text(text);
  if (!input) {
    fz::check_refusal(input.error(), {tw::Code::MalformedPackage, tw::Code::ResourceLimit});
    if (input.error().code == tw::Code::MalformedPackage) {
      if (!first || input.error().message != "refused: " + tw::quoted(*first))
        fz::fail("decision_signing_input and verify disagree on the frame");
    }
    out += input.error().message;
  } else {
    fz::require(input->starts_with(tw::kDecisionDomains[0]) || input->starts_with(tw::kDecisionDomains[1]),
                "a decision signing input without its domain");
    if (first)
      for (tw::Code c : kFrameCodes)
        if (first->code == c) fz::fail("a frame that signs is refused by verify's frame check");
    out += *input;
  }
  return out;
}

}  // namespace

TW_FUZZ_TARGET(run)

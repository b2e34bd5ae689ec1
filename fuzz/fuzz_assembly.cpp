// Assembly: the input is a package-parts document. It is assembled as given,
// then with every evidence statement committing to its body and signed again
// with the fixed seeds (so that mutated parts reach the contract evaluation
// and the verification assembly runs on what it produced). Refusals are
// ASSEMBLY_INPUT, ASSEMBLY_REFUSED or RESOURCE_LIMIT with a message. What is
// produced is canonical, and verifying it under the same registry gives
// exactly the report assembly returned; an issuer signature made with the
// fixed issuer seed attaches (unless the key does not count then), and the signed package verifies to the report
// attach returned. Two runs give the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "package_common.h"
#include "verifier/assembly.h"

namespace {

std::string produced(const tw::Result<tw::Produced>& r, std::string_view what) {
  if (!r) {
    fz::check_refusal(r.error(), {tw::Code::AssemblyInput, tw::Code::AssemblyRefused, tw::Code::ResourceLimit});
    return tw::quoted(r.error());
  }
  tw::Arena arena;
  auto package = tw::read_canonical(r->package, tw::ReaderLimits{}, arena);
  if (!package) fz::fail(std::string(what) + ": the package is not canonical");
  auto report = tw::read_canonical(r->report, tw::ReaderLimits{}, arena);
  if (!report) fz::fail(std::string(what) + ": the report is not canonical");
  tw::VerifyOptions trusted;
  trusted.registry = &fz::fixture().registry;
  if (fz::verify_text(r->package, trusted) != r->report)
    fz::fail(std::string(what) + ": verify gives another report for the package produced");
  return r->package + r->report;
}

tw::Value resigned_parts(tw::Arena& arena, const tw::Value& parts) {
  const tw::Value* evidence = parts.member("evidence");
  if (!evidence || !evidence->is_array()) return parts;
  std::vector<tw::Value> entries;
  for (const tw::Value& e : evidence->items()) {
    const tw::Value* statement = e.member("statement");
    const tw::Value* body = e.member("body");
    if (!statement || !body) {
      entries.push_back(e);
      continue;
    }
    const tw::Value s = fz::resign_statement(arena, fz::with_payload(arena, *statement, *body));
    entries.push_back(fz::with_member(arena, e, "statement", s));
  }
  return fz::with_member(arena, parts, "evidence", tw::make_array(arena, entries));
}

std::string run(std::string_view text) {
  const tw::TrustRegistry& registry = fz::fixture().registry;
  tw::Arena arena;
  auto v = tw::read(text, tw::ReaderLimits{}, arena);
  if (!v) return {};
  std::string out = produced(tw::assemble_package(*v, registry, arena), "as given");

  auto assembled = tw::assemble_package(resigned_parts(arena, *v), registry, arena);
  out += produced(assembled, "re-signed");
  if (!assembled) return out;

  auto input = tw::decision_signing_input_text(assembled->package);
  if (!input) fz::fail("an assembled package has no decision signing input");
  auto encoded = tw::ed25519_sign(*fz::seed_for("iss1"), *input);
  auto attached = tw::attach_issuer_signature(assembled->package, "iss1", *encoded, registry, arena);
  // The key may not count at the evaluation's tenant or instant: then attaching
  // is refused as verification would refuse the signed package.
  if (!attached && (attached.error().code != tw::Code::AssemblyRefused ||
                    attached.error().message.find("ISSUER_SIGNATURE_INVALID") == std::string::npos))
    fz::fail("the issuer signature does not attach: " + attached.error().message);
  out += produced(attached, "signed");
  return out;
}

}  // namespace

TW_FUZZ_TARGET(run)

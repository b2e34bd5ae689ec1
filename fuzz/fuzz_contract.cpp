// Contract check and evaluation. The input is a contract text and an
// environment text separated by a NUL byte (which JSON text cannot hold).
// A contract that passes the check has a canonical summary; it is then
// evaluated against the environment, giving a canonical result object or a
// refusal from the environment and work-limit set; both texts are also run
// through the evaluator a second time: two runs give the same bytes.
#include <cstdint>
#include <string>

#include "contract/check.h"
#include "contract/evaluate.h"
#include "contract/result.h"
#include "support.h"

namespace {

std::string run(std::string_view data) {
  const auto parts = fz::split(data, '\0', 2);
  const std::string_view contract_text = parts[0];
  const std::string_view environment_text = parts.size() > 1 ? parts[1] : std::string_view(R"({"complete":[],"facts":[],"inputs":{}})");
  tw::Arena arena;
  auto doc = tw::read(contract_text, tw::ReaderLimits{}, arena);
  if (!doc) return {};
  auto contract = tw::contract::check(*doc);
  if (!contract) {
    fz::check_refusal(contract.error(), {tw::Code::ContractMalformed, tw::Code::ContractIllFormed});
    return tw::quoted(contract.error());
  }
  std::string out = fz::canonical_output(tw::contract::summary_value(*contract, *doc, arena));
  // The checked contract is bounded as promised.
  fz::require(contract->requirements.size() <= tw::contract::kMaxRequirements, "too many requirements accepted");
  fz::require(contract->node_count <= tw::contract::kMaxNodes, "too many nodes accepted");
  fz::require(contract->quantifier_depth <= tw::contract::kMaxQuantifierDepth, "quantifiers nested too deep accepted");

  auto environment = tw::read(environment_text, tw::ReaderLimits{}, arena);
  if (!environment) return out;
  auto result = tw::contract::evaluate(*contract, *environment);
  if (!result) {
    fz::check_refusal(result.error(),
                      {tw::Code::EnvironmentMalformed, tw::Code::EnvironmentNonconforming, tw::Code::WorkLimit});
    return out + tw::quoted(result.error());
  }
  fz::require(result->requirements.size() == contract->requirements.size(), "a truth per requirement");
  const std::string text = fz::canonical_output(tw::contract::result_value(*result, arena));
  fz::require(text == tw::contract::result_text(*result), "result_text differs from the result value");
  return out + text;
}

}  // namespace

TW_FUZZ_TARGET(run)

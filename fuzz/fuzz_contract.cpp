// Contract check and evaluation. The input is a contract text and an
// environment text separated by a NUL byte (which JSON text cannot hold).
// A contract that passes the check has a canonical summary; it is then
// evaluated against the environment, giving a canonical result object or a
// refusal from the environment and work-limit set; both texts are also run
// through the evaluator a second time: two runs give the same bytes. The
// explainer runs beside both: it refuses exactly what they refuse, with a
// rule and a message, and otherwise gives the same value per requirement.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/check.h"
#include "contract/evaluate.h"
#include "contract/explain.h"
#include "contract/result.h"
#include "support.h"

namespace {

// The explainer's answer agrees with a refusal code, or with a result.
void check_explanation(const tw::Value& e, std::optional<tw::Code> refused, const tw::contract::ContractResult* r) {
  const tw::Value* code = e.member("refused");
  if (refused) {
    fz::require(code && code->text() == tw::name_of(*refused), "the explainer refuses otherwise");
    const tw::Value* rule = e.member("rule");
    const tw::Value* message = e.member("message");
    fz::require(rule && rule->size > 0 && message && message->size > 0, "a refusal explained without a rule");
    return;
  }
  fz::require(!code, "the explainer refuses what is accepted");
  if (!r) return;
  const tw::Value* requirements = e.member("requirements");
  fz::require(requirements && requirements->size == r->requirements.size(), "a value per requirement");
  for (std::size_t i = 0; i < r->requirements.size(); ++i) {
    const tw::Value* value = requirements->items()[i].member("value");
    fz::require(value && value->text() == tw::contract::truth_name(r->requirements[i].value),
                "the explainer's value differs from the evaluator's");
  }
}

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
    check_explanation(tw::contract::explain(*doc, nullptr, arena), contract.error().code, nullptr);
    return tw::quoted(contract.error());
  }
  check_explanation(tw::contract::explain(*doc, nullptr, arena), std::nullopt, nullptr);
  std::string out = fz::canonical_output(tw::contract::summary_value(*contract, *doc, arena));
  // The checked contract is bounded as promised.
  fz::require(contract->requirements.size() <= tw::contract::kMaxRequirements, "too many requirements accepted");
  fz::require(contract->node_count <= tw::contract::kMaxNodes, "too many nodes accepted");
  fz::require(contract->quantifier_depth <= tw::contract::kMaxQuantifierDepth, "quantifiers nested too deep accepted");

  auto environment = tw::read(environment_text, tw::ReaderLimits{}, arena);
  if (!environment) return out;
  auto result = tw::contract::evaluate(*contract, *environment);
  const tw::Value explained = tw::contract::explain(*doc, &*environment, arena);
  fz::canonical_output(explained);
  if (!result) {
    fz::check_refusal(result.error(),
                      {tw::Code::EnvironmentMalformed, tw::Code::EnvironmentNonconforming, tw::Code::WorkLimit});
    check_explanation(explained, result.error().code, nullptr);
    return out + tw::quoted(result.error());
  }
  check_explanation(explained, std::nullopt, &*result);
  fz::require(result->requirements.size() == contract->requirements.size(), "a truth per requirement");
  const std::string text = fz::canonical_output(tw::contract::result_value(*result, arena));
  fz::require(text == tw::contract::result_text(*result), "result_text differs from the result value");
  return out + text;
}

}  // namespace

TW_FUZZ_TARGET(run)

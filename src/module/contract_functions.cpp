// contract_summary and evaluate_contract: the contract language for the host.
// Text that is not JSON is raised; JSON that is not a contract or an
// environment is raised by contract_summary and returned as
// {"refused": code} by evaluate_contract.
#include "canonical/canonical_text.h"
#include "contract/check.h"
#include "contract/evaluate.h"
#include "contract/result.h"
#include "module/functions.h"

namespace tw::py {

namespace {
const char* const kContract[] = {"contract"};
const char* const kContractEnvironment[] = {"contract", "environment"};
}  // namespace

PyObject* contract_summary(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"contract_summary", kContract, 1, 1, 1};
  std::string_view text;
  if (!one_bytes_argument(p, args, nargs, kwnames, text)) return nullptr;
  return text_result(module, unlocked(text.size(), [&]() -> Result<std::string> {
    Arena arena;
    TRY(Value doc, read_argument(text, "contract", Code::MalformedJson, arena));
    TRY(const contract::Contract contract, contract::check(doc));
    return canonical_text(contract::summary_value(contract, doc, arena));
  }));
}

PyObject* evaluate_contract(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"evaluate_contract", kContractEnvironment, 2, 2, 2};
  PyObject* a[2];
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  std::string_view contract_text, environment_text;
  if (!as_bytes(p, 0, a[0], contract_text) || !as_bytes(p, 1, a[1], environment_text)) return nullptr;
  // Text that is not JSON is raised; a refused contract or environment is the result.
  return text_result(module, unlocked(contract_text.size() + environment_text.size(), [&]() -> Result<std::string> {
    Arena arena;
    TRY(Value contract_doc, read_argument(contract_text, "contract", Code::MalformedJson, arena));
    TRY(Value environment_doc, read_argument(environment_text, "environment", Code::MalformedJson, arena));
    auto contract = contract::check(contract_doc);
    if (!contract) return contract::refusal_text(contract.error().code);
    auto result = contract::evaluate(*contract, environment_doc);
    if (!result) return contract::refusal_text(result.error().code);
    return canonical_text(contract::result_value(*result, arena));
  }));
}

}  // namespace tw::py

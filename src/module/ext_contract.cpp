// explain_contract: the contract explainer for the host, in _ext. Text that
// is not JSON is raised, as evaluate_contract raises it; everything the
// language refuses is part of the explanation, never raised.
#include "canonical/canonical_text.h"
#include "contract/explain.h"
#include "module/frame.h"

namespace tw::py {

namespace {
const char* const kContractEnvironment[] = {"contract", "environment"};
}  // namespace

PyObject* explain_contract(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"explain_contract", kContractEnvironment, 2, 2, 1};
  PyObject* a[2];
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  std::string_view contract_text, environment_text;
  if (!as_bytes(p, 0, a[0], contract_text) || (a[1] && !as_bytes(p, 1, a[1], environment_text))) return nullptr;
  const bool with_environment = a[1] != nullptr;
  return text_result(module, unlocked(contract_text.size() + environment_text.size(), [&]() -> Result<std::string> {
    Arena arena;
    TRY(Value contract_doc, read_argument(contract_text, "contract", Code::MalformedJson, arena));
    if (!with_environment) return canonical_text(contract::explain(contract_doc, nullptr, arena));
    TRY(Value environment_doc, read_argument(environment_text, "environment", Code::MalformedJson, arena));
    return canonical_text(contract::explain(contract_doc, &environment_doc, arena));
  }));
}

}  // namespace tw::py

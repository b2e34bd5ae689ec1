// Chains and evidence: verify_chain and admit. Registry, JSON and USAGE
// failures are raised; reading, authentication, chain and admission failures
// come back inside the JSON result as the refusal object.
#include "canonical/canonical_text.h"
#include "module/functions.h"
#include "verifier/admission.h"
#include "verifier/chain.h"
#include "verifier/registry.h"

namespace tw::py {

namespace {

const char* const kChainArgs[] = {"statements", "trust", "anchor"};
const char* const kAdmitArgs[] = {"tenant", "claimed", "evidence", "trust", "manifest"};

Result<Value> run_admit(std::string_view tenant, std::string_view claimed_text, std::string_view evidence_text,
                        const std::string_view* manifest_text, Arena& arena, std::string_view trust_text) {
  TRY(TrustRegistry registry, registry_argument(trust_text, arena));
  TRY(Value claimed, read_argument(claimed_text, "claimed", Code::MalformedJson, arena));
  TRY(Value evidence, read_argument(evidence_text, "evidence", Code::MalformedJson, arena));
  Value manifest;
  if (manifest_text) {
    TRY(manifest, read_argument(*manifest_text, "manifest", Code::MalformedJson, arena));
  }
  return tw::admit(tenant, claimed, evidence, manifest_text ? &manifest : nullptr, registry, arena);
}

Result<Value> run_chain(std::string_view statements_text, std::string_view trust_text,
                        const std::string_view* anchor_text, Arena& arena) {
  TRY(TrustRegistry registry, registry_argument(trust_text, arena));
  TRY(Value statements, read_argument(statements_text, "statements", Code::MalformedJson, arena));
  Value anchor;
  if (anchor_text) {
    TRY(anchor, read_argument(*anchor_text, "anchor", Code::MalformedJson, arena));
  }
  return tw::verify_chain(statements, anchor_text ? &anchor : nullptr, registry, arena);
}

}  // namespace

PyObject* verify_chain(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"verify_chain", kChainArgs, 3, 2, 2};
  PyObject* a[3];
  std::string_view statements, trust, anchor;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], statements) || !as_bytes(p, 1, a[1], trust))
    return nullptr;
  if (a[2] && !as_bytes(p, 2, a[2], anchor)) return nullptr;
  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    Arena arena;
    TRY(Value result, run_chain(statements, trust, a[2] ? &anchor : nullptr, arena));
    return canonical_text(result);
  }));
}

PyObject* admit(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"admit", kAdmitArgs, 5, 4, 4};
  PyObject* a[5];
  std::string_view tenant, claimed, evidence, trust, manifest;
  if (!bind(p, args, nargs, kwnames, a) || !as_text(p, 0, a[0], tenant) || !as_bytes(p, 1, a[1], claimed) ||
      !as_bytes(p, 2, a[2], evidence) || !as_bytes(p, 3, a[3], trust))
    return nullptr;
  if (a[4] && !as_bytes(p, 4, a[4], manifest)) return nullptr;
  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    Arena arena;
    TRY(Value result, run_admit(tenant, claimed, evidence, a[4] ? &manifest : nullptr, arena, trust));
    return canonical_text(result);
  }));
}

}  // namespace tw::py

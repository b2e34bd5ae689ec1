// Chains and evidence: verify_chain and admit. Registry, JSON and USAGE
// failures are raised; reading, authentication, chain and admission failures
// come back inside the JSON result as the refusal object.
#include "module/functions.h"
#include "module/under_registry.h"

namespace tw::py {

namespace {

const char* const kChainArgs[] = {"statements", "trust", "anchor"};
const char* const kAdmitArgs[] = {"tenant", "claimed", "evidence", "trust", "manifest"};

}  // namespace

PyObject* verify_chain(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"verify_chain", kChainArgs, 3, 2, 2};
  PyObject* a[3];
  std::string_view statements, trust, anchor;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], statements) || !as_bytes(p, 1, a[1], trust))
    return nullptr;
  // The anchor is optional. When it is absent, a[2] stays null and the lambda passes
  // run_verify_chain a null pointer rather than an empty view, so "not given" stays distinct from
  // an empty anchor.
  if (a[2] && !as_bytes(p, 2, a[2], anchor)) return nullptr;
  // Every argument was converted above while the lock was held. Only the registry load and the
  // chain check run unlocked, and text_result builds the Python result afterwards.
  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    Arena arena;
    TRY(TrustRegistry registry, registry_argument(trust, arena));
    // This is the same call that the TrustRegistry method verify_chain makes with its own
    // registry, so both forms give the same text for the same inputs.
    return run_verify_chain(statements, a[2] ? &anchor : nullptr, registry, arena);
  }));
}

PyObject* admit(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"admit", kAdmitArgs, 5, 4, 4};
  PyObject* a[5];
  std::string_view tenant, claimed, evidence, trust, manifest;
  if (!bind(p, args, nargs, kwnames, a) || !as_text(p, 0, a[0], tenant) || !as_bytes(p, 1, a[1], claimed) ||
      !as_bytes(p, 2, a[2], evidence) || !as_bytes(p, 3, a[3], trust))
    return nullptr;
  // The manifest follows the same rule as the anchor of verify_chain: if it is absent, run_admit
  // gets null, not an empty view.
  if (a[4] && !as_bytes(p, 4, a[4], manifest)) return nullptr;
  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    Arena arena;
    TRY(TrustRegistry registry, registry_argument(trust, arena));
    return run_admit(tenant, claimed, evidence, a[4] ? &manifest : nullptr, registry, arena);
  }));
}

}  // namespace tw::py

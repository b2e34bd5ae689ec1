// Packages: verify and decision_signing_input.
#include "module/functions.h"
#include "module/under_registry.h"
#include "verifier/issuer.h"

namespace tw::py {

namespace {

// Parameter names in signature order. Params indexes into these, and the index of each name is the
// slot bind fills.
const char* const kPackageArg[] = {"package"};
// Entries 2 through 7 must stay in the order verify_arguments reads them: protocol, expect_tenant,
// expect_contract, expect_claim, record, max_bytes.
const char* const kVerifyArgs[] = {"package",     "trust",           "protocol", "expect_tenant",
                                   "expect_contract", "expect_claim", "record",   "max_bytes"};

}  // namespace

PyObject* verify(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only package is positional and only package is required, so the other seven can be given only
  // by name.
  static const Params p{"verify", kVerifyArgs, 8, 1, 1};
  PyObject* a[8];
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  std::string_view package, trust;
  VerifyArguments options;
  if (!as_bytes(p, 0, a[0], package)) return nullptr;
  if (a[1] && !as_bytes(p, 1, a[1], trust)) return nullptr;
  if (!verify_arguments(p, 2, a, options)) return nullptr;

  // The lock is always released because the work checks keys or signatures. The arena lives inside
  // the work, so everything read from the arguments is gone before the result is returned.
  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    // The registry is the first argument checked.
    Arena arena;
    if (!a[1]) return run_verify(package, options, nullptr, arena);
    TRY(TrustRegistry registry, registry_argument(trust, arena));
    return run_verify(package, options, &registry, arena);
  }));
}

PyObject* decision_signing_input(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"decision_signing_input", kPackageArg, 1, 1, 1};
  PyObject* a[1];
  std::string_view text;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], text)) return nullptr;
  // The lock is released only for a package of 4096 bytes or more.
  auto input = unlocked(text.size(), [&] { return decision_signing_input_text(text); });
  return input ? to_bytes(*input) : raise(module, input.error());
}

}  // namespace tw::py

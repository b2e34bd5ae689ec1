// The producer's functions: assemble_package and attach_issuer_signature.
// Both read the registry first, then their package input, and return the
// pair (package text as bytes, report as str).
#include "module/functions.h"
#include "module/under_registry.h"

namespace tw::py {

namespace {

const char* const kAssembleArgs[] = {"parts", "trust"};
const char* const kAttachArgs[] = {"package", "key_id", "encoded", "trust"};

}  // namespace

PyObject* assemble_package(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"assemble_package", kAssembleArgs, 2, 2, 2};
  PyObject* a[2];
  std::string_view parts, trust;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], parts) || !as_bytes(p, 1, a[1], trust))
    return nullptr;
  // The registry load and the assembly both run inside the lambda with the interpreter lock
  // released. kAlwaysUnlock is passed where other functions pass an input size. The Arena lives
  // only inside the lambda, so nothing allocated from it outlives the call to produced_pair.
  return produced_pair(module, unlocked(kAlwaysUnlock, [&]() -> Result<Produced> {
    Arena arena;
    // TRY leaves the lambda with the registry's refusal before the parts are read, so a bad trust
    // argument is what the caller sees even when parts is also bad.
    TRY(TrustRegistry registry, registry_argument(trust, arena));
    return run_assemble_package(parts, registry, arena);
  }));
}

PyObject* attach_issuer_signature(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"attach_issuer_signature", kAttachArgs, 4, 4, 4};
  PyObject* a[4];
  std::string_view package, key_id, encoded, trust;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], package) || !as_text(p, 1, a[1], key_id) ||
      !as_text(p, 2, a[2], encoded) || !as_bytes(p, 3, a[3], trust))
    return nullptr;
  return produced_pair(module, unlocked(kAlwaysUnlock, [&]() -> Result<Produced> {
    Arena arena;
    // As in assemble_package, the registry is loaded first, so its refusal comes before any
    // problem in package, key_id or encoded.
    TRY(TrustRegistry registry, registry_argument(trust, arena));
    return tw::attach_issuer_signature(package, key_id, encoded, registry, arena);
  }));
}

}  // namespace tw::py

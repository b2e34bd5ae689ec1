// The producer's functions: assemble_package and attach_issuer_signature.
// Both read the registry first, then their package input, and return the
// pair (package text as bytes, report as str).
#include "module/functions.h"
#include "verifier/assembly.h"
#include "verifier/registry.h"

namespace tw::py {

namespace {

const char* const kAssembleArgs[] = {"parts", "trust"};
const char* const kAttachArgs[] = {"package", "key_id", "encoded", "trust"};

PyObject* pair(PyObject* module, const Result<Produced>& r) {
  if (!r) return raise(module, r.error());
  PyObject* package = to_bytes(r->package);
  if (!package) return nullptr;
  PyObject* report = to_str(r->report);
  if (!report) {
    Py_DECREF(package);
    return nullptr;
  }
  PyObject* out = PyTuple_Pack(2, package, report);
  Py_DECREF(package);
  Py_DECREF(report);
  return out;
}

}  // namespace

PyObject* assemble_package(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"assemble_package", kAssembleArgs, 2, 2, 2};
  PyObject* a[2];
  std::string_view parts, trust;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], parts) || !as_bytes(p, 1, a[1], trust))
    return nullptr;
  return pair(module, unlocked(kAlwaysUnlock, [&]() -> Result<Produced> {
    Arena arena;
    TRY(TrustRegistry registry, registry_argument(trust, arena));
    TRY(Value doc, read_argument(parts, "package parts", Code::AssemblyInput, arena));
    return tw::assemble_package(doc, registry, arena);
  }));
}

PyObject* attach_issuer_signature(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"attach_issuer_signature", kAttachArgs, 4, 4, 4};
  PyObject* a[4];
  std::string_view package, key_id, encoded, trust;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], package) || !as_text(p, 1, a[1], key_id) ||
      !as_text(p, 2, a[2], encoded) || !as_bytes(p, 3, a[3], trust))
    return nullptr;
  return pair(module, unlocked(kAlwaysUnlock, [&]() -> Result<Produced> {
    Arena arena;
    TRY(TrustRegistry registry, registry_argument(trust, arena));
    return tw::attach_issuer_signature(package, key_id, encoded, registry, arena);
  }));
}

}  // namespace tw::py

// Packages: verify and decision_signing_input.
#include "module/functions.h"
#include "verifier/issuer.h"

namespace tw::py {

namespace {

const char* const kPackageArg[] = {"package"};

}  // namespace

PyObject* decision_signing_input(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"decision_signing_input", kPackageArg, 1, 1, 1};
  PyObject* a[1];
  std::string_view text;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], text)) return nullptr;
  auto input = decision_signing_input_text(text);
  if (!input) return raise(input.error());
  return to_bytes(*input);
}

}  // namespace tw::py

// Keys, registries and statements: ed25519_public_key, ed25519_sign,
// trust_registry, statement_signing_input and check_statement.
#include "module/functions.h"
#include "protocol/statement.h"

namespace tw::py {

namespace {

const char* const kStatementArg[] = {"statement"};

}  // namespace

PyObject* statement_signing_input(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"statement_signing_input", kStatementArg, 1, 1, 1};
  PyObject* a[1];
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  std::string_view text;
  if (!as_bytes(p, 0, a[0], text)) return nullptr;
  Arena arena;
  auto v = read_argument(text, "statement", "MALFORMED_JSON", arena);
  if (!v) return raise(v.error());
  return to_bytes(tw::statement_signing_input(*v));
}

}  // namespace tw::py

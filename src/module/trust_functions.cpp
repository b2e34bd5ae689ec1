// Keys, registries and statements: ed25519_public_key, ed25519_sign,
// trust_registry, statement_signing_input and check_statement.
#include "module/functions.h"
#include "protocol/statement.h"
#include "verifier/keys.h"

namespace tw::py {

namespace {

const char* const kStatementArg[] = {"statement"};
const char* const kSeedArg[] = {"seed"};
const char* const kSignArgs[] = {"seed", "message"};

PyObject* text_result(const Result<std::string>& r) { return r ? to_str(*r) : raise(r.error()); }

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

PyObject* ed25519_public_key(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"ed25519_public_key", kSeedArg, 1, 1, 1};
  PyObject* a[1];
  std::string_view seed;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], seed)) return nullptr;
  return text_result(tw::ed25519_public_key(seed));
}

PyObject* ed25519_sign(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"ed25519_sign", kSignArgs, 2, 2, 2};
  PyObject* a[2];
  std::string_view seed, message;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], seed) || !as_bytes(p, 1, a[1], message))
    return nullptr;
  return text_result(tw::ed25519_sign(seed, message));
}

}  // namespace tw::py

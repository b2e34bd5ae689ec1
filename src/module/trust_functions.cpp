// Keys, registries and statements: ed25519_public_key, ed25519_sign,
// trust_registry, statement_signing_input and check_statement.
#include "canonical/canonical_text.h"
#include "module/functions.h"
#include "protocol/statement.h"
#include "verifier/authenticate.h"
#include "verifier/keys.h"
#include "verifier/registry.h"

namespace tw::py {

namespace {

// Each list's length is the count its Params declares.
const char* const kStatementArg[] = {"statement"};
const char* const kSeedArg[] = {"seed"};
const char* const kSignArgs[] = {"seed", "message"};

const char* const kRegistryArg[] = {"registry"};
const char* const kCheckArgs[] = {"signed", "trust"};

}  // namespace

PyObject* statement_signing_input(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"statement_signing_input", kStatementArg, 1, 1, 1};
  std::string_view text;
  if (!one_bytes_argument(p, args, nargs, kwnames, text)) return nullptr;
  // Reading and building the signing input both run inside the work. A text that does not read is
  // refused as MalformedJson or RESOURCE_LIMIT.
  auto input = unlocked(text.size(), [&]() -> Result<std::string> {
    Arena arena;
    TRY(Value v, read_argument(text, "statement", Code::MalformedJson, arena));
    return tw::statement_signing_input(v);
  });
  return input ? to_bytes(*input) : raise(module, input.error());
}

PyObject* trust_registry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"trust_registry", kRegistryArg, 1, 1, 1};
  std::string_view text;
  if (!one_bytes_argument(p, args, nargs, kwnames, text)) return nullptr;
  // The loaded registry is turned back into a value in the same arena, and its canonical text is
  // what the caller sees.
  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    Arena arena;
    TRY(TrustRegistry registry, registry_argument(text, arena));
    return canonical_text(registry_value(registry, arena));
  }));
}

PyObject* check_statement(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only signed is positional, so trust can be given only by name.
  static const Params p{"check_statement", kCheckArgs, 2, 1, 1};
  PyObject* a[2];
  std::string_view signed_text, trust_text;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], signed_text)) return nullptr;
  if (a[1] && !as_bytes(p, 1, a[1], trust_text)) return nullptr;
  const bool with_registry = a[1] != nullptr;
  // Without a registry no signature is checked: only the text's size matters.
  const std::size_t work = with_registry ? kAlwaysUnlock : signed_text.size();
  return text_result(module, unlocked(work, [&]() -> Result<std::string> {
    Arena arena;
    // tw::check_statement yields a value rather than a Result, so in this function only a registry
    // that does not load can end in NativeError.
    if (!with_registry) return canonical_text(tw::check_statement(signed_text, nullptr, arena));
    TRY(TrustRegistry registry, registry_argument(trust_text, arena));
    return canonical_text(tw::check_statement(signed_text, &registry, arena));
  }));
}

PyObject* ed25519_public_key(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"ed25519_public_key", kSeedArg, 1, 1, 1};
  std::string_view seed;
  if (!one_bytes_argument(p, args, nargs, kwnames, seed)) return nullptr;
  // The seed's length is not checked here; the core function judges it.
  return text_result(module, unlocked(kAlwaysUnlock, [&] { return tw::ed25519_public_key(seed); }));
}

PyObject* ed25519_sign(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both arguments are positional and both are required.
  static const Params p{"ed25519_sign", kSignArgs, 2, 2, 2};
  PyObject* a[2];
  std::string_view seed, message;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], seed) || !as_bytes(p, 1, a[1], message))
    return nullptr;
  return text_result(module, unlocked(kAlwaysUnlock, [&] { return tw::ed25519_sign(seed, message); }));
}

}  // namespace tw::py

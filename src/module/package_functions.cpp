// Packages: verify and decision_signing_input.
#include "canonical/canonical_text.h"
#include "module/functions.h"
#include "verifier/issuer.h"
#include "verifier/registry.h"
#include "verifier/verify.h"

namespace tw::py {

namespace {

const char* const kPackageArg[] = {"package"};
const char* const kVerifyArgs[] = {"package",     "trust",           "protocol", "expect_tenant",
                                   "expect_contract", "expect_claim", "record",   "max_bytes"};

// max_bytes: any object with an integer index (TypeError otherwise); the
// range is judged later, with the other argument checks.
bool as_index(const Params& p, int index, PyObject* o, PyObject*& out) {
  out = PyNumber_Index(o);
  if (out) return true;
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    // The frame's conversion words the argument error.
    PyErr_Clear();
    std::uint64_t unused = 0;
    as_u64(p, index, o, unused);
  }
  return false;
}

// The max_bytes value as an unsigned 64-bit count, or none when it is
// negative or larger (judged later, with the other argument checks).
std::optional<std::uint64_t> max_bytes_count(PyObject* index) {
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::uint64_t(v);
}

struct OwnedRef {
  PyObject* o = nullptr;
  ~OwnedRef() { Py_XDECREF(o); }
};

}  // namespace

PyObject* verify(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"verify", kVerifyArgs, 8, 1, 1};
  PyObject* a[8];
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  std::string_view package, trust, protocol, tenant, contract, claim, record;
  OwnedRef max_bytes;
  if (!as_bytes(p, 0, a[0], package)) return nullptr;
  if (a[1] && !as_bytes(p, 1, a[1], trust)) return nullptr;
  if (a[2] && !as_text(p, 2, a[2], protocol)) return nullptr;
  if (a[3] && !as_text(p, 3, a[3], tenant)) return nullptr;
  if (a[4] && !as_text(p, 4, a[4], contract)) return nullptr;
  if (a[5] && !as_text(p, 5, a[5], claim)) return nullptr;
  if (a[6] && !as_bytes(p, 6, a[6], record)) return nullptr;
  if (a[7] && !as_index(p, 7, a[7], max_bytes.o)) return nullptr;

  const std::optional<std::uint64_t> max_count = max_bytes.o ? max_bytes_count(max_bytes.o) : std::nullopt;

  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    // Everything about the arguments is settled before the package is read.
    Arena arena;
    VerifyOptions options;
    Result<TrustRegistry> registry = TrustRegistry{};
    if (a[1]) {
      registry = registry_argument(trust, arena);
      if (!registry) return std::unexpected(registry.error());
      options.registry = &*registry;
    }
    if (a[6]) {
      TRY(options.record, read_argument(record, "work record", Code::WorkRecord, arena));
    }
    if (a[2]) {
      TRY(options.protocol, protocol_argument(protocol));
    }
    if (a[4]) {
      TRY(options.expect_contract, expected_contract_argument(contract));
    }
    if (a[3]) options.expect_tenant = tenant;
    if (a[5]) options.expect_claim = claim;
    if (max_bytes.o) {
      TRY(std::uint64_t n, max_bytes_argument(max_count));
      options.limits = package_limits(n);
    }
    Verdict verdict = verify_package(package, options, arena);
    if (auto* not_examined = std::get_if<NotExamined>(&verdict))
      return std::unexpected(std::move(not_examined->refusal));
    return canonical_text(*verdict_value(verdict, arena));
  }));
}

PyObject* decision_signing_input(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"decision_signing_input", kPackageArg, 1, 1, 1};
  PyObject* a[1];
  std::string_view text;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], text)) return nullptr;
  auto input = unlocked(text.size(), [&] { return decision_signing_input_text(text); });
  return input ? to_bytes(*input) : raise(module, input.error());
}

}  // namespace tw::py

/*
 * Argument handling and core runs for the functions that work under a trust registry: verify's
 * optional arguments, verify_chain, admit and assemble_package. verify_arguments runs with the
 * lock held; it turns Python objects into views and keeps max_bytes as an index object whose range
 * is judged later. The run_* functions then run inside unlocked. They read each JSON text into the
 * caller's arena in a fixed order, call the verifier, and return canonical text or the first
 * Refusal, at which each TRY stops. produced_pair turns an assembly result into a (bytes, str)
 * tuple.
 */
#include "module/under_registry.h"

#include "canonical/canonical_text.h"
#include "verifier/admission.h"
#include "verifier/chain.h"
#include "verifier/verify.h"

namespace tw::py {

namespace {

// max_bytes: any object with an integer index (TypeError otherwise); the
// range is judged later, with the other argument checks.
bool as_index(const Params& p, int index, PyObject* o, PyObject*& out) {
  // On success, out holds a new reference to the index.
  out = PyNumber_Index(o);
  if (out) return true;
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    // The frame's conversion words the argument error.
    PyErr_Clear();
    std::uint64_t unused = 0;
    // as_u64 calls PyNumber_Index again, gets the same TypeError and rewords it. For example,
    // max_bytes="10" gives "verify() argument 'max_bytes' must be int, not str".
    as_u64(p, index, o, unused);
  }
  return false;
}

// The max_bytes value as an unsigned 64-bit count, or none when it is
// negative or larger (judged later, with the other argument checks).
std::optional<std::uint64_t> max_bytes_count(PyObject* index) {
  // -5 and 2**70 both raise OverflowError, which is cleared here. max_bytes_argument then refuses
  // the empty count inside run_verify.
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::uint64_t(v);
}

bool optional_text(const Params& p, int index, PyObject* o, std::optional<std::string_view>& out) {
  // An absent argument leaves out empty, which means "not given".
  if (!o) return true;
  std::string_view s;
  if (!as_text(p, index, o, s)) return false;
  out = s;
  return true;
}

}  // namespace

Result<std::string> run_verify_chain(std::string_view statements_text, const std::string_view* anchor_text,
                                     const TrustRegistry& registry, Arena& arena) {
  // The statements are read before the anchor, so if both are bad the refusal names "statements".
  // A null anchor pointer stands for "no anchor".
  TRY(Value statements, read_argument(statements_text, "statements", Code::MalformedJson, arena));
  Value anchor;
  if (anchor_text) {
    TRY(anchor, read_argument(*anchor_text, "anchor", Code::MalformedJson, arena));
  }
  TRY(Value result, tw::verify_chain(statements, anchor_text ? &anchor : nullptr, registry, arena));
  return canonical_text(result);
}

Result<std::string> run_admit(std::string_view tenant, std::string_view claimed_text, std::string_view evidence_text,
                              const std::string_view* manifest_text, const TrustRegistry& registry, Arena& arena) {
  // The reading order is claimed, evidence, then manifest, and the first text that fails is the
  // one named in the refusal.
  TRY(Value claimed, read_argument(claimed_text, "claimed", Code::MalformedJson, arena));
  TRY(Value evidence, read_argument(evidence_text, "evidence", Code::MalformedJson, arena));
  Value manifest;
  if (manifest_text) {
    TRY(manifest, read_argument(*manifest_text, "manifest", Code::MalformedJson, arena));
  }
  TRY(Value result, tw::admit(tenant, claimed, evidence, manifest_text ? &manifest : nullptr, registry, arena));
  return canonical_text(result);
}

Result<Produced> run_assemble_package(std::string_view parts, const TrustRegistry& registry, Arena& arena) {
  // A text that does not read is refused as ASSEMBLY_INPUT, not as malformed JSON.
  TRY(Value doc, read_argument(parts, "package parts", Code::AssemblyInput, arena));
  return tw::assemble_package(doc, registry, arena);
}

// first is the slot of protocol (2 for verify), so a must have at least first+6 slots.
bool verify_arguments(const Params& p, int first, PyObject* const* a, VerifyArguments& out) {
  std::string_view record;
  if (!optional_text(p, first, a[first], out.protocol) || !optional_text(p, first + 1, a[first + 1], out.expect_tenant) ||
      !optional_text(p, first + 2, a[first + 2], out.expect_contract) ||
      !optional_text(p, first + 3, a[first + 3], out.expect_claim))
    return false;
  if (a[first + 4]) {
    if (!as_bytes(p, first + 4, a[first + 4], record)) return false;
    out.record = record;
  }
  if (a[first + 5]) {
    // Only an object without an index is refused here; its range is judged in run_verify.
    if (!as_index(p, first + 5, a[first + 5], out.max_bytes)) return false;
    out.max_count = max_bytes_count(out.max_bytes);
  }
  return true;
}

Result<std::string> run_verify(std::string_view package, const VerifyArguments& args, const TrustRegistry* registry,
                               Arena& arena) {
  // Everything about the arguments is settled before the package is read.
  VerifyOptions options;
  options.registry = registry;
  // The work record is read and the protocol and contract are checked before max_bytes. The first
  // of these that fails is the refusal, and the package is never examined.
  if (args.record) {
    TRY(options.record, read_argument(*args.record, "work record", Code::WorkRecord, arena));
  }
  if (args.protocol) {
    TRY(options.protocol, protocol_argument(*args.protocol));
  }
  if (args.expect_contract) {
    TRY(options.expect_contract, expected_contract_argument(*args.expect_contract));
  }
  options.expect_tenant = args.expect_tenant;
  options.expect_claim = args.expect_claim;
  if (args.max_bytes) {
    TRY(std::uint64_t n, max_bytes_argument(args.max_count));
    options.limits = package_limits(n);
  }
  Verdict verdict = verify_package(package, options, arena);
  // Only a package that was not examined becomes a refusal; every other verdict is returned as
  // text.
  if (auto* not_examined = std::get_if<NotExamined>(&verdict)) return std::unexpected(std::move(not_examined->refusal));
  return std::move(*verdict_text(verdict, arena));
}

// If to_str fails, the package bytes are released. PyTuple_Pack takes its own references, so both
// local references are dropped afterwards.
PyObject* produced_pair(PyObject* module, const Result<Produced>& r) {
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

}  // namespace tw::py

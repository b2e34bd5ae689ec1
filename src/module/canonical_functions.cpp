// canonicalize, canonical_digest, payload_digest and build_info.
#include <cstring>

#include "canonical/canonical_text.h"
#include "canonical/digest.h"
#include "module/functions.h"
#include "tarnwell_revision.h"

namespace tw::py {

namespace {

const char* const kInput[] = {"input"};
const char* const kBody[] = {"body"};

// The digest of the canonical form of the one JSON-text argument of p.
PyObject* digest_of_document(const Params& p, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::string_view text;
  if (!one_bytes_argument(p, args, nargs, kwnames, text)) return nullptr;
  return text_result(module, unlocked(text.size(), [&]() -> Result<std::string> {
    Arena arena;
    std::size_t size = 0;
    TRY(Value v, render_argument(text, p.names[0], Code::MalformedJson, arena, size));
    return digest_hex(v);
  }));
}

// The canonical text written straight into the bytes object returned, no
// value built; nullptr with no exception set when it did not fit (or the
// text is over the size limit, which the value reader reports).
PyObject* canonicalize_directly(PyObject* module, const Params& p, std::string_view text) {
  const ReaderLimits limits;
  if (text.size() > limits.max_bytes) return nullptr;
  const std::size_t capacity = canonical_capacity(text.size());
  PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(capacity));
  if (!out) return nullptr;
  // Nobody else holds the new object yet: it can be filled without the lock.
  char* buffer = PyBytes_AsString(out);
  Arena arena;
  bool fits = true;
  auto size = unlocked(text.size(), [&] { return canonicalize_into(text, limits, arena, buffer, capacity, fits); });
  if (!fits) {
    Py_DECREF(out);
    return nullptr;
  }
  if (!size) {
    Py_DECREF(out);
    return raise(module, reader_refusal(size.error(), p.names[0], Code::MalformedJson));
  }
  if (capacity - *size > *size / 8 + 64) {
    // Much shorter than its input (whitespace, long escapes): copied into an
    // object of its own size, so that a result kept does not keep the room.
    PyObject* exact = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(*size));
    if (exact) {
      char* to = PyBytes_AsString(exact);
      unlocked(*size, [&] { std::memcpy(to, buffer, *size); });
    }
    Py_DECREF(out);
    return exact;
  }
  // Shortened in place to the text written: the pages past it were never
  // touched, and the room left is at most an eighth of the text.
  buffer[*size] = '\0';
  Py_SET_SIZE(reinterpret_cast<PyVarObject*>(out), Py_ssize_t(*size));
  return out;
}

}  // namespace

PyObject* canonicalize(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"canonicalize", kInput, 1, 1, 1};
  std::string_view text;
  if (!one_bytes_argument(p, args, nargs, kwnames, text)) return nullptr;
  if (PyObject* done = canonicalize_directly(module, p, text); done || PyErr_Occurred()) return done;
  // The text outgrew the room given (escaped raw characters, exponents):
  // read it to a value, which counts the canonical size first.
  Arena arena;
  std::size_t size = 0;
  auto v = unlocked(text.size(), [&] { return render_argument(text, p.names[0], Code::MalformedJson, arena, size); });
  if (!v) return raise(module, v.error());
  return to_canonical_bytes(*v, size);
}

PyObject* canonical_digest(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"canonical_digest", kInput, 1, 1, 1};
  return digest_of_document(p, module, args, nargs, kwnames);
}

PyObject* payload_digest(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"payload_digest", kBody, 1, 1, 1};
  return digest_of_document(p, module, args, nargs, kwnames);
}

PyObject* build_info() {
  Arena arena;
  const std::string revision = TARNWELL_UPSTREAM_REVISION;
  const Value protocols[] = {Value::string_view("wvp-0.1"), Value::string_view("wvp-0.2")};
  ObjectBuilder info(arena);
  info.add_static("canonicalVersion", Value::string_view(kCanonicalVersion))
      .add_static("contractLanguage", Value::string_view("work-contract-1"))
      .add_static("contractSemantics", Value::string_view("kleene-1"))
      .add_static("protocols", make_array(arena, protocols))
      .add_static("statementProtocol", Value::string_view("tarnwell-evidence-statement-v1"))
      .add_static("upstream", Value::string_view(TARNWELL_UPSTREAM))
      .add_static("upstreamRevision", Value::string_view(TARNWELL_UPSTREAM_REVISION))
      .add("verifier", "tarnwell-verifier-" + revision)
      .add_static("version", Value::string_view("0.1.0"))
      .add_static("workUnitVersion", Value::string_view("work-unit-1"));
  return to_json_str(info.finish());
}

}  // namespace tw::py

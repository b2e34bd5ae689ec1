/*
 * Shared plumbing for every module function. It binds fast-call arguments against a Params table,
 * converts the bound objects to byte or text views and integers, reads JSON-text arguments into an
 * arena, and turns results into Python objects. A function calls bind first, then the as_*
 * conversions on the bound slots, then runs its core work (often through unlocked), and ends with
 * text_result, to_bytes or raise. The views point into the argument objects' own buffers, so they
 * are valid only while the caller's arguments are alive. Failures come back as false, -1 or
 * nullptr with a Python exception set, and raise is the one place here that sets NativeError.
 */
#include "module/frame.h"

#include <cstring>

#include "canonical/canonical_text.h"

namespace tw::py {

namespace {

// The type's name, for messages; the limited API of 3.10 has no PyType_GetName.
// The attribute's name is interned once: a fresh string per call would take
// a new slot of the interpreter's type-lookup cache each time.
std::string type_name(PyObject* o) {
  // A function-local static is set up once, thread-safely. If interning fails it stays null for
  // good, and every message then says "object".
  static PyObject* const attribute = PyUnicode_InternFromString("__name__");
  PyObject* name = attribute ? PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), attribute) : nullptr;
  std::string out = "object";
  if (name && PyUnicode_Check(name)) {
    Py_ssize_t n = 0;
    // If the name cannot be converted to UTF-8, out keeps "object".
    if (const char* s = PyUnicode_AsUTF8AndSize(name, &n)) out.assign(s, std::size_t(n));
  }
  Py_XDECREF(name);
  // Nothing from the lookup may stay pending: the result is only text for a message, never a
  // failure of its own.
  PyErr_Clear();
  return out;
}

// Always returns false, so callers can write `return wrong_type(...)`. For example, passing a str
// as verify's package gives "verify() argument 'package' must be bytes, not str".
bool wrong_type(const Params& p, int index, PyObject* o, const char* expected) {
  std::string t = type_name(o);
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", p.function, p.names[index], expected,
               t.c_str());
  return false;
}

}  // namespace

// There is no null check, so module must come from a definition whose m_size is
// sizeof(ModuleState).
ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

int traverse_state(PyObject* module, visitproc visit, void* arg) {
  // Py_VISIT reports the state's strong reference to the cycle collector.
  if (auto* state = static_cast<ModuleState*>(PyModule_GetState(module))) Py_VISIT(state->native_error);
  return 0;
}

int clear_state(PyObject* module) {
  // Py_CLEAR nulls the field before dropping the reference, so a second call does nothing.
  if (auto* state = static_cast<ModuleState*>(PyModule_GetState(module))) Py_CLEAR(state->native_error);
  return 0;
}

// m_free gets the module as void*. Because clear_state nulls the field, running after m_clear
// releases nothing twice.
void free_state(void* module) { clear_state(static_cast<PyObject*>(module)); }

// On a null obj this returns -1 and leaves the error from whatever call produced obj.
// PyModule_AddObjectRef takes its own reference, so the DECREF below drops the stolen one whether
// the add succeeded or failed.
int add_public(PyObject* module, const char* name, PyObject* obj) {
  if (!obj) return -1;
  int rc = PyModule_AddObjectRef(module, name, obj);
  Py_DECREF(obj);
  if (rc < 0) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  rc = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  return rc;
}

// Each function gets the module as self, which is how it later reaches state_of, and gets
// module_name as its __module__. Each def is used in place, so the table must outlive the
// functions.
int add_functions(PyObject* module, std::span<PyMethodDef> table) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  for (PyMethodDef& def : table) {
    if (add_public(module, def.ml_name, PyCFunction_NewEx(&def, module, module_name)) < 0) {
      Py_DECREF(module_name);
      return -1;
    }
  }
  Py_DECREF(module_name);
  return 0;
}

// Requires the exec step to have set native_error. If building the tuple fails, that error stays
// pending instead of NativeError. The message is decoded with "replace", so bytes that are not
// UTF-8 still give a str.
PyObject* raise(PyObject* module, const Refusal& r) {
  PyObject* cls = state_of(module).native_error;
  const std::string_view name = name_of(r.code);
  PyObject* code = PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
  PyObject* message = PyUnicode_DecodeUTF8(r.message.data(), Py_ssize_t(r.message.size()), "replace");
  PyObject* args = (code && message) ? PyTuple_Pack(2, code, message) : nullptr;
  Py_XDECREF(code);
  Py_XDECREF(message);
  if (!args) return nullptr;
  // Given a tuple, PyErr_SetObject passes its items to the class, so the exception's args are
  // (code, message).
  PyErr_SetObject(cls, args);
  Py_DECREF(args);
  return nullptr;
}

// Precondition: out has p.count slots and p.positional is at most p.count. For example,
// verify(b"p", trust=b"t") with count 8, positional 1 and nargs 1 gives out[0]=args[0],
// out[1]=args[1] and leaves the rest null.
bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs > p.positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %s %d positional argument%s (%zd given)", p.function,
                 p.required == p.positional ? "exactly" : "at most", p.positional, p.positional == 1 ? "" : "s",
                 nargs);
    return false;
  }
  // A null slot means "not given". The duplicate check and the missing-argument check both rely on
  // this.
  for (int i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (!key) return false;
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &len);
    if (!name) return false;
    int found = -1;
    for (int i = 0; i < p.count; ++i) {
      // Names are compared by exact length and bytes. A keyword may name any parameter, including
      // the positional ones.
      if (std::strlen(p.names[i]) == std::size_t(len) && std::memcmp(p.names[i], name, std::size_t(len)) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function, key);
      return false;
    }
    if (out[found]) {
      // found < nargs means the slot was filled by position; otherwise an earlier keyword filled
      // it.
      if (found < nargs)
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%d)", p.function,
                     p.names[found], found + 1);
      else
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.function, p.names[found]);
      return false;
    }
    // In the vectorcall convention, keyword values follow the nargs positional values in args.
    out[found] = args[nargs + k];
  }
  // This runs after the keywords, so a required argument may also be given by name.
  for (int i = 0; i < p.required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", p.function, p.names[i], i + 1);
      return false;
    }
  }
  // Only optional slots turn None into absent. A required None reaches its conversion and fails as
  // "not NoneType".
  for (int i = p.required; i < p.count; ++i)
    if (out[i] == Py_None) out[i] = nullptr;
  return true;
}

// Precondition: p.count is 1. The && makes as_bytes run only on a successful bind, and required=1
// guarantees a[0] is set.
bool one_bytes_argument(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        std::string_view& out) {
  PyObject* a[1];
  return bind(p, args, nargs, kwnames, a) && as_bytes(p, 0, a[0], out);
}

bool as_bytes(const Params& p, int index, PyObject* o, std::string_view& out) {
  // PyBytes_Check also accepts bytes subclasses. bytearray and memoryview are refused.
  if (!PyBytes_Check(o)) return wrong_type(p, index, o, "bytes");
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
  out = {data, std::size_t(n)};
  return true;
}

bool as_text(const Params& p, int index, PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return wrong_type(p, index, o, "str");
  Py_ssize_t n = 0;
  // The UTF-8 form is cached in the str object, so the view lasts as long as the str. A str that
  // cannot be encoded fails with the codec's error, not TypeError.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out = {s, std::size_t(n)};
  return true;
}

bool as_u64(const Params& p, int index, PyObject* o, std::uint64_t& out) {
  // Accepts int, bool and any object with __index__. Only a TypeError is reworded; any other error
  // is passed on unchanged.
  PyObject* i = PyNumber_Index(o);
  if (!i) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return wrong_type(p, index, o, "int");
    }
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  // -1 is also the valid result 2**64-1, so PyErr_Occurred decides. A negative value or 2**64
  // fails with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

namespace {

Result<Value> argument_refusal(const std::expected<Value, ReaderError>& v, std::string_view what, Code code) {
  if (v) return *v;
  return std::unexpected(reader_refusal(v.error(), what, code));
}

}  // namespace

// A limit breach becomes RESOURCE_LIMIT whatever code is given. For example, a syntax error in
// what="statement" with MalformedJson gives MalformedJson "statement: <message>".
Refusal reader_refusal(const ReaderError& e, std::string_view what, Code code) {
  std::string prefix(what);
  prefix += ": ";
  if (e.is_limit()) return refuse(Code::ResourceLimit, prefix + e.limit_text()).error();
  return refuse(code, prefix + e.message()).error();
}

Result<Value> read_argument(std::string_view text, std::string_view what, Code code, Arena& arena,
                            std::size_t* canonical_size) {
  std::size_t size = 0;
  // The reader reports the canonical text's length in size, and it is handed back only when the
  // caller asks for it.
  auto v = read(text, ReaderLimits{}, arena, size);
  if (canonical_size) *canonical_size = size;
  return argument_refusal(v, what, code);
}

Result<Value> render_argument(std::string_view text, std::string_view what, Code code, Arena& arena,
                              std::size_t& canonical_size) {
  auto v = read_to_render(text, ReaderLimits{}, arena, canonical_size);
  return argument_refusal(v, what, code);
}

// A text that does not read is refused with TRUST_REGISTRY (or RESOURCE_LIMIT). Errors in a
// readable registry come from load_registry.
Result<TrustRegistry> registry_argument(std::string_view text, Arena& arena) {
  TRY(Value v, read_argument(text, "trust registry", Code::TrustRegistry, arena));
  return load_registry(v);
}

PyObject* to_bytes(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

// "strict" makes a result that is not valid UTF-8 fail with UnicodeDecodeError, unlike raise,
// which replaces bad bytes.
PyObject* to_str(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "strict"); }

PyObject* to_json_str(const Value& v) { return to_str(canonical_text(v)); }

PyObject* to_canonical_bytes(const Value& v, std::size_t size) {
  // 0 means the length is unknown, so it is computed from the value.
  if (size == 0) size = canonical_size(v);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
  if (!out) return nullptr;
  // Nobody else holds the new object yet: it can be filled without the lock.
  char* buffer = PyBytes_AsString(out);
  // The object is allocated at exactly size bytes for render_to to fill. The lock is released only
  // when size is 4096 bytes or more.
  unlocked(size, [&] { render_to(v, buffer); });
  return out;
}

PyObject* text_result(PyObject* module, const Result<std::string>& r) {
  return r ? to_str(*r) : raise(module, r.error());
}

}  // namespace tw::py

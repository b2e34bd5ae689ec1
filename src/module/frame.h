// The frame around every module function: the module state that holds the
// NativeError class, argument binding with the host's TypeError wording,
// conversion of bytes/str/int arguments, the shared reader of JSON-text
// arguments, and the one place where a Refusal becomes NativeError. Escaping
// C++ exceptions never become NativeError (see entry).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "canonical/reader.h"
#include "canonical/refusal.h"
#include "verifier/registry.h"

namespace tw::py {

// The state of every extension module built on this frame: the NativeError
// class its functions raise, one strong reference. _native creates the class
// in its exec step; a second module of the package takes _native's class into
// its own state in its exec step, so that both raise the same class.
struct ModuleState {
  PyObject* native_error;  // null until the exec step sets it (CPython zeroes the state)
};

// The state of module (a module function's self is its module).
ModuleState& state_of(PyObject* module);

// The module definition's m_traverse, m_clear and m_free for ModuleState.
int traverse_state(PyObject* module, visitproc visit, void* arg);
int clear_state(PyObject* module);
void free_state(void* module);

// Raises NativeError(code, message) with the class in module's state; returns
// nullptr for convenience.
PyObject* raise(PyObject* module, const Refusal& r);

// The parameters of one function: names in signature order, how many may be
// given by position, how many are required (always the leading ones).
struct Params {
  const char* function;
  const char* const* names;
  int count;
  int positional;
  int required;
};

// Fills out[0..count) from a fast-call; optional arguments given as None
// come back as nullptr. False with TypeError set on a binding error.
bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Conversions; each returns false with TypeError naming the argument.
bool as_bytes(const Params& p, int index, PyObject* o, std::string_view& out);
bool as_text(const Params& p, int index, PyObject* o, std::string_view& out);
bool as_u64(const Params& p, int index, PyObject* o, std::uint64_t& out);

// The refusal for a JSON-text argument that did not read: a limit breach is
// RESOURCE_LIMIT "<what>: <limit text>", anything else code "<what>: <error>".
Refusal reader_refusal(const ReaderError& e, std::string_view what, Code code);

// Reads a JSON-text argument under the default limits: a limit breach is
// RESOURCE_LIMIT "<what>: <limit text>", anything else code "<what>: <error>".
Result<Value> read_argument(std::string_view text, std::string_view what, Code code, Arena& arena,
                            std::size_t* canonical_size = nullptr);
// The same for an argument that is only rendered (canonicalize, digests):
// read_to_render's value, good for its canonical text and nothing else.
Result<Value> render_argument(std::string_view text, std::string_view what, Code code, Arena& arena,
                              std::size_t& canonical_size);

// A registry argument (`trust` or `registry`): read as "trust registry" with
// code TRUST_REGISTRY, then loaded.
Result<TrustRegistry> registry_argument(std::string_view text, Arena& arena);

PyObject* to_bytes(std::string_view s);
PyObject* to_str(std::string_view s);
// The value's canonical text, as str.
PyObject* to_json_str(const Value& v);
// The value's canonical text, as bytes, written straight into the new object;
// size is its length when already known (the reader counts it), else 0.
PyObject* to_canonical_bytes(const Value& v, std::size_t size = 0);

// Binds a function whose one argument is a bytes object (a JSON text).
bool one_bytes_argument(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        std::string_view& out);

// Runs a function body, turning escaping C++ exceptions into the host's
// MemoryError or SystemError: an internal fault is never a NativeError.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "tarnwell: internal fault");
    return nullptr;
  }
}

// Runs core work with the interpreter lock released, so other threads run
// meanwhile; the work must not touch any Python object (the argument buffers
// it reads are immutable and held by the caller). Inputs under kUnlockAt
// bytes keep the lock unless the work checks keys or signatures: releasing
// costs more than such calls take. An escaping exception is carried across
// and rethrown once the lock is held again, for `guarded` to report.
inline constexpr std::size_t kUnlockAt = 4096;
inline constexpr std::size_t kAlwaysUnlock = kUnlockAt;

template <class Work>
std::invoke_result_t<Work&> unlocked(std::size_t input_bytes, Work&& work) {
  using R = std::invoke_result_t<Work&>;
  if (input_bytes < kUnlockAt) return work();
  std::exception_ptr fault;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<R>) {
      work();
      out.emplace(true);
    } else {
      out.emplace(work());
    }
  } catch (...) {
    fault = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (fault) std::rethrow_exception(fault);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// A JSON-text result as str, or its refusal raised.
PyObject* text_result(PyObject* module, const Result<std::string>& r);

// A function takes its module (for raising) and its fast-call arguments.
using FastFunction = PyObject* (*)(PyObject* module, PyObject* const*, Py_ssize_t, PyObject*);
using NoArgsFunction = PyObject* (*)();

template <FastFunction F>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return F(module, args, nargs, kwnames); });
}

template <NoArgsFunction F>
PyObject* entry_noargs(PyObject*, PyObject*) {
  return guarded(F);
}

// A fast-call function's entry, as a method table wants it.
#define TW_FAST(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::tw::py::entry<&name>))

// Adds name = obj to the module and to its __all__ (made on the first name).
// Steals obj; -1 with an exception set on failure.
int add_public(PyObject* module, const char* name, PyObject* obj);

// Adds every function of the table, in order, through add_public.
int add_functions(PyObject* module, std::span<PyMethodDef> table);

}  // namespace tw::py

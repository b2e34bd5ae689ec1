// The module functions, one per operation; each binds and converts its
// arguments, runs one core operation and converts the result (frame.h). The
// first argument is the function's module, whose state holds NativeError.
#pragma once

#include "module/frame.h"

namespace tw::py {

// Each matches FastFunction and is installed through TW_FAST. That wraps it in entry, so an
// escaping C++ exception becomes MemoryError or SystemError. A failure returns nullptr with an
// exception set.
PyObject* verify(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* canonicalize(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* canonical_digest(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Module functions share names with core functions in tw; the implementations call the core ones
// as tw::name.
PyObject* trust_registry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ed25519_public_key(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ed25519_sign(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* statement_signing_input(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* contract_summary(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* evaluate_contract(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* payload_digest(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* work_unit(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_statement(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* verify_chain(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* admit(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* assemble_package(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decision_signing_input(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* attach_issuer_signature(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Matches NoArgsFunction and is installed with entry_noargs under METH_NOARGS. It gets no module,
// so it has no state_of route to NativeError.
PyObject* build_info();

}  // namespace tw::py

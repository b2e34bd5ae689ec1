// The module functions, one per operation; each binds and converts its
// arguments, runs one core operation and converts the result (frame.h).
#pragma once

#include "module/frame.h"

namespace tw::py {

PyObject* verify(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* canonicalize(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* canonical_digest(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* trust_registry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ed25519_public_key(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ed25519_sign(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* statement_signing_input(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* contract_summary(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* evaluate_contract(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* payload_digest(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* work_unit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_statement(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* verify_chain(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* admit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* assemble_package(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decision_signing_input(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* attach_issuer_signature(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* build_info();

}  // namespace tw::py

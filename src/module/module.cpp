// The extension module _native: multi-phase initialisation whose one exec
// step creates NativeError into the module's state, then adds it and the
// functions, in the fixed order of __all__. Each module object has its own
// class (created once, when the module is executed), so nothing is shared
// between interpreters. A function is listed here only once its operation
// works end to end.
#include "module/functions.h"

namespace tw::py {
namespace {

// The args it describes are the (code, message) tuple that raise builds.
const char kNativeErrorDoc[] = "An operation could not be carried out. `args` is `(code, message)`.";

// Docstrings begin with the text signature, then "--" and a blank line.
PyMethodDef kFunctions[] = {
    {"verify", TW_FAST(verify), METH_FASTCALL | METH_KEYWORDS,
     "verify(package, *, trust=None, protocol=None, expect_tenant=None, expect_contract=None, expect_claim=None, "
     "record=None, max_bytes=None)\n--\n\nVerifies a package. Returns the outcome as JSON text."},
    {"canonicalize", TW_FAST(canonicalize), METH_FASTCALL | METH_KEYWORDS,
     "canonicalize(input)\n--\n\nThe `tarnwell-json-v1` canonical text of a JSON text."},
    {"canonical_digest", TW_FAST(canonical_digest), METH_FASTCALL | METH_KEYWORDS,
     "canonical_digest(input)\n--\n\nThe SHA-256, in hexadecimal, of a JSON text's canonical form."},
    {"trust_registry", TW_FAST(trust_registry), METH_FASTCALL | METH_KEYWORDS,
     "trust_registry(registry)\n--\n\nChecks a trust registry and returns its keys, as the verifier reads them."},
    {"contract_summary", TW_FAST(contract_summary), METH_FASTCALL | METH_KEYWORDS,
     "contract_summary(contract)\n--\n\n"
     "Reads a Work Contract Language 1 contract and returns what identifies it."},
    {"evaluate_contract", TW_FAST(evaluate_contract), METH_FASTCALL | METH_KEYWORDS,
     "evaluate_contract(contract, environment)\n--\n\n"
     "Evaluates a contract against an environment: the language's result\n"
     "object, or `{ \"refused\": code }`. An evaluation is not a verification."},
    {"work_unit", TW_FAST(work_unit), METH_FASTCALL | METH_KEYWORDS,
     "work_unit(tenant, scope, *, values=None, inputs=None, key=None)\n--\n\n"
     "A work unit's identity and, given the tenant's key, its nullifier and the\n"
     "key's commitment. Give `values` (in the scope's order) or claim `inputs`."},
    {"ed25519_public_key", TW_FAST(ed25519_public_key), METH_FASTCALL | METH_KEYWORDS,
     "ed25519_public_key(seed)\n--\n\nThe public key of an Ed25519 seed, as a trust registry spells it: base64\n"
     "of the DER `SubjectPublicKeyInfo`."},
    {"ed25519_sign", TW_FAST(ed25519_sign), METH_FASTCALL | METH_KEYWORDS,
     "ed25519_sign(seed, message)\n--\n\nAn Ed25519 signature over `message`, in standard base64."},
    {"statement_signing_input", TW_FAST(statement_signing_input), METH_FASTCALL | METH_KEYWORDS,
     "statement_signing_input(statement)\n--\n\nThe bytes a signer signs for an evidence statement: the statement domain\n"
     "followed by the statement's canonical text."},
    {"payload_digest", TW_FAST(payload_digest), METH_FASTCALL | METH_KEYWORDS,
     "payload_digest(body)\n--\n\nThe digest of an evidence body: what a statement's `payload` states."},
    {"check_statement", TW_FAST(check_statement), METH_FASTCALL | METH_KEYWORDS,
     "check_statement(signed, *, trust=None)\n--\n\nReads one signed statement and, given a registry, authenticates it."},
    {"verify_chain", TW_FAST(verify_chain), METH_FASTCALL | METH_KEYWORDS,
     "verify_chain(statements, trust, *, anchor=None)\n--\n\n"
     "Verifies that statements are consecutive steps of one issuer's stream."},
    {"admit", TW_FAST(admit), METH_FASTCALL | METH_KEYWORDS,
     "admit(tenant, claimed, evidence, trust, *, manifest=None)\n--\n\n"
     "Admits statements, each with its body, as the evidence of one claim."},
    {"assemble_package", TW_FAST(assemble_package), METH_FASTCALL | METH_KEYWORDS,
     "assemble_package(parts, trust)\n--\n\n"
     "Assembles a `wvp-0.2` package and verifies it under `trust`. Returns the\n"
     "package text and the report, or raises if the verifier would not\n"
     "reproduce the package's decision completely."},
    {"decision_signing_input", TW_FAST(decision_signing_input), METH_FASTCALL | METH_KEYWORDS,
     "decision_signing_input(package)\n--\n\nThe bytes an issuer signs to stand behind a package's decision."},
    {"attach_issuer_signature", TW_FAST(attach_issuer_signature), METH_FASTCALL | METH_KEYWORDS,
     "attach_issuer_signature(package, key_id, encoded, trust)\n--\n\n"
     "Adds an issuer signature that must count under `trust`."},
    {"build_info", entry_noargs<&build_info>, METH_NOARGS, "build_info()\n--\n\nWhat this build is made of."},
};

// The class is created before anything is added, so it exists before any function can be called.
// The state keeps one reference, and the INCREF gives add_public a second one to steal, so both
// the state and the attribute own one. If an add fails, the state's reference is still released by
// clear_state or free_state. The dotted name gives the class __module__ "_native".
int exec_module(PyObject* module) {
  ModuleState& state = state_of(module);
  state.native_error = PyErr_NewExceptionWithDoc("_native.NativeError", kNativeErrorDoc, PyExc_Exception, nullptr);
  if (!state.native_error) return -1;
  Py_INCREF(state.native_error);
  if (add_public(module, "NativeError", state.native_error) < 0) return -1;
  if (add_functions(module, kFunctions) < 0) return -1;
  return 0;
}

// A single exec slot, with the zero entry that ends the list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size makes CPython allocate zeroed per-module state. m_methods is null because exec_module
// adds the functions itself, which also puts each one in __all__. The three hooks manage
// native_error's reference.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", "", sizeof(ModuleState), nullptr, kSlots, traverse_state, clear_state, free_state,
};

}  // namespace
}  // namespace tw::py

// Multi-phase init: this only returns the definition, and the import machinery creates the module
// and then runs exec_module.
extern "C" PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&tw::py::kModule); }

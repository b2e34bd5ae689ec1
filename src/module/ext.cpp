// The extension module _ext: what the package offers beyond the 18 functions
// of _native, built from the same core and frame. Its exec step takes
// _native's NativeError into its own state, so a host catches one class from
// both modules, then adds the module's names in the order of its __all__.
#include "module/ext_registry.h"
#include "module/frame.h"

namespace tw::py {

// The functions, each in its own module/ext_*.cpp.
PyObject* explain_contract(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

namespace {

PyMethodDef kFunctions[] = {
    {"explain_contract", TW_FAST(explain_contract), METH_FASTCALL | METH_KEYWORDS,
     "explain_contract(contract, environment=None)\n--\n\n"
     "Why a contract or an environment is refused, or, given an environment,\n"
     "why each requirement has its value. JSON text."},
};

int exec_module(PyObject* module) {
  PyObject* native = PyImport_ImportModule("tarnwell._native");
  if (!native) return -1;
  PyObject* error = PyObject_GetAttrString(native, "NativeError");
  Py_DECREF(native);
  if (!error) return -1;
  state_of(module).native_error = error;  // the state owns this reference
  PyObject* all = PyList_New(0);
  if (!all) return -1;
  const int rc = PyModule_AddObjectRef(module, "__all__", all);
  Py_DECREF(all);
  if (rc < 0) return -1;
  if (add_trust_registry(module) < 0) return -1;
  if (add_functions(module, kFunctions) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_ext", "What tarnwell offers beyond the module functions of _native.",
    sizeof(ModuleState), nullptr, kSlots, traverse_state, clear_state, free_state,
};

}  // namespace
}  // namespace tw::py

extern "C" PyMODINIT_FUNC PyInit__ext(void) { return PyModuleDef_Init(&tw::py::kModule); }

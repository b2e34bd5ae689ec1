// TrustRegistry, _ext's type for a registry loaded once (ext_registry.cpp).
#pragma once

#include "module/frame.h"

namespace tw::py {

// Creates the type for module (whose state holds NativeError) and adds it
// through add_public; -1 with an exception set on failure.
int add_trust_registry(PyObject* module);

}  // namespace tw::py

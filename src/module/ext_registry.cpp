// TrustRegistry: a heap type of _ext whose objects each own one
// LoadedRegistry. The registry is immutable, so every method runs with the
// interpreter lock released and any number of threads may share one object.
// Each method is the _native function of the same name given the registry's
// bytes as `trust`, less the loading: both run the same code from
// under_registry.h on, so results and refusals are byte for byte the same.
// Pickled as the registry's bytes, which the other side loads again.
#include "module/ext_registry.h"

#include "canonical/canonical_text.h"
#include "canonical/digest.h"
#include "module/under_registry.h"
#include "verifier/authenticate.h"
#include "verifier/loaded_registry.h"

namespace tw::py {
namespace {

// This is the layout of a TrustRegistry instance: the object header, then a pointer to the
// LoadedRegistry it owns. make sets the pointer only on an object it has just allocated, and
// dealloc deletes it, so every object make returns carries a registry until it is freed.
struct RegistryObject {
  PyObject_HEAD
  const LoadedRegistry* loaded;  // owned; set once, before anyone else sees the object
};

// There is no type or null check. Each caller is a method or slot of this type, and make fills the
// pointer before returning the object.
const LoadedRegistry& loaded_of(PyObject* self) { return *reinterpret_cast<RegistryObject*>(self)->loaded; }

// A method takes its object, the module of its type (for raising) and its
// fast-call arguments. The type cannot be subclassed, so the defining class
// is the object's type and its module is _ext.
using Method = PyObject* (*)(PyObject* self, PyObject* module, PyObject* const*, Py_ssize_t, PyObject*);

// Adapts a Method to the METH_METHOD calling convention, in which CPython also passes the class
// that defined the method. The module is looked up from that class on each call, and the whole
// call runs inside guarded.
template <Method M>
PyObject* method_entry(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // PyType_GetModule returns a borrowed reference, so nothing is released here. When it fails it
    // sets an exception, and the entry returns null without calling M.
    PyObject* module = PyType_GetModule(defining);
    return module ? M(self, module, args, nargs, kwnames) : nullptr;
  });
}

// Casting through void (*)() lets the five-argument method_entry sit in PyMethodDef's PyCFunction
// field. The kFast flags tell CPython which signature it really has.
#define TW_METHOD(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<&name>))

const char* const kRegistryArg[] = {"registry"};
const char* const kSignedArg[] = {"signed"};
// Names are listed in position order. bind fills a parallel array, and an argument not given is
// left null there, which is how a[1] and a[3] below are tested.
const char* const kChainArgs[] = {"statements", "anchor"};
const char* const kAdmitArgs[] = {"tenant", "claimed", "evidence", "manifest"};
const char* const kVerifyArgs[] = {"package",      "protocol", "expect_tenant", "expect_contract",
                                   "expect_claim", "record",   "max_bytes"};
const char* const kPartsArg[] = {"parts"};
const char* const kAttachArgs[] = {"package", "key_id", "encoded"};

PyObject* check_statement(PyObject* self, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Params p{"check_statement", kSignedArg, 1, 1, 1};
  std::string_view signed_text;
  if (!one_bytes_argument(p, args, nargs, kwnames, signed_text)) return nullptr;
  // The registry reference is taken while the lock is held. The caller keeps self alive for the
  // whole call, and loaded points to const, so the unlocked lambda may read the registry while
  // other threads do the same.
  const TrustRegistry& registry = loaded_of(self).registry();
  return text_result(module, unlocked(kAlwaysUnlock, [&]() -> Result<std::string> {
    Arena arena;
    // check_statement receives the registry by pointer and builds the result value itself. It is
    // only turned into canonical text here.
    return canonical_text(tw::check_statement(signed_text, &registry, arena));
  }));
}

PyObject* verify_chain(PyObject* self, PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"verify_chain", kChainArgs, 2, 1, 1};
  PyObject* a[2];
  std::string_view statements, anchor;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], statements)) return nullptr;
  if (a[1] && !as_bytes(p, 1, a[1], anchor)) return nullptr;
  const TrustRegistry& registry = loaded_of(self).registry();
  return text_result(module, unlocked(kAlwaysUnlock, [&] {
    Arena arena;
    // An absent anchor reaches run_verify_chain as null, not as an empty view.
    return run_verify_chain(statements, a[1] ? &anchor : nullptr, registry, arena);
  }));
}

PyObject* admit(PyObject* self, PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params p{"admit", kAdmitArgs, 4, 3, 3};
  PyObject* a[4];
  std::string_view tenant, claimed, evidence, manifest;
  if (!bind(p, args, nargs, kwnames, a) || !as_text(p, 0, a[0], tenant) || !as_bytes(p, 1, a[1], claimed) ||
      !as_bytes(p, 2, a[2], evidence))
    return nullptr;
  if (a[3] && !as_bytes(p, 3, a[3], manifest)) return nullptr;
  const TrustRegistry& registry = loaded_of(self).registry();
  return text_result(module, unlocked(kAlwaysUnlock, [&] {
    Arena arena;
    return run_admit(tenant, claimed, evidence, a[3] ? &manifest : nullptr, registry, arena);
  }));
}

PyObject* verify(PyObject* self, PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only package is required. verify_arguments gets the array and the index 1, so the options come
  // from the arguments after package.
  static const Params p{"verify", kVerifyArgs, 7, 1, 1};
  PyObject* a[7];
  std::string_view package;
  VerifyArguments options;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], package) || !verify_arguments(p, 1, a, options))
    return nullptr;
  const TrustRegistry& registry = loaded_of(self).registry();
  return text_result(module, unlocked(kAlwaysUnlock, [&] {
    Arena arena;
    return run_verify(package, options, &registry, arena);
  }));
}

PyObject* assemble_package(PyObject* self, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // Unlike _native's assemble_package, there is no trust argument: the registry is the object's
  // own, already loaded.
  static const Params p{"assemble_package", kPartsArg, 1, 1, 1};
  std::string_view parts;
  if (!one_bytes_argument(p, args, nargs, kwnames, parts)) return nullptr;
  const TrustRegistry& registry = loaded_of(self).registry();
  return produced_pair(module, unlocked(kAlwaysUnlock, [&] {
    Arena arena;
    return run_assemble_package(parts, registry, arena);
  }));
}

PyObject* attach_issuer_signature(PyObject* self, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Params p{"attach_issuer_signature", kAttachArgs, 3, 3, 3};
  PyObject* a[3];
  std::string_view package, key_id, encoded;
  if (!bind(p, args, nargs, kwnames, a) || !as_bytes(p, 0, a[0], package) || !as_text(p, 1, a[1], key_id) ||
      !as_text(p, 2, a[2], encoded))
    return nullptr;
  const TrustRegistry& registry = loaded_of(self).registry();
  return produced_pair(module, unlocked(kAlwaysUnlock, [&] {
    Arena arena;
    return tw::attach_issuer_signature(package, key_id, encoded, registry, arena);
  }));
}

// keys passes the length of the registry text to unlocked, where the other methods pass
// kAlwaysUnlock. The listing is built in that call and converted to a str by to_str.
PyObject* keys(PyObject* self, PyObject*) {
  return guarded([&] {
    const LoadedRegistry& loaded = loaded_of(self);
    return to_str(unlocked(loaded.text().size(), [&] { return loaded.keys_text(); }));
  });
}

// Unpickling calls TrustRegistry with the registry text as one positional bytes argument. That
// goes through make, so the registry is loaded again and can be refused as in a direct
// construction. The "O" format adds a reference to the type.
PyObject* reduce(PyObject* self, PyObject*) {
  const std::string_view text = loaded_of(self).text();
  return Py_BuildValue("(O(y#))", reinterpret_cast<PyObject*>(Py_TYPE(self)), text.data(), Py_ssize_t(text.size()));
}

// The read-only digest attribute. Its hexadecimal text is built again from loaded.digest() on
// every access.
PyObject* get_digest(PyObject* self, void*) {
  return guarded([&] { return to_str(hex(loaded_of(self).digest())); });
}

// Backs len() on a registry: the count reported by LoadedRegistry::size, with no exception path.
Py_ssize_t length(PyObject* self) { return Py_ssize_t(loaded_of(self).size()); }

// Works as tp_new. It accepts one argument, registry, given by position or keyword, as bytes. The
// registry is loaded with the lock released before any object is allocated, so a refused registry
// never leaves a half-built object behind.
PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Params p{"TrustRegistry", kRegistryArg, 1, 1, 1};
    // PyArg_ParseTupleAndKeywords takes a null-terminated array of non-const char*, hence the
    // const_cast. p is here only to give as_bytes its function and argument names.
    static const char* names[] = {"registry", nullptr};
    PyObject* argument = nullptr;
    std::string_view text;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:TrustRegistry", const_cast<char**>(names), &argument) ||
        !as_bytes(p, 0, argument, text))
      return nullptr;
    auto loaded = unlocked(kAlwaysUnlock, [&] { return LoadedRegistry::load(text); });
    if (!loaded) {
      // There is no object yet to find the module from, so the refusal is raised through the
      // module of the type.
      PyObject* module = PyType_GetModule(type);
      return module ? raise(module, loaded.error()) : nullptr;
    }
    // tp_alloc is looked up with PyType_GetSlot because the type is created from a spec. The 0
    // asks for no extra items.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    // release hands ownership of the registry to the new object. That happens only when allocation
    // succeeded.
    if (self) reinterpret_cast<RegistryObject*>(self)->loaded = loaded->release();
    return self;
  });
}

// Reads the type before freeing the memory, because self cannot be touched after tp_free. It then
// drops the reference that each instance of a heap type holds.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<RegistryObject*>(self)->loaded;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// METH_METHOD combined with METH_FASTCALL | METH_KEYWORDS is the one combination under which
// CPython passes the defining class, as method_entry expects.
constexpr int kFast = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;

// Docstrings begin with the text signature, then "--" and a blank line.
PyMethodDef kMethods[] = {
    {"check_statement", TW_METHOD(check_statement), kFast,
     "check_statement($self, signed)\n--\n\nReads one signed statement and authenticates it."},
    {"verify_chain", TW_METHOD(verify_chain), kFast,
     "verify_chain($self, statements, *, anchor=None)\n--\n\n"
     "Verifies that statements are consecutive steps of one issuer's stream."},
    {"admit", TW_METHOD(admit), kFast,
     "admit($self, tenant, claimed, evidence, *, manifest=None)\n--\n\n"
     "Admits statements, each with its body, as the evidence of one claim."},
    {"verify", TW_METHOD(verify), kFast,
     "verify($self, package, *, protocol=None, expect_tenant=None, expect_contract=None, expect_claim=None, "
     "record=None, max_bytes=None)\n--\n\nVerifies a package. Returns the outcome as JSON text."},
    {"assemble_package", TW_METHOD(assemble_package), kFast,
     "assemble_package($self, parts)\n--\n\nAssembles a `wvp-0.2` package and verifies it under this registry."},
    {"attach_issuer_signature", TW_METHOD(attach_issuer_signature), kFast,
     "attach_issuer_signature($self, package, key_id, encoded)\n--\n\n"
     "Adds an issuer signature that must count under this registry."},
    {"keys", keys, METH_NOARGS, "keys($self, /)\n--\n\nThe registry's keys, as trust_registry returns them."},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nPickled as the registry's bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// digest has no setter, so it is read-only.
PyGetSetDef kGetSet[] = {
    {"digest", get_digest, nullptr, "The SHA-256, in hexadecimal, of the registry's canonical text.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_init: make does all the construction in tp_new. Py_mp_length gives len().
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("TrustRegistry(registry)\n--\n\n"
                                  "A trust registry loaded once, for many calls from any number of threads.")},
    {Py_tp_new, reinterpret_cast<void*>(make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE blocks attribute changes. Without Py_TPFLAGS_BASETYPE the type cannot
// be subclassed, which method_entry relies on when it takes the module from the defining class.
PyType_Spec kSpec = {"tarnwell._ext.TrustRegistry", sizeof(RegistryObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

// The type is created bound to this module, which is what lets PyType_GetModule in method_entry
// and make find _ext. It is then added under the name TrustRegistry.
int add_trust_registry(PyObject* module) {
  return add_public(module, "TrustRegistry", PyType_FromModuleAndSpec(module, &kSpec, nullptr));
}

}  // namespace tw::py

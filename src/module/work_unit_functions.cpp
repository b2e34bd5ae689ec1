// work_unit.
#include "canonical/canonical_text.h"
#include "module/functions.h"
#include "work_unit/work_unit.h"

namespace tw::py {

// Five arguments are bound, and only values, inputs and key may be left out; each one given must
// be text or bytes as converted here.
PyObject* work_unit(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"tenant", "scope", "values", "inputs", "key"};
  static const Params p{"work_unit", names, 5, 2, 2};
  PyObject* a[5];
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  std::string_view tenant, scope_text, values_text, inputs_text, key;
  if (!as_text(p, 0, a[0], tenant) || !as_bytes(p, 1, a[1], scope_text)) return nullptr;
  if (a[2] && !as_bytes(p, 2, a[2], values_text)) return nullptr;
  if (a[3] && !as_bytes(p, 3, a[3], inputs_text)) return nullptr;
  if (a[4] && !as_bytes(p, 4, a[4], key)) return nullptr;

  // The size passed to unlocked is the sum of the three texts, and an absent values or inputs
  // counts as zero because its view stays empty.
  const std::size_t size = scope_text.size() + values_text.size() + inputs_text.size();
  return text_result(module, unlocked(size, [&]() -> Result<std::string> {
    Arena arena;
    TRY(Value scope_value, read_argument(scope_text, "scope", Code::WorkUnit, arena));
    TRY(WorkUnitScope scope, read_scope(scope_value));
    // Exactly one of values and inputs must be given. Both present or both absent is a Usage
    // refusal, and it comes after scope is read, so a bad scope is reported first.
    if ((a[2] != nullptr) == (a[3] != nullptr)) return refuse(Code::Usage, "give exactly one of values and inputs");
    std::vector<Value> values;
    if (a[2]) {
      TRY(Value list, read_argument(values_text, "values", Code::WorkUnit, arena));
      TRY(values, values_from_list(list));
    } else {
      TRY(Value inputs, read_argument(inputs_text, "inputs", Code::WorkUnit, arena));
      // Inputs are turned into values with the scope already read, so scope must be read before
      // this branch.
      TRY(values, values_from_inputs(scope, inputs));
    }
    // key is passed only when it was given, so an absent key becomes nullopt rather than an empty
    // view.
    TRY(Value unit, tw::work_unit(arena, tenant, scope, values, a[4] ? std::optional(key) : std::nullopt));
    return canonical_text(unit);
  }));
}

}  // namespace tw::py

// The functions that take a registry, from their converted arguments on: each
// reads its other JSON-text arguments in the function's order, runs the
// operation and writes the result. _native's functions load the registry for
// the call and come here; TrustRegistry's methods (ext_registry.cpp) come with
// the registry they hold, so both answer alike, byte for byte and refusal for
// refusal. Compiled into both modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "module/frame.h"
#include "verifier/assembly.h"

namespace tw::py {

Result<std::string> run_verify_chain(std::string_view statements, const std::string_view* anchor,
                                     const TrustRegistry& registry, Arena& arena);
Result<std::string> run_admit(std::string_view tenant, std::string_view claimed, std::string_view evidence,
                              const std::string_view* manifest, const TrustRegistry& registry, Arena& arena);
Result<Produced> run_assemble_package(std::string_view parts, const TrustRegistry& registry, Arena& arena);

// verify's arguments after the package and the registry, converted while the
// lock is held; max_bytes is kept as the integer index it was given as.
struct VerifyArguments {
  VerifyArguments() = default;
  VerifyArguments(const VerifyArguments&) = delete;
  VerifyArguments& operator=(const VerifyArguments&) = delete;
  ~VerifyArguments() { Py_XDECREF(max_bytes); }

  std::optional<std::string_view> protocol, expect_tenant, expect_contract, expect_claim, record;
  PyObject* max_bytes = nullptr;              // owned
  std::optional<std::uint64_t> max_count;     // none: out of range, judged with the other checks
};

// Converts protocol, expect_tenant, expect_contract, expect_claim, record and
// max_bytes, bound at a[first] to a[first + 5] (nullptr: absent); false with
// TypeError set.
bool verify_arguments(const Params& p, int first, PyObject* const* a, VerifyArguments& out);

// Checks the arguments (before any package byte is read), verifies and writes
// the report; a package that cannot be examined is the refusal.
Result<std::string> run_verify(std::string_view package, const VerifyArguments& args, const TrustRegistry* registry,
                               Arena& arena);

// (package text as bytes, report as str), or the refusal raised.
PyObject* produced_pair(PyObject* module, const Result<Produced>& r);

}  // namespace tw::py

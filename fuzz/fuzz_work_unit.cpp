// Work units. The input is NUL-separated: tenant (a JSON string, so that it
// is text as the host passes it), scope text, identifying
// values text (run both as a `values` list and as claim `inputs`), and an
// optional key. Answers are canonical WorkUnit objects or WORK_UNIT / USAGE
// refusals with messages; with a key, the nullifier is the HMAC the key
// gives; two runs agree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "work_unit/work_unit.h"

namespace {

std::string answer(const tw::Result<tw::Value>& r) {
  if (!r) {
    fz::check_refusal(r.error(), {tw::Code::WorkUnit, tw::Code::Usage});
    return tw::quoted(r.error());
  }
  return fz::canonical_output(*r);
}

std::string run(std::string_view data) {
  const auto parts = fz::split(data, '\0', 4);
  if (parts.size() < 3) return {};
  tw::Arena arena;
  auto tenant_value = tw::read(parts[0], tw::ReaderLimits{}, arena);
  if (!tenant_value || !tenant_value->is_string()) return {};
  const std::string_view tenant = tenant_value->text();
  auto scope_value = tw::read(parts[1], tw::ReaderLimits{}, arena);
  auto values_value = tw::read(parts[2], tw::ReaderLimits{}, arena);
  if (!scope_value || !values_value) return {};
  auto scope = tw::read_scope(*scope_value);
  if (!scope) return answer(std::unexpected(scope.error()));
  const std::optional<std::string_view> key = parts.size() > 3 ? std::optional(parts[3]) : std::nullopt;
  std::string out;
  auto listed = tw::values_from_list(*values_value);
  if (listed) {
    auto unit = tw::work_unit(arena, tenant, *scope, *listed, key);
    out += answer(unit);
    if (unit && key) {
      const tw::Value* nullifier = unit->member("nullifier");
      fz::require(nullifier != nullptr, "a keyed work unit without its nullifier");
    }
  } else {
    out += answer(std::unexpected(listed.error()));
  }
  auto picked = tw::values_from_inputs(*scope, *values_value);
  if (picked)
    out += answer(tw::work_unit(arena, tenant, *scope, *picked, key));
  else
    out += answer(std::unexpected(picked.error()));
  return out;
}

}  // namespace

TW_FUZZ_TARGET(run)

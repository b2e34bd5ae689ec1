/*
 * Derives a tenant's work-unit identity and, given a key, its nullifier and key commitment.
 * read_scope checks the scope object, and the identifying values come either from a plain list or
 * from claim inputs picked by the scope's names. work_unit checks them against the scope, then
 * takes the canonical text of the array [version, tenant, scope, operation, values] as the
 * identity. The nullifier is an HMAC-SHA-256 of the nullifier domain followed by that identity,
 * keyed by the key, and the commitment is a SHA-256 of the commitment domain followed by the key.
 */
#include "work_unit/work_unit.h"

#include <string>

#include "canonical/canonical_text.h"
#include "canonical/digest.h"

namespace tw {

namespace {

auto refuse_unit(std::string message) { return refuse(Code::WorkUnit, std::move(message)); }

// Yields {"algorithm": ..., "hex": ...}, the form shared by the nullifier and the key commitment.
Value digest_object(Arena& arena, std::string_view algorithm, const Digest& d) {
  ObjectBuilder o(arena);
  o.add_static("algorithm", Value::string_view(algorithm)).add("hex", hex(d));
  return o.finish();
}

}  // namespace

Result<WorkUnitScope> read_scope(const Value& scope) {
  auto bad = [] {
    return refuse_unit("a scope is an object with exactly the text members scope and operation and a list of input names, identity");
  };
  // Exactly three members, all three found below, so no other member can be present.
  if (!scope.is_object() || scope.size != 3) return bad();
  const Value* identity = scope.member("identity");
  const Value* operation = scope.member("operation");
  const Value* name = scope.member("scope");
  if (!identity || !operation || !name || !identity->is_array() || !operation->is_string() || !name->is_string())
    return bad();
  WorkUnitScope out{name->text(), operation->text(), {}};
  out.identity.reserve(identity->size);
  for (const Value& v : identity->items()) {
    // Any non-text name is refused; an empty list of names is accepted.
    if (!v.is_string()) return bad();
    out.identity.push_back(v.text());
  }
  return out;
}

Result<std::vector<Value>> values_from_list(const Value& values) {
  if (!values.is_array()) return refuse_unit("values is not a list");
  // Item types are not checked here; work_unit refuses anything other than text or booleans.
  return std::vector<Value>(values.items().begin(), values.items().end());
}

Result<std::vector<Value>> values_from_inputs(const WorkUnitScope& scope, const Value& inputs) {
  if (!inputs.is_object()) return refuse_unit("claim inputs are a JSON object");
  std::vector<Value> out;
  out.reserve(scope.identity.size());
  // Values follow the scope's order; inputs the scope does not name are ignored.
  for (std::string_view name : scope.identity) {
    const Value* v = inputs.member(name);
    if (!v) return refuse_unit("the claim has no input " + std::string(name) + ", which the scope names");
    out.push_back(*v);
  }
  return out;
}

Result<Value> work_unit(Arena& arena, std::string_view tenant, const WorkUnitScope& scope,
                        const std::vector<Value>& values, std::optional<std::string_view> key) {
  if (values.size() != scope.identity.size())
    return refuse_unit("the scope names " + std::to_string(scope.identity.size()) + " identifying input(s), and " +
                       std::to_string(values.size()) + " value(s) were given");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_string() && !values[i].is_bool())
      return refuse_unit("the value of identifying input " + std::to_string(i) + " is neither text nor a boolean");
  }
  const Value parts[] = {
      Value::string_view(kWorkUnitVersion), Value::string_view(tenant), Value::string_view(scope.scope),
      Value::string_view(scope.operation), make_array(arena, values),
  };
  // The same text becomes the identity member and the body of the nullifier message, so both
  // change together.
  std::string identity = canonical_text(make_array(arena, parts));

  ObjectBuilder unit(arena);
  if (key) {
    // A key of the wrong length is a USAGE refusal, not a WORK_UNIT one.
    if (key->size() != 32) return refuse(Code::Usage, "a work-unit key is exactly 32 bytes");
    std::string message(kNullifierDomain);
    message += identity;
    std::string committed(kKeyCommitmentDomain);
    committed += *key;
    unit.add_static("nullifier", digest_object(arena, "hmac-sha-256", hmac_sha256(*key, message)));
    unit.add_static("keyCommitment", digest_object(arena, "sha-256", sha256(committed)));
  }
  unit.add("identity", identity).add_static("version", Value::string_view(kWorkUnitVersion));
  return unit.finish();
}

}  // namespace tw

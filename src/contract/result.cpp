#include "contract/result.h"

#include "canonical/canonical_text.h"
#include "canonical/digest.h"

namespace tw::contract {

Decision decision_of(const std::vector<RequirementTruth>& requirements) {
  bool any_false = false, any_unknown = false;
  for (const RequirementTruth& r : requirements) {
    any_false |= r.value == Truth::False;
    any_unknown |= r.value == Truth::Unknown;
  }
  return any_false ? Decision::Contradicted : any_unknown ? Decision::Undetermined : Decision::Supported;
}

std::string_view truth_name(Truth t) {
  switch (t) {
    case Truth::True: return "TRUE";
    case Truth::False: return "FALSE";
    case Truth::Unknown: break;
  }
  return "UNKNOWN";
}

std::string_view decision_name(Decision d) {
  switch (d) {
    case Decision::Supported: return "SUPPORTED";
    case Decision::Contradicted: return "CONTRADICTED";
    case Decision::Undetermined: break;
  }
  return "UNDETERMINED";
}

namespace {

// The texts are views into documents that outlive the value being built.
Value text(std::string_view s) { return Value::string_view(s); }

Value texts(const std::vector<std::string_view>& list, Arena& arena) {
  Value* items = arena.make_array<Value>(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) items[i] = text(list[i]);
  return Value::array_view(items, list.size());
}

}  // namespace

Value result_value(const ContractResult& r, Arena& arena) {
  Value* reqs = arena.make_array<Value>(r.requirements.size());
  for (std::size_t i = 0; i < r.requirements.size(); ++i) {
    ObjectBuilder o(arena);
    o.add_static("id", text(r.requirements[i].id)).add_static("value", text(truth_name(r.requirements[i].value)));
    reqs[i] = o.finish();
  }
  Value* conflicts = arena.make_array<Value>(r.conflicts.size());
  for (std::size_t i = 0; i < r.conflicts.size(); ++i) {
    const Conflict& c = r.conflicts[i];
    ObjectBuilder o(arena);
    o.add_static("kind", text(c.kind)).add_static("facts", texts(c.facts, arena));
    if (c.resolved_to) o.add_static("resolvedTo", text(*c.resolved_to));
    conflicts[i] = o.finish();
  }
  ObjectBuilder o(arena);
  o.add_static("decision", text(decision_name(r.decision)))
      .add_static("requirements", Value::array_view(reqs, r.requirements.size()))
      .add_static("ignored", texts(r.ignored, arena))
      .add_static("conflicts", Value::array_view(conflicts, r.conflicts.size()));
  return o.finish();
}

std::string result_text(const ContractResult& r) {
  Arena arena;
  return canonical_text(result_value(r, arena));
}

Value refusal_value(Code code, Arena& arena) {
  ObjectBuilder o(arena);
  o.add_static("refused", text(name_of(code)));
  return o.finish();
}

std::string refusal_text(Code code) {
  Arena arena;
  return canonical_text(refusal_value(code, arena));
}

Value summary_value(const Contract& c, const Value& doc, Arena& arena) {
  // Written once, straight into the arena that the summary points into.
  const std::size_t size = canonical_size(doc);
  char* buffer = static_cast<char*>(arena.allocate(size, 1));
  const std::string_view canonical(buffer, std::size_t(render_to(doc, buffer) - buffer));
  ObjectBuilder digest(arena);
  digest.add_static("algorithm", text("sha-256")).add_static("hex", make_string(arena, hex(sha256(canonical))));
  ObjectBuilder o(arena);
  o.add_static("id", text(c.id))
      .add_static("version", text(c.version))
      .add_static("language", text(c.language))
      .add_static("semantics", text(c.semantics))
      .add_static("digest", digest.finish())
      .add_static("canonical", Value::string_view(canonical));
  return o.finish();
}

}  // namespace tw::contract

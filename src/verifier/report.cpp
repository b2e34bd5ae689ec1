/*
 * Builds the outcome report as canonical text. properties maps the Outcome's flags to one status
 * object per property. report_text builds the small members as arena values with ObjectBuilder,
 * then streams everything through canonical_pieces. During streaming, object_with adds a "stated"
 * member to the report and a "statements" member to that. write_statements writes those statements
 * straight from the package's statements, without building them as values. record_differences
 * merges two objects' key-ordered members to name where they differ.
 */
#include "verifier/report.h"

#include <limits>

#include "canonical/canonical_text.h"
#include "protocol/statement.h"

namespace tw {

namespace {

// A one-member object {"status": word}, for the fixed status words below.
Value status(Arena& arena, std::string_view word) {
  ObjectBuilder b(arena);
  b.add_static("status", Value::string_view(word));
  return b.finish();
}

// The shared answer for a property that needs a trust registry and was given none.
Value not_checked(Arena& arena) {
  ObjectBuilder b(arena);
  b.add_static("status", Value::string_view("not_checked")).add_static("reason", Value::string_view("no_trust_registry"));
  return b.finish();
}

// Each text goes through make_string in the arena, unlike texts_value, which wraps each view as it
// stands.
Value strings_value(std::span<const std::string_view> texts, Arena& arena) {
  Value* items = arena.make_array<Value>(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) items[i] = make_string(arena, texts[i]);
  return Value::array_view(items, texts.size());
}

// packageIntegrity is set established unconditionally; evidenceSignatures and signerAuthority both
// follow evidence_checked alone.
Value properties(const Outcome& o, Arena& arena) {
  ObjectBuilder p(arena);
  p.add_static("packageIntegrity", status(arena, "established"));
  p.add_static("evidenceSignatures", o.evidence_checked ? status(arena, "established") : not_checked(arena));
  p.add_static("signerAuthority", o.evidence_checked ? status(arena, "established") : not_checked(arena));
  // decisionReproduced repeats every member of the reproduced object (its decision and evaluation
  // detail) and adds status.
  if (o.decision_reproduced) {
    ObjectBuilder d(arena);
    for (const Member& m : o.decision_reproduced->members()) d.add(m.key(), m.value);
    d.add_static("status", Value::string_view("established"));
    p.add_static("decisionReproduced", d.finish());
  } else {
    p.add_static("decisionReproduced", not_checked(arena));
  }
  // Only Established carries a count and only NotChecked carries the carried count; Absent is the
  // bare status.
  switch (o.issuer) {
    case IssuerStatus::Established: {
      ObjectBuilder i(arena);
      i.add_static("status", Value::string_view("established")).add_static("count", count_value(o.issuer_count, arena));
      p.add_static("issuerSignature", i.finish());
      break;
    }
    case IssuerStatus::Absent: p.add_static("issuerSignature", status(arena, "absent")); break;
    case IssuerStatus::NotChecked: {
      ObjectBuilder i(arena);
      i.add_static("status", Value::string_view("not_checked"))
          .add_static("reason", Value::string_view("no_trust_registry"))
          .add_static("carried", count_value(o.issuer_carried, arena));
      p.add_static("issuerSignature", i.finish());
      break;
    }
  }
  // Fixed for every report: no check in this code can establish source truthfulness.
  ObjectBuilder truth(arena);
  truth.add_static("status", Value::string_view("not_established"))
      .add_static("reason", Value::string_view("no_check_can_establish_it"));
  p.add_static("sourceTruthfulness", truth.finish());
  return p.finish();
}

// Writes the object `small` with one more member, key, whose value write(out)
// streams, in its place in canonical key order. Keys are plain ASCII.
template <class Write>
void object_with(CanonicalPieces& out, const Value& small, std::string_view key, Write&& write) {
  // first decides between an opening brace and a comma; written makes sure the extra member is
  // emitted exactly once. With members "a" and "z" and key "stated", it goes out between them,
  // because key_less("stated", "z") holds. If every member sorts before the key, or small has no
  // members, it goes out at the end.
  bool first = true, written = false;
  auto streamed = [&] {
    out.raw(first ? "{\"" : ",\"");
    out.raw(key);
    out.raw("\":");
    write(out);
    first = false;
    written = true;
  };
  for (const Member& m : small.members()) {
    if (!written && key_less(key, m.key())) streamed();
    out.raw(first ? "{" : ",");
    out.string(m.key());
    out.raw(":");
    out.value(m.value);
    first = false;
  }
  if (!written) streamed();
  out.raw("}");
}

// stated.statements: one object per statement, members in key order.
void write_statements(CanonicalPieces& out, const Stated& st, std::string& body) {
  // The members are written by hand in canonical key order (body, claimed, id, issuer, keyId,
  // kind, observedAt, source), so a new member must be slotted in by that order. bodies and
  // claimed are indexed in parallel with statements. body is the caller's buffer, reused for each
  // statement.
  out.raw("[");
  for (std::size_t i = 0; i < st.statements.size(); ++i) {
    const StatementView s(st.statements[i]);
    if (auto* r = std::get_if<RecordBody>(&st.bodies[i].body)) {
      // A record body reads "record of kind K". Every other body is a CompletenessBody and reads
      // "completeness of kind K as of T".
      body.assign("record of kind ").append(r->kind);
    } else {
      const auto& k = std::get<CompletenessBody>(st.bodies[i].body);
      body.assign("completeness of kind ").append(k.kind).append(" as of ").append(k.as_of);
    }
    out.raw(i ? ",{\"body\":" : "{\"body\":");
    out.string(body);
    out.raw(st.claimed[i] ? ",\"claimed\":true,\"id\":" : ",\"claimed\":false,\"id\":");
    out.string(s.id());
    out.raw(",\"issuer\":");
    out.string(s.issuer());
    out.raw(",\"keyId\":");
    out.string(s.key_id());
    out.raw(",\"kind\":");
    out.string(name_of(s.kind()));
    out.raw(",\"observedAt\":");
    out.string(s.observed_at().seconds_text());
    out.raw(",\"source\":");
    out.string(s.source());
    out.raw("}");
  }
  out.raw("]");
}

// Views are wrapped as they stand, so their text must outlive the report's streaming.
Value texts_value(std::span<const std::string_view> texts, Arena& arena) {
  Value* items = arena.make_array<Value>(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) items[i] = Value::string_view(texts[i]);
  return Value::array_view(items, texts.size());
}

}  // namespace

// Counts above the largest signed 64-bit value are clamped, so 18446744073709551615 is written as
// 9223372036854775807.
Value count_value(std::uint64_t n, Arena& arena) {
  constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return make_unsigned(arena, n > kMax ? kMax : n);
}

std::string report_text(const Outcome& o, Arena& arena) {
  ObjectBuilder r(arena);
  // "complete" only when Outcome::complete() holds: issuer checked, decision reproduced and
  // evidence checked.
  r.add_static("outcome", Value::string_view(o.complete() ? "complete" : "incomplete"));
  r.add_static("protocol", Value::string_view(name_of(o.protocol)));
  r.add_static("protocolStatus", Value::string_view("draft"));
  r.add_static("packageId", make_string(arena, o.package_id));
  r.add_static("tenant", make_string(arena, o.tenant));
  r.add_static("claim", make_string(arena, o.claim));
  r.add_static("statements", count_value(o.statements, arena));

  // One entry per component, in kComponentPaths order, pairing its path with its digest.
  Value* components = arena.make_array<Value>(kComponents);
  for (std::size_t i = 0; i < kComponents; ++i) {
    ObjectBuilder c(arena);
    c.add_static("path", Value::string_view(kComponentPaths[i]))
        .add_static("digest", commitment_value(arena, o.components[i]));
    components[i] = c.finish();
  }
  r.add_static("components", Value::array_view(components, kComponents));
  r.add_static("properties", properties(o, arena));

  // The contract member is left out, not set to null, when no contract identity was found.
  if (o.contract) {
    ObjectBuilder c(arena);
    c.add_static("id", make_string(arena, o.contract->id))
        .add_static("version", make_string(arena, o.contract->version))
        .add_static("digest", commitment_value(arena, o.contract->digest));
    r.add_static("contract", c.finish());
  }

  // Each expectation appears as null when the caller did not give it.
  ObjectBuilder met(arena);
  met.add_static("tenant", o.expect_tenant ? make_string(arena, *o.expect_tenant) : Value::null())
      .add_static("contract", o.expect_contract ? commitment_value(arena, *o.expect_contract) : Value::null())
      .add_static("claim", o.expect_claim ? make_string(arena, *o.expect_claim) : Value::null());
  r.add_static("expectationsMet", met.finish());

  // workRecord and recordMatched appear together, and only when a work record was supplied.
  if (o.work_record) {
    r.add_static("workRecord", *o.work_record);
    r.add_static("recordMatched", Value::boolean(o.record_matched));
  }
  r.add_static("verifiedIssuerKeys", strings_value(o.verified_issuer_keys, arena));
  // report does not yet hold "stated", and stated does not hold "statements". Both are spliced in
  // by object_with while streaming.
  const Value report = r.finish();

  const Stated& st = o.stated;
  ObjectBuilder s(arena);
  s.add_static("status", Value::string_view("stated_by_the_package_not_verified"))
      .add_static("claim", st.claim)
      .add_static("recordedDecision", st.recorded_decision)
      .add_static("contractReference", Value::string_view(st.contract_reference))
      .add_static("issuerSignatureKeys", texts_value(st.issuer_signature_keys, arena))
      .add_static("claimedButAbsent", texts_value(st.claimed_but_absent, arena));
  const Value stated = s.finish();

  // Declared outside the lambdas so one buffer serves every statement.
  std::string body;
  return canonical_pieces([&](CanonicalPieces& out) {
    object_with(out, report, "stated", [&](CanonicalPieces& out) {
      object_with(out, stated, "statements", [&](CanonicalPieces& out) { write_statements(out, st, body); });
    });
  });
}

// Relies on members() giving keys in key order. Example: given {a:1, b:2} and own {b:3, c:4} yield
// "a, b, c": a only in given, b with differing values, c only in own.
std::string record_differences(const Value& given, const Value& own) {
  auto a = given.members();
  auto b = own.members();
  std::string out;
  auto list = [&out](std::string_view name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Takes from the given side when the own side is used up or the given key sorts first.
    if (j == b.size() || (i < a.size() && key_less(a[i].key(), b[j].key()))) {
      list(a[i++].key());
    } else if (i == a.size() || key_less(b[j].key(), a[i].key())) {
      list(b[j++].key());
    } else {
      if (!equal(a[i].value, b[j].value)) list(a[i].key());
      ++i, ++j;
    }
  }
  return out;
}

}  // namespace tw

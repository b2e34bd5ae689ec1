#include "verifier/wvp02.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "canonical/canonical_text.h"
#include "contract/check.h"
#include "contract/environment.h"
#include "contract/evaluate.h"
#include "contract/result.h"
#include "protocol/field.h"
#include "verifier/authenticate.h"
#include "verifier/issuer.h"

namespace tw {

namespace {

constexpr std::string_view kClaimMembers[] = {"claimant", "contract", "evidence", "id", "inputs", "submittedAt", "tenant"};
constexpr std::string_view kDecisionMembers[] = {"commitments", "conflicts", "decision", "evaluator",
                                                 "ignored",     "protocol",  "requirements"};
constexpr std::string_view kEvaluatorMembers[] = {"name", "specification"};
constexpr std::string_view kInputsMembers[] = {"assembledAt", "evaluatedAt", "ingestedAt", "packageId", "tenant"};
constexpr std::string_view kDigestMembers[] = {"algorithm", "hex"};

constexpr std::string_view kEvaluatorName = "work-contract";
constexpr std::string_view kSpecification = "1";

Refusal malformed(const FieldError& e) { return to_refusal(e, name_of(PackageCode::MalformedComponent)); }

Refusal refusal(PackageCode code, std::string message) { return Refusal{std::string(name_of(code)), std::move(message)}; }

Refusal input_mismatch(std::string message) { return refusal(PackageCode::InputMismatch, std::move(message)); }

// Members are read in key order, after the member-set check.
Field<Wvp02Claim> read_claim(const Value& v) {
  const FieldPath root = FieldPath::root("claim.json");
  TRY(Record r, read_exact(&v, root, kClaimMembers));
  Wvp02Claim c;
  TRY(c.claimant, r.uuid("claimant"));
  const FieldPath contract_path = root.member("contract");
  TRY(Record contract, read_exact(r.get("contract"), contract_path, kDigestMembers));
  TRY_VOID(contract.string("algorithm"));
  TRY_VOID(contract.string("hex"));
  c.contract = contract.value();
  TRY(c.evidence, r.strings("evidence"));
  TRY(c.id, r.uuid("id"));
  c.id_value = *r.get("id");
  c.inputs = *r.get("inputs");
  TRY(c.submitted_at, r.instant("submittedAt"));
  TRY(c.tenant, r.wrapped("tenant"));
  return c;
}

Field<Wvp02Decision> read_decision(const Value& v) {
  const FieldPath root = FieldPath::root("decision.json");
  TRY(Record r, read_exact(&v, root, kDecisionMembers));
  Wvp02Decision d;
  TRY(Record evaluator, r.exact("evaluator", kEvaluatorMembers));
  TRY(d.evaluator, evaluator.string("name"));
  TRY(d.specification, evaluator.string("specification"));
  TRY(d.protocol, r.string("protocol"));
  return d;
}

Field<Wvp02Inputs> read_inputs(const Value& v) {
  const FieldPath root = FieldPath::root("inputs.json");
  TRY(Record r, read_exact(&v, root, kInputsMembers));
  Wvp02Inputs in;
  TRY(in.assembled_at, r.instant("assembledAt"));
  TRY(in.evaluated_at, r.instant("evaluatedAt"));
  TRY(in.ingested_at, r.instant("ingestedAt"));
  TRY(in.package_id, r.uuid("packageId"));
  TRY(in.tenant, r.wrapped("tenant"));
  return in;
}

// Bodies in ascending order of evidence identifier (equal identifiers are
// left to admission, which refuses them as duplicates).
Field<std::vector<BodyEntry>> read_bodies(const Value& v) {
  const FieldPath root = FieldPath::root("evidence/bodies.json");
  TRY(auto items, read_array(&v, root));
  std::vector<BodyEntry> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FieldPath entry = root.index(i);
    TRY(BodyEntry b, read_body_entry(&items[i], entry));
    if (!out.empty() && b.id < out.back().id) {
      const FieldPath id = entry.member("id");
      return field_error(id, FieldError::Problem::Free, "is not in ascending order of evidence identifier");
    }
    out.push_back(b);
  }
  return out;
}

Field<std::vector<EvidenceStatement>> read_statements(const Value& v, std::span<const BodyEntry> bodies) {
  const FieldPath root = FieldPath::root("evidence/statements.json");
  constexpr std::string_view kSame = "does not carry the same identifiers, in the same order, as evidence/bodies.json";
  TRY(auto items, read_array(&v, root));
  std::vector<EvidenceStatement> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FieldPath entry = root.index(i);
    TRY(EvidenceStatement s, read_signed_statement(items[i], entry));
    if (i < bodies.size() && s.id != bodies[i].id) {
      const FieldPath statement = entry.member("statement");
      const FieldPath id = statement.member("id");
      return field_error(id, FieldError::Problem::Free, std::string(kSame));
    }
    out.push_back(std::move(s));
  }
  if (out.size() != bodies.size()) return field_error(root, FieldError::Problem::Free, std::string(kSame));
  return out;
}

// Admission of the package's evidence for the claim: the same rules, in the
// same order, as admitting statements with their bodies. Hash sets stand in
// for "every earlier one".
// The canonical text of entry i's `statement` (its last member), cut out of
// the package text: it ends at the entry's closing brace, just before the
// next entry (or the end of the list).
std::optional<std::string_view> statement_text(const PackageFrame& f, std::size_t i) {
  const std::string_view text = f.text, list = f.texts[kStatements];
  if (text.empty() || list.empty()) return std::nullopt;
  auto items = f.content[kStatements].items();
  auto members = items[i].members();
  if (members.size() != 2 || members[1].key() != "statement") return std::nullopt;
  const std::size_t start = std::size_t(members[1].aux) + 12;
  std::size_t end = 0;
  if (i + 1 < items.size()) {
    auto next = items[i + 1].members();
    if (next.empty() || next[0].aux < 3) return std::nullopt;
    end = next[0].aux - 3;
  } else {
    end = std::size_t(list.data() - text.data()) + list.size() - 2;
  }
  if (end >= text.size() || start >= end || text.compare(members[1].aux, 12, "\"statement\":") != 0 ||
      text[start] != '{' || text[end] != '}')
    return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<Refusal> admit(std::string_view tenant, std::span<const std::string_view> claimed,
                             std::span<const EvidenceStatement> statements, std::span<const Value> bodies,
                             const PackageFrame& frame) {
  for (const auto& s : statements)
    if (s.tenant != tenant)
      return refusal(PackageCode::ForeignTenantEvidence, "statement " + std::string(s.id) + " belongs to another tenant");
  std::unordered_set<std::string_view> ids, names;
  ids.reserve(statements.size());
  for (const auto& s : statements)
    if (!ids.insert(s.id).second) return refusal(PackageCode::DuplicateEvidenceId, "an evidence identifier occurs twice");
  names.reserve(claimed.size());
  for (auto c : claimed)
    if (!names.insert(c).second) return refusal(PackageCode::DuplicateEvidenceId, "an evidence identifier occurs twice");
  for (const auto& s : statements)
    if (!names.contains(s.id))
      return refusal(PackageCode::EvidenceNotClaimed, "statement " + std::string(s.id) + " is not named by the claim");
  for (auto c : claimed)
    if (!ids.contains(c))
      return refusal(PackageCode::MissingEvidence,
                     "the claim names evidence " + std::string(c) + ", which the package does not carry");
  std::string buffer;
  auto entries = frame.content[kBodies].items();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto body = frame.text.empty() ? std::nullopt : member_text(frame.text, entries[i], 0);
    if (!body) {
      buffer.clear();
      render(bodies[i], buffer);
      body = buffer;
    }
    if (hex(sha256(*body)) != statements[i].payload.hex)
      return refusal(PackageCode::PayloadMismatch,
                     "the body of statement " + std::string(statements[i].id) + " is not the one it commits to");
  }
  // Bodies and statements are in ascending identifier order already, and the
  // identifiers are now known to be distinct: the admitted order is the
  // package order.
  return std::nullopt;
}

// 1 to 19 digits, no sign, no leading zero but "0" itself.
std::optional<std::uint64_t> as_of_count(std::string_view t) {
  if (t.empty() || t.size() > 19 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(ch - '0');  // 19 digits never overflow 64 bits
  }
  return n;
}

struct CompleteEntry {
  std::string_view kind, source, as_of;
  std::uint64_t count = 0;
};

Value digest_list_value(std::span<const Digest> digests, Arena& arena) {
  Value* items = arena.make_array<Value>(digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) items[i] = commitment_value(arena, digests[i]);
  return Value::array_view(items, digests.size());
}


std::string_view arena_text(Arena& arena, std::string_view a, std::string_view b = {}, std::string_view c = {},
                            std::string_view d = {}) {
  char* p = static_cast<char*>(arena.allocate(a.size() + b.size() + c.size() + d.size() + 1, 1));
  std::size_t n = 0;
  for (auto part : {a, b, c, d}) {
    std::copy(part.begin(), part.end(), p + n);
    n += part.size();
  }
  return {p, n};
}

Value stated_value(const Wvp02Components& c, const Value& claim_doc, const Value& decision_doc,
                   std::span<const SignatureEntry> signatures, Arena& arena) {
  std::unordered_set<std::string_view> claimed(c.claim.evidence.begin(), c.claim.evidence.end());
  Value* statements = arena.make_array<Value>(c.statements.size());
  std::unordered_set<std::string_view> carried;
  carried.reserve(c.statements.size());
  for (std::size_t i = 0; i < c.statements.size(); ++i) {
    const EvidenceStatement& s = c.statements[i];
    carried.insert(s.id);
    std::string_view body;
    if (auto* r = std::get_if<RecordBody>(&c.bodies[i].body))
      body = arena_text(arena, "record of kind ", r->kind);
    else if (auto* k = std::get_if<CompletenessBody>(&c.bodies[i].body))
      body = arena_text(arena, "completeness of kind ", k->kind, " as of ", k->as_of);
    ObjectBuilder e(arena);
    e.add_static("id", Value::string_view(s.id))
        .add_static("kind", Value::string_view(name_of(s.kind)))
        .add_static("source", Value::string_view(s.source))
        .add_static("issuer", Value::string_view(s.issuer))
        .add_static("keyId", Value::string_view(s.key_id))
        .add_static("observedAt", make_string(arena, s.observed_at.seconds_text()))
        .add_static("body", Value::string_view(body))
        .add_static("claimed", Value::boolean(claimed.contains(s.id)));
    statements[i] = e.finish();
  }
  std::vector<Value> absent;
  std::unordered_set<std::string_view> listed;
  for (auto id : c.claim.evidence)
    if (!carried.contains(id) && listed.insert(id).second) absent.push_back(Value::string_view(id));
  std::vector<Value> keys;
  keys.reserve(signatures.size());
  for (const auto& s : signatures) keys.push_back(Value::string_view(s.key_id));

  auto text_of = [](const Value* v) { return v && v->is_string() ? *v : Value::string_view(""); };
  const Value* id = claim_doc.member("id");
  const Value* claimant = claim_doc.member("claimant");
  ObjectBuilder claim(arena);
  claim.add_static("id", text_of(id ? id->member("value") : nullptr))
      .add_static("claimant", text_of(claimant ? claimant->member("value") : nullptr))
      .add_static("inputs", c.claim.inputs);

  const Value* algorithm = c.claim.contract.member("algorithm");
  const Value* digits = c.claim.contract.member("hex");
  ObjectBuilder out(arena);
  out.add_static("status", Value::string_view("stated_by_the_package_not_verified"))
      .add_static("claim", claim.finish())
      .add_static("recordedDecision", text_of(decision_doc.member("decision")))
      .add_static("contractReference",
                  Value::string_view(arena_text(arena, algorithm->text(), ":", digits->text())))
      .add_static("statements", Value::array_view(statements, c.statements.size()))
      .add_static("issuerSignatureKeys", make_array(arena, keys))
      .add_static("claimedButAbsent", make_array(arena, absent));
  return out.finish();
}

Value work_record_value(const PackageFrame& frame, const Wvp02Components& c, const contract::Contract& contract,
                        Arena& arena) {
  const Value& decision = frame.content[kDecision];
  const Value* commitments = decision.member("commitments");
  auto commitment = [commitments](std::string_view name) {
    const Value* v = commitments ? commitments->member(name) : nullptr;
    return v ? *v : Value::null();
  };
  const Value* stated_decision = decision.member("decision");
  ObjectBuilder r(arena);
  r.add_static("claimId", c.claim.id_value)
      .add_static("claim", commitment_value(arena, frame.digests[kClaim]))
      .add_static("contract", commitment_value(arena, frame.digests[kContract]))
      .add_static("contractId", Value::string_view(contract.id))
      .add_static("contractVersion", Value::string_view(contract.version))
      .add_static("evidence", commitment("evidence"))
      .add_static("inputs", commitment("inputs"))
      .add_static("decision", stated_decision ? *stated_decision : Value::null())
      .add_static("decisionDigest", commitment_value(arena, frame.digests[kDecision]))
      .add_static("packageCommitment", commitment_value(arena, frame.commitment))
      .add_static("protocol", Value::string_view(name_of(frame.protocol)))
      .add_static("evaluator", Value::string_view(c.decision.evaluator))
      .add_static("specification", Value::string_view(c.decision.specification))
      .add_static("language", Value::string_view(contract.language));
  return r.finish();
}

}  // namespace

Value wvp02_evaluator_value(Arena& arena) {
  ObjectBuilder e(arena);
  e.add_static("name", Value::string_view(kEvaluatorName)).add_static("specification", Value::string_view(kSpecification));
  return e.finish();
}

Result<Wvp02Components> read_wvp02_components(const std::array<Value, kComponents>& content) {
  Wvp02Components c;
  auto claim = read_claim(content[kClaim]);
  if (!claim) return std::unexpected(malformed(claim.error()));
  c.claim = std::move(*claim);
  auto decision = read_decision(content[kDecision]);
  if (!decision) return std::unexpected(malformed(decision.error()));
  c.decision = *decision;
  auto bodies = read_bodies(content[kBodies]);
  if (!bodies) return std::unexpected(malformed(bodies.error()));
  c.bodies = std::move(*bodies);
  c.body_values.reserve(c.bodies.size());
  for (const Value& entry : content[kBodies].items()) c.body_values.push_back(*entry.member("body"));
  auto statements = read_statements(content[kStatements], c.bodies);
  if (!statements) return std::unexpected(malformed(statements.error()));
  c.statements = std::move(*statements);
  auto inputs = read_inputs(content[kInputs]);
  if (!inputs) return std::unexpected(malformed(inputs.error()));
  c.inputs = *inputs;
  return c;
}

Result<Value> wvp02_decision(const Wvp02Components& c, const contract::Contract& contract,
                             const std::array<Digest, kComponents>& digests, std::span<const Digest> statement_digests,
                             Arena& arena, Value& detail) {
  const Wvp02Inputs& in = c.inputs;
  if (c.claim.tenant != in.tenant) return std::unexpected(input_mismatch("the claim's tenant is not the evaluation's tenant"));
  if (!digest_object_matches(c.claim.contract, digests[kContract]))
    return std::unexpected(input_mismatch("the claim names another contract than the one in the package"));

  bool in_order = c.claim.submitted_at <= in.evaluated_at && in.ingested_at <= in.assembled_at &&
                  in.assembled_at <= in.evaluated_at;
  for (std::size_t i = 0; in_order && i < c.statements.size(); ++i) in_order = c.statements[i].observed_at <= in.ingested_at;
  if (!in_order)
    return std::unexpected(
        input_mismatch("the observation, ingestion, assembly, submission and evaluation times are out of order"));

  std::vector<CompleteEntry> complete;
  for (std::size_t i = 0; i < c.bodies.size(); ++i) {
    auto* k = std::get_if<CompletenessBody>(&c.bodies[i].body);
    if (!k) continue;
    auto count = as_of_count(k->as_of);
    const std::int64_t seconds = c.statements[i].observed_at.seconds;
    if (!count || seconds < 0 || *count > std::uint64_t(seconds))
      return std::unexpected(input_mismatch("a completeness statement vouches for a time after its statement was observed"));
    complete.push_back({k->kind, c.statements[i].source, k->as_of, *count});
  }

  contract::EnvironmentBuilder env(arena);
  env.inputs(c.claim.inputs);
  std::string fact_id;
  for (std::size_t i = 0; i < c.bodies.size(); ++i) {
    auto* r = std::get_if<RecordBody>(&c.bodies[i].body);
    if (!r) continue;
    fact_id.assign("e-").append(c.bodies[i].id);
    env.fact(fact_id, r->kind, c.statements[i].source, r->fields);
  }
  // One entry per (kind, source), the greatest count; the sort is stable so
  // an equal later count never replaces the earlier one.
  std::stable_sort(complete.begin(), complete.end(), [](const CompleteEntry& a, const CompleteEntry& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.source < b.source;
  });
  for (std::size_t i = 0; i < complete.size();) {
    std::size_t best = i, j = i + 1;
    for (; j < complete.size() && complete[j].kind == complete[i].kind && complete[j].source == complete[i].source; ++j)
      if (complete[j].count > complete[best].count) best = j;
    env.complete(complete[i].kind, complete[i].source, complete[best].as_of);
    i = j;
  }
  const Value environment = env.finish();

  auto result = contract::evaluate(contract, environment);
  if (!result)
    return std::unexpected(
        input_mismatch("the contract cannot be evaluated against this evidence (" + result.error().code + ")"));
  detail = contract::result_value(*result, arena);

  ObjectBuilder commitments(arena);
  commitments.add_static("claim", commitment_value(arena, digests[kClaim]))
      .add_static("contract", commitment_value(arena, digests[kContract]))
      .add_static("evidence", commitment_value(arena, value_digest(digest_list_value(statement_digests, arena))))
      .add_static("inputs", commitment_value(arena, digests[kInputs]));
  ObjectBuilder doc(arena);
  for (const Member& m : detail.members()) doc.add_static(m.key(), m.value);
  doc.add_static("protocol", Value::string_view(name_of(Protocol::Wvp02)))
      .add_static("evaluator", wvp02_evaluator_value(arena))
      .add_static("commitments", commitments.finish());
  return doc.finish();
}

Verdict run_wvp02(const PackageFrame& frame, const VerifyOptions& o, Arena& arena) {
  auto read = read_wvp02_components(frame.content);
  if (!read) return std::move(read.error());
  const Wvp02Components& c = *read;

  auto checked = contract::check(frame.content[kContract]);
  if (!checked)
    return refusal(PackageCode::MalformedComponent,
                   "contract.json is not a well-formed work-contract-1 contract (" + checked.error().code + ")");
  const contract::Contract& contract = *checked;
  const Digest& contract_digest = frame.digests[kContract];

  Outcome out;
  out.protocol = Protocol::Wvp02;
  out.package_id = frame.package_id;
  out.tenant = c.inputs.tenant;
  out.claim = c.claim.id;
  out.statements = c.statements.size();
  out.components = frame.digests;
  out.contract = ContractIdentity{contract.id, contract.version, contract_digest};

  if (o.registry) {
    if (c.decision.protocol != name_of(Protocol::Wvp02) || c.decision.evaluator != kEvaluatorName ||
        c.decision.specification != kSpecification)
      return refusal(PackageCode::UnsupportedEvaluator,
                     "the decision does not name wvp-0.2 and the work-contract evaluator, specification 1");

    // One rendering per statement gives the signing input and the digest.
    std::vector<Digest> digests(c.statements.size());
    std::string input;
    for (std::size_t i = 0; i < c.statements.size(); ++i) {
      input.assign(kStatementDomain);
      if (auto cut = statement_text(frame, i))
        input.append(*cut);
      else
        render(c.statements[i].value, input);
      auto ok = authenticate(c.statements[i], *o.registry, input);
      if (!ok) return std::move(ok.error());
      digests[i] = sha256(std::string_view(input).substr(kStatementDomain.size()));
    }
    if (auto refused = admit(c.claim.tenant, c.claim.evidence, c.statements, c.body_values, frame)) return std::move(*refused);

    Value detail;
    auto decision = wvp02_decision(c, contract, frame.digests, digests, arena, detail);
    if (!decision) return std::move(decision.error());
    if (!equal(*decision, frame.content[kDecision])) {
      const Value* d = decision->member("decision");
      return refusal(PackageCode::DecisionMismatch, "the decision recomputed from the package is " +
                                                        std::string(d->text()) +
                                                        ", with values or commitments that differ from decision.json");
    }
    auto counted = check_issuer_signatures(frame.signatures, *o.registry, frame.content[kDecision], Protocol::Wvp02,
                                           c.inputs.tenant, c.inputs.evaluated_at);
    if (!counted) return std::move(counted.error());

    out.evidence_checked = true;
    out.decision_reproduced = detail;
    out.issuer = *counted == 0 ? IssuerStatus::Absent : IssuerStatus::Established;
    out.issuer_count = *counted;
    for (const auto& s : frame.signatures) out.verified_issuer_keys.push_back(s.key_id);
  } else {
    out.issuer = IssuerStatus::NotChecked;
    out.issuer_carried = frame.signatures.size();
  }

  if (o.expect_tenant) {
    if (*o.expect_tenant != c.inputs.tenant)
      return refusal(PackageCode::TenantNotExpected, "the evaluation is for tenant " + std::string(c.inputs.tenant));
    out.expect_tenant = o.expect_tenant;
  }
  if (o.expect_contract) {
    if (*o.expect_contract != contract_digest)
      return refusal(PackageCode::ContractNotExpected, "the package's contract is sha-256:" + hex(contract_digest));
    out.expect_contract = o.expect_contract;
  }
  if (o.expect_claim) {
    if (*o.expect_claim != c.claim.id)
      return refusal(PackageCode::ClaimNotExpected, "the package carries claim " + std::string(c.claim.id));
    out.expect_claim = o.expect_claim;
  }

  out.work_record = work_record_value(frame, c, contract, arena);
  if (o.record) {
    std::string differences = record_differences(*o.record, *out.work_record);
    if (!differences.empty())
      return refusal(PackageCode::RecordMismatch, "the record is not about this package; it differs in: " + differences);
    out.record_matched = true;
  }
  out.stated = stated_value(c, frame.content[kClaim], frame.content[kDecision], frame.signatures, arena);
  return out;
}

}  // namespace tw

/*
 * Checks a wvp-0.2 package and reproduces its work-contract decision. run_wvp02 reads the
 * components and checks the contract, then hands check_under_registry a DecisionStep whose decide
 * callback is wvp02_decision. Then it applies the caller's tenant, contract and claim
 * expectations, builds the work record and compares it with any record given. wvp02_decision
 * checks that tenant, contract and times agree, keeps one completeness entry per kind and source,
 * and builds the evaluation environment in a scratch arena. It then evaluates the contract and
 * assembles the decision document in the caller's arena.
 */
#include "verifier/wvp02.h"

#include <algorithm>

#include "contract/check.h"
#include "contract/environment.h"
#include "contract/evaluate.h"
#include "contract/result.h"
#include "protocol/field.h"

namespace tw {

namespace {

// Sorted, so read_claim can take the members in key order once read_exact has checked this exact
// set.
constexpr std::string_view kClaimMembers[] = {"claimant", "contract", "evidence", "id", "inputs", "submittedAt", "tenant"};
// The member set that decision.json must have, passed to read_decision_identity.
constexpr std::string_view kDecisionMembers[] = {"commitments", "conflicts", "decision", "evaluator",
                                                 "ignored",     "protocol",  "requirements"};

// Written into each decision document's evaluator and set as the DecisionStep's evaluator name.
constexpr std::string_view kEvaluatorName = "work-contract";

std::unexpected<Refusal> input_mismatch(std::string message) { return refuse(Code::InputMismatch, std::move(message)); }

// Members are read in key order, after the member-set check.
Field<Wvp02Claim> read_claim(const Value& v) {
  const FieldPath root = FieldPath::root("claim.json");
  TRY(Record r, read_exact(&v, root, kClaimMembers));
  Wvp02Claim c;
  // The claimant must be a UUID, but it is not kept.
  TRY_VOID(r.uuid("claimant"));
  TRY(c.contract, r.read("contract", read_commitment));
  TRY(c.evidence, r.strings("evidence"));
  TRY(c.id, r.uuid("id"));
  // The member itself is kept beside the id text, because the work record's claimId takes this
  // form.
  c.id_value = *r.get("id");
  // Kept whole: it seeds the evaluation environment and is passed to stated_of.
  c.inputs = *r.get("inputs");
  TRY(c.submitted_at, r.instant("submittedAt"));
  TRY(c.tenant, r.wrapped("tenant"));
  return c;
}

// 1 to 19 digits, no sign, no leading zero but "0" itself.
std::optional<std::uint64_t> as_of_count(std::string_view t) {
  // For example, "0" and "120" pass, while "007", "" and any text of 20 digits are rejected.
  if (t.empty() || t.size() > 19 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(ch - '0');  // 19 digits never overflow 64 bits
  }
  return n;
}

// One completeness statement, with the source of its statement and the parsed as_of count, so the
// greatest as_of per kind and source can be chosen.
struct CompleteEntry {
  std::string_view kind, source, as_of;
  std::uint64_t count = 0;
};

// Takes the commitments and decision stated in decision.json as they stand, with null where
// absent, plus the package's own digests and the contract identity; run_wvp02 compares this
// against a supplied record.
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

Value wvp02_evaluator_value(Arena& arena) { return evaluator_value(kEvaluatorName, arena); }

// Reading stops at the first failing component, in this order.
Result<Wvp02Components> read_wvp02_components(const std::array<Value, kComponents>& content, bool keep_records) {
  Wvp02Components c;
  TRY(c.claim, component(read_claim(content[kClaim])));
  TRY(c.decision, component(read_decision_identity(content[kDecision], kDecisionMembers)));
  TRY(c.evidence, read_package_evidence(content, keep_records));
  TRY(c.inputs, component(read_evaluation_inputs(content[kInputs])));
  return c;
}

Result<Value> wvp02_decision(const Wvp02Components& c, const contract::Contract& contract,
                             const std::array<Digest, kComponents>& digests, std::span<const Digest> statement_digests,
                             Arena& arena, Value& detail) {
  const EvaluationInputs& in = c.inputs;
  if (c.claim.tenant != in.tenant) return input_mismatch("the claim's tenant is not the evaluation's tenant");
  if (!c.claim.contract.matches(digests[kContract]))
    return input_mismatch("the claim names another contract than the one in the package");

  // The required chain is observed <= ingested <= assembled <= evaluated, with submission only
  // required to be no later than evaluation; for example, a submission after assembly still
  // passes.
  bool in_order = c.claim.submitted_at <= in.evaluated_at && in.ingested_at <= in.assembled_at &&
                  in.assembled_at <= in.evaluated_at;
  // The in_order test in the condition ends the loop at the first statement observed after
  // ingestion.
  for (std::size_t i = 0; in_order && i < c.evidence.statements.size(); ++i)
    in_order = c.evidence.statement(i).observed_at() <= in.ingested_at;
  if (!in_order)
    return input_mismatch("the observation, ingestion, assembly, submission and evaluation times are out of order");

  std::vector<CompleteEntry> complete;
  for (std::size_t i = 0; i < c.evidence.bodies.size(); ++i) {
    // Bodies and statements share indices, so statement(i) is the statement that carries body i.
    auto* k = std::get_if<CompletenessBody>(&c.evidence.bodies[i].body);
    if (!k) continue;
    auto count = as_of_count(k->as_of);
    const StatementView s = c.evidence.statement(i);
    const std::int64_t seconds = s.observed_at().seconds;
    // For example, a statement observed at 1000 seconds refuses an as_of of "1200", and any as_of
    // that is not a plain count is refused.
    if (!count || seconds < 0 || *count > std::uint64_t(seconds))
      return input_mismatch("a completeness statement vouches for a time after its statement was observed");
    complete.push_back({k->kind, s.source(), k->as_of, *count});
  }

  // The environment document and the evaluation's own texts live only until
  // the result is copied out: a fact object per record body, let go before
  // the report is written.
  Arena scratch;
  // The environment and the evaluation result are built in scratch, which is released when this
  // function returns.
  contract::EnvironmentBuilder env(scratch);
  env.inputs(c.claim.inputs);
  std::string fact_id;
  for (std::size_t i = 0; i < c.evidence.bodies.size(); ++i) {
    auto* r = std::get_if<RecordBody>(&c.evidence.bodies[i].body);
    if (!r) continue;
    // Each record becomes the fact "e-" plus its body id; for example, body id "x1" gives "e-x1".
    fact_id.assign("e-").append(c.evidence.bodies[i].id);
    env.fact(fact_id, r->kind, c.evidence.statement(i).source(), r->fields);
  }
  // One entry per (kind, source), the greatest count; the sort is stable so
  // an equal later count never replaces the earlier one.
  std::stable_sort(complete.begin(), complete.end(), [](const CompleteEntry& a, const CompleteEntry& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.source < b.source;
  });
  // j walks over the run of equal (kind, source) entries; for counts 5, 9, 9 in one run, best
  // stops at the first 9.
  for (std::size_t i = 0; i < complete.size();) {
    std::size_t best = i, j = i + 1;
    for (; j < complete.size() && complete[j].kind == complete[i].kind && complete[j].source == complete[i].source; ++j)
      if (complete[j].count > complete[best].count) best = j;
    env.complete(complete[i].kind, complete[i].source, complete[best].as_of);
    i = j;
  }
  const Value environment = env.finish();

  auto result = contract::evaluate(contract, environment);
  // Any evaluation error becomes INPUT_MISMATCH, with the error code's name in the message.
  if (!result)
    return input_mismatch("the contract cannot be evaluated against this evidence (" +
                          std::string(name_of(result.error().code)) + ")");
  // Copied into the caller's arena because the result value points into scratch.
  detail = copy_value(contract::result_value(*result, scratch), arena);

  ObjectBuilder doc(arena);
  // The document is the result's members followed by protocol, evaluator and the commitments of
  // all components and statements.
  for (const Member& m : detail.members()) doc.add_static(m.key(), m.value);
  doc.add_static("protocol", Value::string_view(name_of(Protocol::Wvp02)))
      .add_static("evaluator", evaluator_value(kEvaluatorName, arena))
      .add_static("commitments", commitments_value(digests, statement_digests, arena));
  return doc.finish();
}

Result<Outcome> run_wvp02(const PackageFrame& frame, const VerifyOptions& o, Arena& arena) {
  // Statement records are kept only when a registry is given, because only then is evidence
  // authenticated.
  TRY(Wvp02Components c, read_wvp02_components(frame.content, o.registry != nullptr));

  // A contract that fails the check refuses the package as MALFORMED_COMPONENT before any outcome
  // is started.
  auto checked = contract::check(frame.content[kContract]);
  if (!checked)
    return refuse(Code::MalformedComponent, "contract.json is not a well-formed work-contract-1 contract (" +
                                                std::string(name_of(checked.error().code)) + ")");
  const contract::Contract& contract = *checked;
  const Digest& contract_digest = frame.digests[kContract];

  Outcome out = start_outcome(frame, Protocol::Wvp02, c.inputs.tenant, c.claim.id, c.evidence.statements.size());
  out.contract = ContractIdentity{contract.id, contract.version, contract_digest};

  DecisionStep step;
  step.evaluator = kEvaluatorName;
  step.differing = "values";
  step.tenant = c.claim.tenant;
  step.claimed = c.claim.evidence;
  // Captures c, contract, frame and arena by reference; check_under_registry calls it with the
  // admitted statements' digests.
  step.decide = [&](std::span<const Digest> digests, Value& detail) {
    return wvp02_decision(c, contract, frame.digests, digests, arena, detail);
  };
  TRY_VOID(check_under_registry(frame, c.decision, c.evidence, c.inputs, o.registry, step, out));

  // Expectations are checked only after the registry stage, and each one is copied into the
  // outcome only when it matches.
  if (o.expect_tenant) {
    if (*o.expect_tenant != c.inputs.tenant)
      return refuse(Code::TenantNotExpected, "the evaluation is for tenant " + std::string(c.inputs.tenant));
    out.expect_tenant = o.expect_tenant;
  }
  if (o.expect_contract) {
    if (*o.expect_contract != contract_digest)
      return refuse(Code::ContractNotExpected, "the package's contract is sha-256:" + hex(contract_digest));
    out.expect_contract = o.expect_contract;
  }
  if (o.expect_claim) {
    if (*o.expect_claim != c.claim.id)
      return refuse(Code::ClaimNotExpected, "the package carries claim " + std::string(c.claim.id));
    out.expect_claim = o.expect_claim;
  }

  // The work record is always built; a supplied record must match it in every compared member.
  out.work_record = work_record_value(frame, c, contract, arena);
  if (o.record) {
    std::string differences = record_differences(*o.record, *out.work_record);
    if (!differences.empty())
      return refuse(Code::RecordMismatch, "the record is not about this package; it differs in: " + differences);
    out.record_matched = true;
  }
  // c.evidence is moved out here, so it must not be read after this call.
  out.stated = stated_of(frame, std::move(c.evidence), c.claim.evidence, c.claim.inputs,
                         arena_text(arena, c.claim.contract.algorithm, ":", c.claim.contract.hex), arena);
  return out;
}

}  // namespace tw

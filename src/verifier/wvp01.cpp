/*
 * Implements protocol wvp-0.1. It reads claim.json and contract.json against exact member sets,
 * reads the decision identity, the evidence and the evaluation inputs, and recomputes the
 * order-transition decision. read_wvp01_components reads these in a fixed order, and the first
 * failure refuses. wvp01_decision checks that the inputs cohere, sorts each StateTransition
 * statement into supporting or contradicting, and builds both the decision document and its
 * detail. run_wvp01 hands that computation to check_under_registry as a DecisionStep, then fills
 * the stated part of the Outcome.
 */
#include "verifier/wvp01.h"

#include <algorithm>
#include <string>

namespace tw {

namespace {

// Kept in key order; the snapshot form differs only by contractSnapshotHash.
constexpr std::string_view kClaimMembers[] = {"claimant",   "contractId", "evidence", "id",          "occurredAt",
                                              "outcome",    "provenance", "subject",  "submittedAt", "supersedes"};
constexpr std::string_view kSnapshotClaimMembers[] = {"claimant",   "contractId",  "contractSnapshotHash",
                                                      "evidence",   "id",          "occurredAt",
                                                      "outcome",    "provenance",  "subject",
                                                      "submittedAt", "supersedes"};
constexpr std::string_view kProvenanceMembers[] = {"causedBy", "ingestedAt",      "observedAt", "source",
                                                   "transformations", "trust", "witness"};
// The accepted cases of provenance.trust.
constexpr std::string_view kTrustCases[] = {"Unauthenticated", "SourceAuthenticated", "Signed", "HumanAttested"};
constexpr std::string_view kSourceMembers[] = {"observationId", "system"};

constexpr std::string_view kContractMembers[] = {"expectedOutcome", "id",       "parties", "policy",
                                                 "subject",         "validity", "version", "workType"};
constexpr std::string_view kPolicyMembers[] = {"id", "requiredEvidence", "rule", "version"};
constexpr std::string_view kRuleMembers[] = {"allowedFrom", "to"};
constexpr std::string_view kValidityMembers[] = {"from", "until"};
constexpr std::string_view kVersionMembers[] = {"major", "minor", "patch"};
// The accepted cases of the contract's workType.
constexpr std::string_view kWorkTypes[] = {"OrderFulfillment", "OrderCapture"};

// The member set of decision.json, given to read_decision_identity.
constexpr std::string_view kDecisionMembers[] = {"commitments", "conditions", "decision", "evaluator", "protocol"};
constexpr std::string_view kEvaluatorName = "order-transition";

// Only its size is used: a transition must have exactly these three members.
constexpr std::string_view kTransitionMembers[] = {"at", "from", "to"};

Field<std::vector<std::string_view>> read_wrapped_list(const Value* v, const FieldPath& p) {
  return read_array_of(v, p, read_wrapped);
}

Field<std::vector<std::string_view>> read_strings(const Value* v, const FieldPath& p) {
  return read_array_of(v, p, read_string);
}

// Yields an index into kOrderStates; read_policy turns each index back into the state's name.
Field<std::size_t> read_state(const Value* v, const FieldPath& p) { return read_case(v, p, kOrderStates); }

Field<std::size_t> read_source_kind(const Value* v, const FieldPath& p) { return read_case(v, p, kSourceKindNames); }

// Any object is accepted and kept whole for later equality tests.
Field<Value> read_subject(const Value* v, const FieldPath& p) {
  TRY(Record r, read_object(v, p));
  return r.value();
}

// Validates the provenance shape only; nothing in it is kept.
Field<bool> read_provenance(const Value* v, const FieldPath& p) {
  TRY(Record r, read_exact(v, p, kProvenanceMembers));
  TRY_VOID(r.read("causedBy", read_wrapped_list));
  TRY_VOID(r.instant("ingestedAt"));
  TRY_VOID(r.instant("observedAt"));
  TRY(Record source, r.exact("source", kSourceMembers));
  TRY_VOID(source.string("observationId"));
  TRY_VOID(source.string("system"));
  TRY_VOID(r.read("transformations", read_strings));
  TRY_VOID(r.case_of("trust", kTrustCases));
  TRY_VOID(r.wrapped("witness"));
  return true;
}

Field<OrderVersion> read_version(const Value* v, const FieldPath& p) {
  TRY(Record r, read_exact(v, p, kVersionMembers));
  OrderVersion out;
  TRY(out.major, r.int64("major"));
  TRY(out.minor, r.int64("minor"));
  TRY(out.patch, r.int64("patch"));
  return out;
}

// The member set of its form first, then the members in key order.
Field<Wvp01Claim> read_claim(const Value& v) {
  const FieldPath root = FieldPath::root("claim.json");
  // The claim's form follows from whether contractSnapshotHash is present. A value that is not an
  // object gets the plain member set, which read_exact then refuses.
  const bool snapshot = v.is_object() && v.member("contractSnapshotHash") != nullptr;
  TRY(Record r, read_exact(&v, root, snapshot ? Names(kSnapshotClaimMembers) : Names(kClaimMembers)));
  Wvp01Claim c;
  TRY_VOID(r.uuid("claimant"));
  TRY(c.contract_id, r.wrapped("contractId"));
  if (snapshot) TRY_VOID(r.read("contractSnapshotHash", read_commitment));
  TRY(c.evidence, r.read("evidence", read_wrapped_list));
  TRY(c.id, r.uuid("id"));
  TRY(c.occurred_at, r.instant("occurredAt"));
  // Kept as a raw value, to be compared with the contract's expectedOutcome.
  c.outcome = *r.get("outcome");
  TRY_VOID(r.read("provenance", read_provenance));
  TRY(c.subject, r.read("subject", read_subject));
  // subject.system is optional, but when present it must be a string. Without it, claim.system
  // stays empty and no statement can support or contradict the claim.
  if (c.subject.member("system") != nullptr) {
    const FieldPath subject = root.member("subject");
    const FieldPath system = subject.member("system");
    TRY(c.system, read_string(c.subject.member("system"), system));
  }
  TRY(c.submitted_at, r.instant("submittedAt"));
  // supersedes may be null or a UUID; it is validated and not kept.
  TRY_VOID(r.read("supersedes", [](const Value* x, const FieldPath& p) { return read_nullable(x, p, read_uuid); }));
  return c;
}

Field<OrderPolicy> read_policy(const Value& v) {
  const FieldPath root = FieldPath::root("contract.json");
  TRY(Record r, read_exact(&v, root, kContractMembers));
  OrderPolicy c;
  c.expected_outcome = *r.get("expectedOutcome");
  TRY(c.id, r.wrapped("id"));
  TRY_VOID(r.read("parties", read_wrapped_list));

  TRY(Record policy, r.exact("policy", kPolicyMembers));
  TRY_VOID(policy.wrapped("id"));
  // Each index from read_source_kind becomes the SourceKind with that position.
  TRY(auto required, policy.read("requiredEvidence",
                                 [](const Value* x, const FieldPath& p) { return read_array_of(x, p, read_source_kind); }));
  c.required.reserve(required.size());
  for (std::size_t k : required) c.required.push_back(static_cast<SourceKind>(k));
  TRY(Record rule, policy.exact("rule", kRuleMembers));
  TRY(auto allowed,
      rule.read("allowedFrom", [](const Value* x, const FieldPath& p) { return read_array_of(x, p, read_state); }));
  c.allowed_from.reserve(allowed.size());
  for (std::size_t s : allowed) c.allowed_from.push_back(kOrderStates[s]);
  TRY(std::size_t to, rule.read("to", read_state));
  c.to = kOrderStates[to];
  TRY_VOID(policy.read("version", read_version));

  TRY(c.subject, r.read("subject", read_subject));
  TRY(Record validity, r.exact("validity", kValidityMembers));
  TRY(c.valid_from, validity.instant("from"));
  // until may be missing, which leaves validity open-ended.
  TRY(c.valid_until, validity.optional_instant("until"));
  TRY(c.version, r.read("version", read_version));
  TRY_VOID(r.case_of("workType", kWorkTypes));
  return c;
}

// One refusal for every coherence failure, without naming which test failed.
std::unexpected<Refusal> input_mismatch() {
  return refuse(Code::InputMismatch, "the claim, contract, evidence and evaluation times do not belong together");
}

// A half-open window: from is inclusive, until is exclusive.
bool within_validity(const Instant& t, const OrderPolicy& p) {
  return p.valid_from <= t && (!p.valid_until || t < *p.valid_until);
}

// The transition a StateTransition statement's record body carries in its
// fields: {"at": instant text, "from": state, "to": state}. Anything else
// carries none (evidence never fails the evaluation).
struct Transition {
  std::string_view from, to;
  Instant at;
};

// Exactly three members with at, from and to all present means no other member is present. Each
// must be a string, and at must parse as an Instant. A fourth member, or an unparseable at, gives
// no transition rather than a failure.
std::optional<Transition> transition_of(const Value& fields) {
  const Value* t = fields.member("transition");
  if (t == nullptr || !t->is_object() || t->size != std::size(kTransitionMembers)) return std::nullopt;
  const Value* at = t->member("at");
  const Value* from = t->member("from");
  const Value* to = t->member("to");
  if (!at || !from || !to || !at->is_string() || !from->is_string() || !to->is_string()) return std::nullopt;
  auto instant = Instant::parse(at->text());
  if (!instant) return std::nullopt;
  return Transition{from->text(), to->text(), *instant};
}

// The target form of state S: {"OrderReached": {"state": {S: {}}}}.
Value target_form(std::string_view state, Arena& arena) {
  ObjectBuilder s(arena);
  s.add_static(state, ObjectBuilder(arena).finish());
  ObjectBuilder reached(arena);
  reached.add_static("state", s.finish());
  ObjectBuilder outcome(arena);
  outcome.add_static("OrderReached", reached.finish());
  return outcome.finish();
}

// Sorts the caller's vector in place, so the evidence ids come out in byte order whatever the
// statement order was.
Value condition(std::string_view id, bool holds, std::vector<std::string_view>& evidence, Arena& arena) {
  std::sort(evidence.begin(), evidence.end());
  Value* items = arena.make_array<Value>(evidence.size());
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    ObjectBuilder e(arena);
    e.add_static("value", Value::string_view(evidence[i]));
    items[i] = e.finish();
  }
  ObjectBuilder c(arena);
  c.add_static("evidence", Value::array_view(items, evidence.size()))
      .add_static("holds", Value::boolean(holds))
      .add_static("id", Value::string_view(id));
  return c.finish();
}

}  // namespace

Result<Wvp01Components> read_wvp01_components(const std::array<Value, kComponents>& content, bool keep_records) {
  Wvp01Components c;
  TRY(c.claim, component(read_claim(content[kClaim])));
  TRY(c.policy, component(read_policy(content[kContract])));
  TRY(c.decision, component(read_decision_identity(content[kDecision], kDecisionMembers)));
  TRY(c.evidence, read_package_evidence(content, keep_records));
  TRY(c.inputs, component(read_evaluation_inputs(content[kInputs])));
  return c;
}

Result<Value> wvp01_decision(const Wvp01Components& c, const std::array<Digest, kComponents>& digests,
                             std::span<const Digest> statement_digests, Arena& arena, Value& detail) {
  const Wvp01Claim& claim = c.claim;
  const OrderPolicy& policy = c.policy;
  const EvaluationInputs& in = c.inputs;
  const auto& statements = c.evidence.statements;

  // Input coherence, in its order.
  if (statements.empty() || claim.contract_id != policy.id || !equal(claim.subject, policy.subject) ||
      !equal(claim.outcome, policy.expected_outcome) || !within_validity(claim.occurred_at, policy) ||
      in.evaluated_at < claim.submitted_at || in.evaluated_at < in.assembled_at)
    return input_mismatch();

  // What makes no statement relevant is known before looking at any.
  const bool times_fit = within_validity(claim.occurred_at, policy) && claim.occurred_at <= in.ingested_at &&
                         in.ingested_at <= in.evaluated_at;
  // allowedFrom may be long and repetitive: one flag per state keeps each
  // statement's test constant.
  bool allowed[std::size(kOrderStates)] = {};
  for (std::string_view state : policy.allowed_from)
    for (std::size_t k = 0; k < std::size(kOrderStates); ++k) allowed[k] = allowed[k] || state == kOrderStates[k];
  auto allowed_from = [&allowed](std::string_view state) {
    for (std::size_t k = 0; k < std::size(kOrderStates); ++k)
      if (state == kOrderStates[k]) return allowed[k];
    return false;
  };
  std::vector<std::string_view> supporting, contradicting, none;
  bool kinds_seen[std::size(kSourceKindNames)] = {};
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const StatementView s = c.evidence.statement(i);
    const SourceKind kind = s.kind();
    // Every statement's kind counts toward required evidence, relevant or not.
    kinds_seen[static_cast<std::size_t>(kind)] = true;
    // A relevant statement is a StateTransition whose record carries a transition. Its subject
    // must equal its body's subject and the claim's subject. Its source must equal the claim's
    // system, and the transition's time must equal both occurredAt and the statement's observedAt.
    if (!times_fit || !claim.system || kind != SourceKind::StateTransition) continue;
    const auto* record = std::get_if<RecordBody>(&c.evidence.bodies[i].body);
    if (record == nullptr) continue;
    auto transition = transition_of(record->fields);
    if (!transition) continue;
    const Value* subject = s.value().member("subject");
    const Value* body_subject = record->fields.member("subject");
    if (!subject || !body_subject || !equal(*subject, *body_subject) || !equal(*subject, claim.subject)) continue;
    if (s.source() != *claim.system) continue;
    if (transition->at != claim.occurred_at || transition->at != s.observed_at()) continue;
    // A transition to any other state contradicts whatever its from state is. One to the target
    // supports only if its from state is allowed, and otherwise counts as neither.
    if (transition->to != policy.to)
      contradicting.push_back(s.id());
    else if (allowed_from(transition->from))
      supporting.push_back(s.id());
  }
  const bool outcome_is_target = equal(policy.expected_outcome, target_form(policy.to, arena));
  bool required = true;
  // Every required kind must have been seen at least once; an empty requirement list holds
  // trivially.
  for (SourceKind k : policy.required) required = required && kinds_seen[static_cast<std::size_t>(k)];

  // Contradiction wins over everything. For example, one contradicting and three supporting
  // statements give CONTRADICTED. SUPPORTED needs the target outcome, the required kinds and at
  // least one supporting statement. Any other case is UNDETERMINED.
  std::string_view decision = "UNDETERMINED";
  if (!contradicting.empty())
    decision = "CONTRADICTED";
  else if (outcome_is_target && required && !supporting.empty())
    decision = "SUPPORTED";

  // Listed in id order; only the two transition conditions carry evidence ids.
  const Value conditions[] = {
      condition("CONTRADICTING_TRANSITION", !contradicting.empty(), contradicting, arena),
      condition("OUTCOME_IS_TARGET", outcome_is_target, none, arena),
      condition("REQUIRED_EVIDENCE", required, none, arena),
      condition("SUPPORTING_TRANSITION", !supporting.empty(), supporting, arena),
  };
  const Value condition_list = make_array(arena, conditions);
  ObjectBuilder d(arena);
  d.add_static("decision", Value::string_view(decision)).add_static("conditions", condition_list);
  // detail holds only the decision and conditions. The returned document adds protocol, evaluator
  // and commitments.
  detail = d.finish();

  ObjectBuilder doc(arena);
  doc.add_static("protocol", Value::string_view(name_of(Protocol::Wvp01)))
      .add_static("evaluator", evaluator_value(kEvaluatorName, arena))
      .add_static("decision", Value::string_view(decision))
      .add_static("conditions", condition_list)
      .add_static("commitments", commitments_value(digests, statement_digests, arena));
  return doc.finish();
}

Result<Outcome> run_wvp01(const PackageFrame& frame, const VerifyOptions& o, Arena& arena) {
  // Statement records are kept only when a registry is given to check them against.
  TRY(Wvp01Components c, read_wvp01_components(frame.content, o.registry != nullptr));

  Outcome out = start_outcome(frame, Protocol::Wvp01, c.inputs.tenant, c.claim.id, c.evidence.statements.size());

  DecisionStep step;
  step.evaluator = kEvaluatorName;
  step.differing = "conditions";
  step.tenant = c.inputs.tenant;  // the claim names no tenant: the evaluation's it is
  step.claimed = c.claim.evidence;
  // Captures c, frame and arena by reference, so it may only be called while this function is
  // running, as check_under_registry does.
  step.decide = [&](std::span<const Digest> digests, Value& detail) {
    return wvp01_decision(c, frame.digests, digests, arena, detail);
  };
  TRY_VOID(check_under_registry(frame, c.decision, c.evidence, c.inputs, o.registry, step, out));
  const OrderVersion& v = c.policy.version;
  // A version of 1, 2, 3 becomes "1.2.3", so the stated contract reference reads "<id>:1.2.3".
  const std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // c.evidence is moved here, so this must come after check_under_registry has used it.
  out.stated = stated_of(frame, std::move(c.evidence), c.claim.evidence, Value::null(),
                         arena_text(arena, c.policy.id, ":", version), arena);
  return out;
}

}  // namespace tw

/*
 * Reads a package's evidence lists, inputs and decision identity, and runs the registry checks
 * that both protocol stages share. read_package_evidence reads the bodies first, because the
 * statements are matched against them by index. check_under_registry authenticates each statement,
 * preferring the canonical text cut from the package over rendering it again. It then admits the
 * evidence, releases the kept records, reproduces the decision through the step's decide callback,
 * compares it with decision.json and checks the issuer signatures, recording the results in the
 * Outcome. stated_of builds the report's stated part and takes ownership of the bodies.
 */
#include "verifier/components.h"

#include <algorithm>

#include "canonical/canonical_text.h"
#include "canonical/keyed_hash.h"
#include "verifier/admission.h"
#include "verifier/authenticate.h"
#include "verifier/issuer.h"

namespace tw {

namespace {

// Member names are listed in ascending order, the order read_exact is given them in.
constexpr std::string_view kInputsMembers[] = {"assembledAt", "evaluatedAt", "ingestedAt", "packageId", "tenant"};
constexpr std::string_view kEvaluatorMembers[] = {"name", "specification"};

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
    // Only a strictly smaller identifier fails. For ids a, c, b the refusal names entry 2's id;
    // equal neighbours pass through to admission.
    if (!out.empty() && b.id < out.back().id) {
      const FieldPath id = entry.member("id");
      return field_error(id, FieldError::Problem::Free, "is not in ascending order of evidence identifier");
    }
    out.push_back(b);
  }
  return out;
}

// Reads every statement; the records go to records when given.
Field<std::span<const Value>> read_statements(const Value& v, std::span<const BodyEntry> bodies,
                                              std::vector<EvidenceStatement>* records) {
  const FieldPath root = FieldPath::root("evidence/statements.json");
  constexpr std::string_view kSame = "does not carry the same identifiers, in the same order, as evidence/bodies.json";
  TRY(auto items, read_array(&v, root));
  if (records) records->reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FieldPath entry = root.index(i);
    TRY(EvidenceStatement s, read_signed_statement(items[i], entry));
    // Statements are paired with bodies by position. A statement beyond the last body is not
    // compared here but is caught by the count check below.
    if (i < bodies.size() && s.id != bodies[i].id) {
      const FieldPath statement = entry.member("statement");
      const FieldPath id = statement.member("id");
      return field_error(id, FieldError::Problem::Free, std::string(kSame));
    }
    if (records) records->push_back(std::move(s));
  }
  // With 3 bodies and 2 statements, no position mismatches, so the refusal comes here and names
  // the list root.
  if (items.size() != bodies.size()) return field_error(root, FieldError::Problem::Free, std::string(kSame));
  // The result is the raw signed values; the records are only collected when records is given.
  return items;
}

// The canonical text of entry i's `statement` (its last member), cut out of
// the package text: it ends at the entry's closing brace, just before the
// next entry (or the end of the list).
std::optional<std::string_view> statement_text(const PackageFrame& f, std::size_t i) {
  // An empty text or list text means nothing can be cut, and the caller renders the statement
  // instead.
  const std::string_view text = f.text, list = f.texts[kStatements];
  if (text.empty() || list.empty()) return std::nullopt;
  auto items = f.content[kStatements].items();
  auto members = items[i].members();
  // The entry must have exactly two members with `statement` last, so the statement's text ends
  // where the entry ends.
  if (members.size() != 2 || members[1].key() != "statement") return std::nullopt;
  // aux is used as the offset of the key's opening quote, and 12 is the length of
  // "\"statement\":". A key at 100 puts the statement's '{' at 112.
  const std::size_t start = std::size_t(members[1].aux) + 12;
  std::size_t end = 0;
  if (i + 1 < items.size()) {
    auto next = items[i + 1].members();
    // The next entry's text begins "},{" before its first key, so aux - 3 is this entry's closing
    // brace. The check against 3 keeps that subtraction from wrapping.
    if (next.empty() || next[0].aux < 3) return std::nullopt;
    end = next[0].aux - 3;
  } else {
    // The list text ends with "}]", so two characters back from its end is the last entry's
    // closing brace.
    end = std::size_t(list.data() - text.data()) + list.size() - 2;
  }
  // Any offset that does not land on the expected key and braces gives nothing, so a wrong cut
  // falls back to rendering instead of being signed over.
  if (end >= text.size() || start >= end || text.compare(members[1].aux, 12, "\"statement\":") != 0 ||
      text[start] != '{' || text[end] != '}')
    return std::nullopt;
  return text.substr(start, end - start);
}

Result<void> compare_decision(const Value& recomputed, const Value& stated, std::string_view differing) {
  if (equal(recomputed, stated)) return {};
  const Value* d = recomputed.member("decision");
  std::string message = "the decision recomputed from the package is ";
  // With differing "conditions", the message reads "..., with conditions or commitments that
  // differ from decision.json".
  message.append(d->text()).append(", with ").append(differing).append(" or commitments that differ from decision.json");
  return refuse(Code::DecisionMismatch, std::move(message));
}

Result<void> check_package_issuers(const PackageFrame& frame, const TrustRegistry& registry,
                                   const EvaluationInputs& inputs, Outcome& out) {
  // The signatures are checked over decision.json for the protocol, the inputs' tenant and the
  // evaluation instant; the result is how many were counted.
  TRY(std::uint64_t counted, check_issuer_signatures(frame.signatures, registry, frame.content[kDecision],
                                                     frame.protocol, inputs.tenant, inputs.evaluated_at));
  // Zero counted signatures is Absent rather than a refusal.
  out.issuer = counted == 0 ? IssuerStatus::Absent : IssuerStatus::Established;
  out.issuer_count = counted;
  for (const auto& s : frame.signatures) out.verified_issuer_keys.push_back(s.key_id);
  return {};
}

// Every statement authenticated in package order, then the evidence admitted
// for tenant and the claimed identifiers (the admission rules, in their
// order). The statement digests, parallel to the statements; or the first
// authentication or admission refusal, unchanged.
Result<std::vector<Digest>> admit_package_evidence(const PackageFrame& frame, const PackageEvidence& evidence,
                                                   std::string_view tenant, std::span<const std::string_view> claimed,
                                                   const TrustRegistry& registry) {
  // One rendering per statement gives the signing input and the digest.
  const auto& statements = evidence.records;
  // Sized up front so that each digest lands at its statement's index.
  std::vector<Digest> digests(statements.size());
  std::vector<EvidenceEntry> entries;
  entries.reserve(statements.size());
  // One buffer is reused for every statement.
  std::string input;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    input.assign(kStatementDomain);
    // Both branches put the domain first, so the signing input and the digest do not depend on
    // which one supplies the text.
    if (auto cut = statement_text(frame, i))
      input.append(*cut);
    else
      render(statements[i].value, input);
    TRY_VOID(authenticate(statements[i], registry, input));
    // As in read_authenticated, the digest excludes the domain prefix.
    digests[i] = sha256(std::string_view(input).substr(kStatementDomain.size()));
    // The entries point into evidence.records, which must not change until admit_entries returns.
    entries.push_back(EvidenceEntry{&statements[i], evidence.body_values[i]});
  }
  // The package keeps its evidence in ascending identifier order already, so
  // the admitted order is the package order and only the verdict is needed.
  TRY_VOID(admit_entries(tenant, claimed, entries));
  return digests;
}

}  // namespace

// packageId is only checked to be a UUID; its value is not kept.
Field<EvaluationInputs> read_evaluation_inputs(const Value& v) {
  const FieldPath root = FieldPath::root("inputs.json");
  TRY(Record r, read_exact(&v, root, kInputsMembers));
  EvaluationInputs in;
  TRY(in.assembled_at, r.instant("assembledAt"));
  TRY(in.evaluated_at, r.instant("evaluatedAt"));
  TRY(in.ingested_at, r.instant("ingestedAt"));
  TRY_VOID(r.uuid("packageId"));
  TRY(in.tenant, r.wrapped("tenant"));
  return in;
}

Field<DecisionIdentity> read_decision_identity(const Value& v, Names members) {
  const FieldPath root = FieldPath::root("decision.json");
  TRY(Record r, read_exact(&v, root, members));
  DecisionIdentity d;
  TRY(Record evaluator, r.exact("evaluator", kEvaluatorMembers));
  TRY(d.evaluator, evaluator.string("name"));
  TRY(d.specification, evaluator.string("specification"));
  TRY(d.protocol, r.string("protocol"));
  return d;
}

// Bodies are read first because read_statements compares each statement's identifier with the body
// at the same index.
Result<PackageEvidence> read_package_evidence(const std::array<Value, kComponents>& content, bool keep_records) {
  PackageEvidence e;
  TRY(e.bodies, component(read_bodies(content[kBodies])));
  e.body_values.reserve(e.bodies.size());
  // body_values follows the bodies.json entries one for one, so index i matches bodies[i] and
  // statements[i].
  for (const Value& entry : content[kBodies].items()) e.body_values.push_back(*entry.member("body"));
  TRY(e.statements, component(read_statements(content[kStatements], e.bodies, keep_records ? &e.records : nullptr)));
  return e;
}

// The text of the digest list is hashed piece by piece. Two digests hash as
// [{"algorithm":"sha-256","hex":"…"},{…}], and an empty list hashes "[]".
Digest digest_list_digest(std::span<const Digest> digests) {
  // Each item is commitment_value's canonical text: keys in order, no escapes.
  CanonicalSha256 h;
  h.raw("[");
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // Every item after the first is preceded by a comma.
    h.raw(i ? R"(,{"algorithm":"sha-256","hex":")" : R"({"algorithm":"sha-256","hex":")");
    h.raw(hex(digests[i]));
    h.raw(R"("})");
  }
  h.raw("]");
  return h.finish();
}

Value commitments_value(const std::array<Digest, kComponents>& digests, std::span<const Digest> statement_digests,
                        Arena& arena) {
  ObjectBuilder commitments(arena);
  // Members are added in ascending key order: claim, contract, evidence, inputs.
  commitments.add_static("claim", commitment_value(arena, digests[kClaim]))
      .add_static("contract", commitment_value(arena, digests[kContract]))
      .add_static("evidence", commitment_value(arena, digest_list_digest(statement_digests)))
      .add_static("inputs", commitment_value(arena, digests[kInputs]));
  return commitments.finish();
}

Outcome start_outcome(const PackageFrame& frame, Protocol protocol, std::string_view tenant, std::string_view claim,
                      std::size_t statements) {
  Outcome out;
  out.protocol = protocol;
  out.package_id = frame.package_id;
  out.tenant = tenant;
  out.claim = claim;
  out.statements = statements;
  out.components = frame.digests;
  return out;
}

Value evaluator_value(std::string_view name, Arena& arena) {
  ObjectBuilder e(arena);
  e.add_static("name", Value::string_view(name))
      .add_static("specification", Value::string_view(kEvaluatorSpecification));
  return e.finish();
}

// Copies up to four parts into one arena block. "x" and "yz" give the view "xyz" of length 3; the
// extra allocated byte is not part of the view.
std::string_view arena_text(Arena& arena, std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d) {
  char* p = static_cast<char*>(arena.allocate(a.size() + b.size() + c.size() + d.size() + 1, 1));
  std::size_t n = 0;
  for (auto part : {a, b, c, d}) {
    std::copy(part.begin(), part.end(), p + n);
    n += part.size();
  }
  return {p, n};
}

Result<void> check_under_registry(const PackageFrame& frame, const DecisionIdentity& named,
                                  PackageEvidence& evidence, const EvaluationInputs& inputs,
                                  const TrustRegistry* registry, const DecisionStep& step, Outcome& out) {
  // Without a registry, only the number of carried issuer signatures is recorded.
  if (!registry) {
    out.issuer = IssuerStatus::NotChecked;
    out.issuer_carried = frame.signatures.size();
    return {};
  }
  if (!named.names(frame.protocol, step.evaluator)) {
    std::string m = "the decision does not name ";
    m.append(name_of(frame.protocol)).append(" and the ").append(step.evaluator);
    m.append(" evaluator, specification ").append(kEvaluatorSpecification);
    return refuse(Code::UnsupportedEvaluator, std::move(m));
  }
  // Authentication and admission refusals are returned unchanged; the digests line up with the
  // statements.
  TRY(const std::vector<Digest> digests, admit_package_evidence(frame, evidence, step.tenant, step.claimed, *registry));
  // Swapping with empty vectors frees their storage, which clear would keep. This is done only
  // after admission, whose entries pointed into records.
  std::vector<EvidenceStatement>().swap(evidence.records);
  std::vector<Value>().swap(evidence.body_values);
  Value detail;
  TRY(const Value decision, step.decide(digests, detail));
  // The recomputed decision must equal decision.json exactly, commitments included.
  TRY_VOID(compare_decision(decision, frame.content[kDecision], step.differing));
  // Issuer signatures are checked last, only once the decision has been reproduced.
  TRY_VOID(check_package_issuers(frame, *registry, inputs, out));
  out.evidence_checked = true;
  out.decision_reproduced = detail;
  return {};
}

Stated stated_of(const PackageFrame& frame, PackageEvidence&& evidence, std::span<const std::string_view> claimed,
                 const Value& claim_inputs, std::string_view contract_reference, Arena& arena) {
  Stated out;
  const std::size_t n = evidence.statements.size();
  // Sorted lists answer "is among" for both sides, in a fraction of a hash
  // set's memory.
  std::vector<std::string_view> named(claimed.begin(), claimed.end());
  // Sorting makes binary_search usable for answering whether a statement's identifier was claimed.
  std::sort(named.begin(), named.end());
  std::vector<std::string_view> carried(n);
  out.claimed.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // carried is filled in statement order, so out.claimed[i] flags statement i before carried is
    // sorted.
    carried[i] = evidence.statement(i).id();
    out.claimed[i] = std::binary_search(named.begin(), named.end(), carried[i]);
  }
  std::sort(carried.begin(), carried.end());
  // listed keeps an identifier that is claimed twice from being reported twice. For claimed a, z,
  // z with only a carried, claimed_but_absent is z, in claim order.
  KeyedSet<std::string_view> listed;
  for (auto id : claimed)
    if (!std::binary_search(carried.begin(), carried.end(), id) && listed.insert(id).second)
      out.claimed_but_absent.push_back(id);
  out.issuer_signature_keys.reserve(frame.signatures.size());
  for (const auto& s : frame.signatures) out.issuer_signature_keys.push_back(s.key_id);

  // A missing or non-string member shows as an empty string.
  auto text_of = [](const Value* v) { return v && v->is_string() ? *v : Value::string_view(""); };
  const Value& claim_doc = frame.content[kClaim];
  const Value* id = claim_doc.member("id");
  const Value* claimant = claim_doc.member("claimant");
  ObjectBuilder claim(arena);
  claim.add_static("id", text_of(id ? id->member("value") : nullptr))
      .add_static("claimant", text_of(claimant ? claimant->member("value") : nullptr))
      .add_static("inputs", claim_inputs);
  out.claim = claim.finish();
  out.recorded_decision = text_of(frame.content[kDecision].member("decision"));
  out.contract_reference = contract_reference;
  // The statements span is copied as a view into the package value; the bodies are moved out of
  // evidence.
  out.statements = evidence.statements;
  out.bodies = std::move(evidence.bodies);
  return out;
}

}  // namespace tw

#include "verifier/assembly.h"

#include <algorithm>
#include <array>
#include <vector>

#include "canonical/canonical_text.h"
#include "canonical/digest.h"
#include "contract/check.h"
#include "protocol/field.h"
#include "protocol/statement.h"
#include "verifier/package.h"
#include "verifier/report.h"
#include "verifier/verify.h"
#include "verifier/wvp02.h"

namespace tw {

namespace {

constexpr std::string_view kWouldBeRefused = ", would be refused under the registry given: ";
constexpr std::string_view kEntryMembers[] = {"body", "statement"};

std::unexpected<Refusal> input_error(std::string message) { return refuse(Code::AssemblyInput, std::move(message)); }

// The member at keys, looked up leniently: nullptr when any step is missing
// or not an object.
const Value* lookup(const Value& root, std::string_view a, std::string_view b = {}) {
  const Value* v = root.member(a);
  if (v && !b.empty()) v = v->member(b);
  return v;
}

struct TextPath {
  std::string_view written, a, b;
};
// The text members of the parts, in the order they are checked.
constexpr TextPath kTexts[] = {
    {"tenant", "tenant", {}},
    {"claim.id", "claim", "id"},
    {"claim.claimant", "claim", "claimant"},
    {"claim.submittedAt", "claim", "submittedAt"},
    {"evaluation.packageId", "evaluation", "packageId"},
    {"evaluation.ingestedAt", "evaluation", "ingestedAt"},
    {"evaluation.assembledAt", "evaluation", "assembledAt"},
    {"evaluation.evaluatedAt", "evaluation", "evaluatedAt"},
};
enum TextIndex : std::size_t { kTenant, kClaimId, kClaimant, kSubmittedAt, kPackageUuid, kIngestedAt, kAssembledAt, kEvaluatedAt };

Value wrapped(Arena& arena, Value text) {
  ObjectBuilder b(arena);
  b.add_static("value", text);
  return b.finish();
}

// One evidence entry of the parts, read and given its place.
struct Entry {
  std::string_view id;
  Value statement;   // the signed statement {signature, statement}
  Value body_entry;  // {body, id}, as evidence/bodies.json carries it
};

// Each entry must be {body, statement} with a readable signed statement,
// whose identifier gives the entry its place; problems name the entry as
// given ("evidence[2].statement ..."). Bodies are the draft's to read.
Result<std::vector<Entry>> read_entries(std::span<const Value> items, Arena& arena) {
  std::vector<Entry> out;
  out.reserve(items.size());
  const FieldPath root = FieldPath::root("evidence");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FieldPath entry = root.index(i);
    auto record = read_exact(&items[i], entry, kEntryMembers);
    if (!record) return input_error(record.error().message());
    const FieldPath statement_path = entry.member("statement");
    auto statement = read_signed_statement(*record->get("statement"), statement_path);
    if (!statement) return input_error(statement.error().message());
    ObjectBuilder body(arena);
    body.add_static("body", *record->get("body")).add_static("id", wrapped(arena, Value::string_view(statement->id)));
    out.push_back(Entry{statement->id, *record->get("statement"), body.finish()});
  }
  // The readers want ascending identifiers; equal ones keep their given order
  // and are refused by admission, as the verifier would.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  return out;
}

// What the readers need of a decision before there is one; it stays in the
// package only when the decision cannot be formed, and then the verifier
// refuses the package at the first check that fails.
Value placeholder_decision(Arena& arena) {
  const Value empty = Value::array_view(nullptr, 0);
  ObjectBuilder d(arena);
  d.add_static("commitments", Value::null())
      .add_static("conflicts", empty)
      .add_static("decision", Value::string_view("UNDETERMINED"))
      .add_static("evaluator", wvp02_evaluator_value(arena))
      .add_static("ignored", empty)
      .add_static("protocol", Value::string_view(name_of(Protocol::Wvp02)))
      .add_static("requirements", empty);
  return d.finish();
}

// The package around the six components, with no signatures.
std::string package_text(const std::array<Value, kComponents>& content, Arena& arena) {
  Value* entries = arena.make_array<Value>(kComponents);
  Value* files = arena.make_array<Value>(kComponents);
  for (std::size_t i = 0; i < kComponents; ++i) {
    const Value path = Value::string_view(kComponentPaths[i]);
    ObjectBuilder entry(arena);
    entry.add_static("hash", commitment_value(arena, component_digest(content[i]))).add_static("path", path);
    entries[i] = entry.finish();
    ObjectBuilder file(arena);
    file.add_static("content", content[i]).add_static("path", path);
    files[i] = file.finish();
  }
  ObjectBuilder manifest(arena);
  manifest.add_static("canonicalVersion", Value::string_view(kCanonicalVersion))
      .add_static("files", Value::array_view(entries, kComponents))
      .add_static("packageVersion", Value::number_view("2"))
      .add_static("protocol", Value::string_view(name_of(Protocol::Wvp02)));
  const Value manifest_value = manifest.finish();
  const Digest commitment = value_digest(manifest_value);
  const std::string id = package_id(commitment);
  ObjectBuilder package(arena);
  package.add_static("files", Value::array_view(files, kComponents))
      .add_static("manifest", manifest_value)
      .add_static("packageCommitment", commitment_value(arena, commitment))
      .add_static("packageId", Value::string_view(id))
      .add_static("signatures", Value::array_view(nullptr, 0));
  return canonical_text(package.finish());
}

// Verifies text as verify would, with the registry and nothing expected.
Result<Produced> proven(std::string text, std::string_view what, const TrustRegistry& registry, Arena& arena) {
  VerifyOptions options;
  options.registry = &registry;
  Verdict verdict = verify_package(text, options, arena);
  if (auto* n = std::get_if<NotExamined>(&verdict)) return std::unexpected(std::move(n->refusal));
  if (auto* r = std::get_if<Refusal>(&verdict)) {
    std::string m(what);
    m.append(kWouldBeRefused).append(quoted(*r));
    return refuse(Code::AssemblyRefused, std::move(m));
  }
  // With a registry an outcome is always complete (every check ran).
  std::string report = report_text(std::get<Outcome>(verdict), arena);
  return Produced{std::move(text), std::move(report)};
}

}  // namespace

Result<Produced> assemble_package(const Value& parts, const TrustRegistry& registry, Arena& arena) {
  const Value* evidence = parts.member("evidence");
  if (!evidence || !evidence->is_array()) return input_error("evidence is not a list");
  const Value* contract = parts.member("contract");
  if (!contract) return input_error("there is no contract");
  const Value* claim_inputs = lookup(parts, "claim", "inputs");
  if (!claim_inputs) return input_error("claim.inputs is missing");
  std::array<Value, std::size(kTexts)> texts;
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    const Value* v = lookup(parts, kTexts[i].a, kTexts[i].b);
    if (!v || !v->is_string()) return input_error(std::string(kTexts[i].written) + " is not text");
    texts[i] = *v;
  }

  TRY(std::vector<Entry> entries, read_entries(evidence->items(), arena));
  Value* ids = arena.make_array<Value>(entries.size());
  Value* bodies = arena.make_array<Value>(entries.size());
  Value* statements = arena.make_array<Value>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ids[i] = Value::string_view(entries[i].id);
    bodies[i] = entries[i].body_entry;
    statements[i] = entries[i].statement;
  }

  ObjectBuilder claim(arena);
  claim.add_static("claimant", wrapped(arena, texts[kClaimant]))
      .add_static("contract", commitment_value(arena, component_digest(*contract)))
      .add_static("evidence", Value::array_view(ids, entries.size()))
      .add_static("id", wrapped(arena, texts[kClaimId]))
      .add_static("inputs", *claim_inputs)
      .add_static("submittedAt", wrapped(arena, texts[kSubmittedAt]))
      .add_static("tenant", wrapped(arena, texts[kTenant]));
  ObjectBuilder inputs(arena);
  inputs.add_static("assembledAt", wrapped(arena, texts[kAssembledAt]))
      .add_static("evaluatedAt", wrapped(arena, texts[kEvaluatedAt]))
      .add_static("ingestedAt", wrapped(arena, texts[kIngestedAt]))
      .add_static("packageId", wrapped(arena, texts[kPackageUuid]))
      .add_static("tenant", wrapped(arena, texts[kTenant]));

  std::array<Value, kComponents> content;
  content[kClaim] = claim.finish();
  content[kContract] = *contract;
  content[kDecision] = placeholder_decision(arena);
  content[kBodies] = Value::array_view(bodies, entries.size());
  content[kStatements] = Value::array_view(statements, entries.size());
  content[kInputs] = inputs.finish();

  auto draft = read_wvp02_components(content, false);
  if (!draft) return input_error("the draft is not well formed: " + draft.error().message);
  auto checked = contract::check(*contract);
  if (!checked)
    return input_error("contract.json is not a well-formed work-contract-1 contract (" +
                       std::string(name_of(checked.error().code)) + ")");

  // The decision, by the verifier's own evaluation of the draft.
  std::array<Digest, kComponents> digests{};
  for (std::size_t i : {std::size_t(kClaim), std::size_t(kContract), std::size_t(kInputs)})
    digests[i] = component_digest(content[i]);
  std::vector<Digest> statement_digests;
  statement_digests.reserve(draft->evidence.statements.size());
  for (std::size_t i = 0; i < draft->evidence.statements.size(); ++i)
    statement_digests.push_back(value_digest(draft->evidence.statement(i).value()));
  Value detail;
  if (auto decision = wvp02_decision(*draft, *checked, digests, statement_digests, arena, detail))
    content[kDecision] = *decision;

  return proven(package_text(content, arena), "the package", registry, arena);
}

Result<Produced> attach_issuer_signature(std::string_view package, std::string_view key_id, std::string_view encoded,
                                         const TrustRegistry& registry, Arena& arena) {
  auto parsed = read_package_text(package, package_limits(), arena);
  if (!parsed) {
    if (parsed.error().resource_limit) return input_error("the package exceeds a resource limit: " + parsed.error().detail);
    return input_error("the package would be refused: " + quoted(parsed.error().refusal()));
  }
  auto frame = check_frame(*parsed, Protocol::Wvp02, package);
  if (!frame) return input_error("the package would be refused: " + quoted(frame.error()));

  ObjectBuilder entry(arena);
  entry.add_static("encoded", Value::string_view(encoded))
      .add_static("keyId", Value::string_view(key_id))
      .add_static("scheme", Value::string_view("Ed25519"));
  // `signatures` is the last member and a list, so canonical text ends in
  // "]}": the entry goes in front of that, everything before stays as it is.
  std::string text;
  text.reserve(package.size() + 256 + encoded.size() + key_id.size());
  text.append(package.substr(0, package.size() - 2));
  if (!frame->signatures.empty()) text.push_back(',');
  render(entry.finish(), text);
  text.append("]}");
  return proven(std::move(text), "the signed package", registry, arena);
}

}  // namespace tw

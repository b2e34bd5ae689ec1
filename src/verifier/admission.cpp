/*
 * Applies the evidence admission rules and builds the result objects around them. admit checks the
 * argument shapes, reads and authenticates each offered entry in the order given, then hands
 * pointers to the read statements to admit_entries. admit_entries runs the tenant, duplicate,
 * claim-coverage and payload checks and returns positions in ascending identifier order. admit
 * reorders the authenticated statements by those positions and, given a manifest, digests the
 * evidence manifest that evidence_manifest builds from them.
 */
#include "verifier/admission.h"

#include <algorithm>
#include <string>

#include "canonical/canonical_text.h"
#include "verifier/authenticate.h"

namespace tw {

namespace {

// Builds the message as before, value and after in a single allocation; value and after default to
// empty, so a fixed message needs only before.
std::unexpected<Refusal> fail(Code code, std::string_view before, std::string_view value = {},
                              std::string_view after = {}) {
  std::string message;
  message.reserve(before.size() + value.size() + after.size());
  message.append(before).append(value).append(after);
  return refuse(code, std::move(message));
}

// Sorted copies answer "occurs twice" (adjacent equals) and "is among" (binary
// search) in O(n log n); the rules only need the first offender in the
// caller's order, which a walk in that order over the sorted copy finds.
bool has_adjacent_equal(const std::vector<std::string_view>& sorted) {
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

bool contains(const std::vector<std::string_view>& sorted, std::string_view x) {
  return std::binary_search(sorted.begin(), sorted.end(), x);
}

// Builds one manifest item from an authenticated statement. id, kind, subject, source, issuer (as
// witness) and observedAt are copied as they stand from the statement value, and each is null when
// absent. The payload commitment becomes payloadHash, and the statement's digest is the only input
// hash.
Value item_value(const AuthenticatedStatement& e, const Value& ingested_at, Arena& arena) {
  const Value& s = e.statement.value;
  auto copied = [&](std::string_view name) {
    const Value* v = s.member(name);
    return v ? *v : Value::null();
  };
  ObjectBuilder version(arena);
  version.add_static("name", Value::string_view("tarnwell-evidence-statement"))
      .add_static("major", Value::number_view("1"))
      .add_static("minor", Value::number_view("0"))
      .add_static("patch", Value::number_view("0"));
  const Value hashes[] = {commitment_value(arena, e.digest)};

  ObjectBuilder signed_case(arena);
  // The trust member is the Signed case, whose body is an empty object.
  signed_case.add_static("Signed", ObjectBuilder(arena).finish());
  ObjectBuilder provenance(arena);
  provenance.add_static("source", copied("source"))
      .add_static("witness", copied("issuer"))
      .add_static("trust", signed_case.finish())
      .add_static("observedAt", copied("observedAt"))
      .add_static("ingestedAt", ingested_at)
      .add_static("transformations", Value::array_view(nullptr, 0))
      .add_static("causedBy", Value::array_view(nullptr, 0));

  ObjectBuilder item(arena);
  item.add_static("version", version.finish())
      .add_static("inputHashes", make_array(arena, hashes))
      .add_static("id", copied("id"))
      .add_static("kind", copied("kind"))
      .add_static("subject", copied("subject"))
      .add_static("payloadHash", copied("payload"))
      .add_static("provenance", provenance.finish());
  return item.finish();
}

}  // namespace

Result<std::vector<std::size_t>> admit_entries(std::string_view tenant, std::span<const std::string_view> claimed,
                                               std::span<const EvidenceEntry> entries) {
  // 1. Tenant.
  for (const EvidenceEntry& e : entries) {
    // Rule 1 runs over every entry before any duplicate check, so a foreign statement is reported
    // even when identifiers also repeat.
    const EvidenceStatement& s = *e.statement;
    if (s.tenant != tenant) return fail(Code::ForeignTenantEvidence, "statement ", s.id, " belongs to another tenant");
  }

  // The statements' positions by identifier; also the final order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions rather than entries, so the result still maps back to the caller's entries.
  // std::sort leaves equal identifiers in unspecified order, which does no harm because duplicates
  // are refused just below.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].statement->id < entries[b].statement->id;
  });
  std::vector<std::string_view> ids;
  ids.reserve(order.size());
  // ids comes out sorted because it follows order, which lets has_adjacent_equal and binary search
  // work on it directly.
  for (std::size_t i : order) ids.push_back(entries[i].statement->id);

  // 2, 3. Duplicates among the statements, then among the claimed identifiers.
  if (has_adjacent_equal(ids)) return fail(Code::DuplicateEvidenceId, "an evidence identifier occurs twice");
  std::vector<std::string_view> sorted_claimed(claimed.begin(), claimed.end());
  std::sort(sorted_claimed.begin(), sorted_claimed.end());
  // Example: claimed [b, a, b] sorts to [a, b, b] and is refused as a duplicate even when the
  // statements themselves are unique.
  if (has_adjacent_equal(sorted_claimed)) return fail(Code::DuplicateEvidenceId, "an evidence identifier occurs twice");

  // 4. Every statement is claimed.
  for (const EvidenceEntry& e : entries) {
    const std::string_view id = e.statement->id;
    if (!contains(sorted_claimed, id)) return fail(Code::EvidenceNotClaimed, "statement ", id, " is not named by the claim");
  }
  // 5. Every claimed identifier is offered.
  for (std::string_view id : claimed)
    if (!contains(ids, id))
      return fail(Code::MissingEvidence, "the claim names evidence ", id, ", which the package does not carry");

  // 6. Bodies.
  for (const EvidenceEntry& e : entries) {
    const EvidenceStatement& s = *e.statement;
    // The body's value digest, as hex text, must equal the hex of the statement's payload
    // commitment. The algorithm is not compared here because authentication already required the
    // payload to be SHA-256.
    if (hex(value_digest(e.body)) != s.payload.hex)
      return fail(Code::PayloadMismatch, "the body of statement ", s.id, " is not the one it commits to");
  }

  // 7. Ascending identifier order (unique by now, so the order is total).
  return order;
}

Value evidence_manifest(std::span<const AuthenticatedStatement> admitted, const Value& manifest, Arena& arena) {
  auto field = [&](std::string_view name) {
    const Value* v = manifest.member(name);  // nullptr when not an object
    return v ? *v : Value::null();
  };
  // ingestedAt is looked up once and shared by every item.
  const Value ingested_at = field("ingestedAt");
  Value* items = arena.make_array<Value>(admitted.size());
  for (std::size_t i = 0; i < admitted.size(); ++i) items[i] = item_value(admitted[i], ingested_at, arena);
  ObjectBuilder out(arena);
  out.add_static("version", Value::string_view("tarnwell-evidence-manifest-v1"))
      .add_static("id", field("packageId"))
      .add_static("claimId", field("claimId"))
      .add_static("assembledAt", field("assembledAt"))
      .add_static("items", Value::array_view(items, admitted.size()));
  return out.finish();
}

Result<Value> admit(std::string_view tenant, const Value& claimed, const Value& evidence, const Value* manifest,
                    const TrustRegistry& registry, Arena& arena) {
  // Problems with the shape of the arguments themselves come back as a Refusal, not as a refusal
  // object.
  if (!claimed.is_array()) return refuse(Code::Usage, "claimed is not a list");
  std::vector<std::string_view> claimed_ids;
  claimed_ids.reserve(claimed.size);
  for (const Value& c : claimed.items()) {
    if (!c.is_string()) return refuse(Code::Usage, "a claimed id is not text");
    claimed_ids.push_back(c.text());
  }
  if (!evidence.is_array()) return refuse(Code::Usage, "evidence is not a list");

  // An unusable entry is raised only if every entry before it read and
  // authenticated: a refusal of an earlier entry ends the call first.
  std::vector<AuthenticatedStatement> read;
  std::vector<Value> bodies;
  read.reserve(evidence.size);
  bodies.reserve(evidence.size);
  std::string scratch;
  for (const Value& entry : evidence.items()) {
    const Value* statement = entry.member("statement");
    const Value* body = entry.member("body");
    // A missing statement or body ends the whole call at once, before any later entry is read.
    if (!statement || !body) return refuse(Code::Usage, "an evidence entry is { statement, body }");
    auto s = read_authenticated(*statement, registry, scratch);
    // Reading and authentication failures are answered with a refusal object inside a successful
    // Result.
    if (!s) return refusal_object(s.error(), arena);
    read.push_back(std::move(*s));
    bodies.push_back(*body);
  }
  std::vector<EvidenceEntry> entries;
  entries.reserve(read.size());
  // The pointers are taken only after read is complete, and read is not resized while entries is
  // in use, so they stay valid through admit_entries.
  for (std::size_t i = 0; i < read.size(); ++i) entries.push_back(EvidenceEntry{&read[i].statement, bodies[i]});

  auto order = admit_entries(tenant, claimed_ids, entries);
  if (!order) return refusal_object(order.error(), arena);
  std::vector<AuthenticatedStatement> sorted;
  sorted.reserve(order->size());
  // Moves each statement into admitted order. read[i] is left moved-from and is not used again.
  for (std::size_t i : *order) sorted.push_back(std::move(read[i]));
  const auto* admitted = &sorted;

  Value* ids = arena.make_array<Value>(admitted->size());
  for (std::size_t i = 0; i < admitted->size(); ++i) ids[i] = Value::string_view((*admitted)[i].statement.id);
  ObjectBuilder out(arena);
  out.add_static("outcome", Value::string_view("admitted"))
      .add_static("statements", Value::array_view(ids, admitted->size()));
  if (manifest)
    out.add_static("manifestDigest", commitment_value(arena, value_digest(evidence_manifest(*admitted, *manifest, arena))));
  return out.finish();
}

}  // namespace tw

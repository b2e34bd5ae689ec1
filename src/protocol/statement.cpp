/*
 * Reads a signed evidence statement out of its envelope. Every nested member set is checked
 * exactly, in canonical key order, and the parts later checks need are kept as views, along with
 * the statement object itself for the signing input and the digest. The same member-set tables
 * feed static_asserts that tie StatementView's member positions to them, so a table reordered
 * without the view fails to compile. A body entry is read either in the record form or in the
 * completeness form, chosen by whether its body holds a record member.
 */
#include "protocol/statement.h"

#include "canonical/canonical_text.h"

namespace tw {

namespace {

// Member sets, each in canonical key order.
constexpr std::string_view kEnvelope[] = {"signature", "statement"};
// The tables must stay in canonical key order, because read_exact compares members position by
// position.
constexpr std::string_view kSignature[] = {"encoded", "keyId", "scheme"};
constexpr std::string_view kStatement[] = {"chain",   "id",       "issuer", "kind",    "observedAt",
                                           "payload", "protocol", "source", "subject", "tenant"};
constexpr std::string_view kChain[] = {"previous", "sequence", "stream"};
constexpr std::string_view kSource[] = {"observationId", "system"};
constexpr std::string_view kSubject[] = {"key", "kind", "system"};
constexpr std::string_view kEntry[] = {"body", "id"};
constexpr std::string_view kRecordForm[] = {"record"};
constexpr std::string_view kRecord[] = {"fields", "kind"};
constexpr std::string_view kCompleteForm[] = {"complete"};
constexpr std::string_view kComplete[] = {"asOf", "kind"};

Field<StatementChain> read_chain(const Value* v, const FieldPath& p) {
  TRY(Record c, read_exact(v, p, kChain));
  StatementChain chain;
  TRY(chain.stream, c.string("stream"));
  TRY(chain.sequence, c.int64("sequence"));
  // previous may be null or absent, which reads as nothing; otherwise it must be an {algorithm,
  // hex} object.
  TRY(chain.previous, c.read("previous", [](const Value* x, const FieldPath& q) {
    return read_nullable(x, q, read_commitment);
  }));
  return chain;
}

}  // namespace

// The order here is SourceKind's order: the case index read from kind is cast straight to
// SourceKind.
const std::string_view kSourceKindNames[11] = {
    "StateTransition", "DatabaseChange",    "ApiResponse",       "Event",
    "Document",        "AgentTrace",        "SignedAttestation", "HumanWitness",
    "SensorObservation", "ExternalAssertion", "CryptographicProof",
};

Field<EvidenceStatement> read_signed_statement(const Value& v, const FieldPath& root) {
  TRY(Record env, read_exact(&v, root, kEnvelope));
  EvidenceStatement s;
  TRY(Record sig, env.exact("signature", kSignature));
  TRY(s.scheme, sig.string("scheme"));
  TRY(s.key_id, sig.string("keyId"));
  TRY(s.encoded, sig.string("encoded"));
  TRY(Record st, env.exact("statement", kStatement));
  // The whole statement object is kept, so statement_digest and the signing input are computed
  // from it.
  s.value = st.value();
  TRY(Record subject, st.exact("subject", kSubject));
  // The subject's members must be strings, but their values are not kept; the same holds for
  // observationId below.
  TRY_VOID(subject.string("key"));
  TRY_VOID(subject.string("kind"));
  TRY_VOID(subject.string("system"));
  TRY(s.chain, st.read("chain", [](const Value* x, const FieldPath& q) { return read_nullable(x, q, read_chain); }));
  TRY(s.protocol, st.string("protocol"));
  TRY(s.id, st.uuid("id"));
  TRY(s.tenant, st.wrapped("tenant"));
  // The order of reads here, not the member order, decides which error is reported when several
  // members are wrong.
  TRY(std::size_t kind, st.case_of("kind", kSourceKindNames));
  s.kind = static_cast<SourceKind>(kind);
  TRY(s.issuer, st.uuid("issuer"));
  TRY(Record source, st.exact("source", kSource));
  TRY_VOID(source.string("observationId"));
  TRY(s.source, source.string("system"));
  TRY(s.observed_at, st.instant("observedAt"));
  TRY(s.payload, st.read("payload", read_commitment));
  return s;
}

// The views' positions are those of the member sets read above.
static_assert(kEnvelope[StatementView::kSignatureAt] == "signature" && kEnvelope[StatementView::kStatementAt] == "statement");
static_assert(kSignature[StatementView::kKeyIdAt] == "keyId");
static_assert(kStatement[StatementView::kIdAt] == "id" && kStatement[StatementView::kIssuerAt] == "issuer" &&
              kStatement[StatementView::kKindAt] == "kind" && kStatement[StatementView::kObservedAtAt] == "observedAt" &&
              kStatement[StatementView::kSourceAt] == "source");
static_assert(kSource[StatementView::kSystemAt] == "system");

SourceKind StatementView::kind() const {
  const std::string_view name = at(statement_, kKindAt).members()[0].key();
  std::size_t i = 0;
  while (i + 1 < std::size(kSourceKindNames) && kSourceKindNames[i] != name) ++i;
  return static_cast<SourceKind>(i);
}

std::string statement_signing_input(const Value& statement) { return signing_input(kStatementDomain, statement); }

Digest statement_digest(const EvidenceStatement& s) { return value_digest(s.value); }

Value commitment_value(Arena& arena, const Digest& d) {
  ObjectBuilder b(arena);
  // This builds the {algorithm, hex} shape that read_commitment reads, with the digest written in
  // hex.
  b.add_static("algorithm", Value::string_view("sha-256")).add_static("hex", make_string(arena, hex(d)));
  return b.finish();
}

Field<BodyEntry> read_body_entry(const Value* v, const FieldPath& p) {
  TRY(Record entry, read_exact(v, p, kEntry));
  BodyEntry out;
  TRY(out.id, entry.uuid("id"));
  const Value* body = entry.get("body");
  const FieldPath bp = p.member("body");
  // A body object that holds a record member is read in the record form. Anything else, including
  // a missing or non-object body, goes to the completeness form and fails there with that form's
  // member list.
  if (body && body->is_object() && body->member("record")) {
    TRY(Record form, read_exact(body, bp, kRecordForm));
    TRY(Record record, form.exact("record", kRecord));
    RecordBody r;
    TRY(Record fields, record.read("fields", read_object));
    // fields must be an object, but its members are kept as they are, without checks.
    r.fields = fields.value();
    TRY(r.kind, record.string("kind"));
    out.body = r;
  } else {
    TRY(Record form, read_exact(body, bp, kCompleteForm));
    TRY(Record complete, form.exact("complete", kComplete));
    CompletenessBody c;
    TRY(c.kind, complete.string("kind"));
    // asOf is read as a plain string, not as a wrapped instant.
    TRY(c.as_of, complete.string("asOf"));
    out.body = c;
  }
  return out;
}

}  // namespace tw

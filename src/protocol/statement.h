// Signed evidence statements and the typed bodies that packages carry.
// Reading checks shapes only (protocol, commitments and keys are judged by
// authentication). The read statement keeps the `statement` value exactly as
// received: its digest and signing input are computed from that value, never
// re-rendered from the fields. Views point into the value's storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "canonical/digest.h"
#include "canonical/value.h"
#include "protocol/field.h"
#include "protocol/instant.h"

namespace tw {

inline constexpr std::string_view kStatementDomain = "tarnwell:evidence-statement:v1\n";
inline constexpr std::string_view kStatementProtocol = "tarnwell-evidence-statement-v1";

enum class SourceKind : std::uint8_t {
  StateTransition, DatabaseChange, ApiResponse, Event, Document, AgentTrace,
  SignedAttestation, HumanWitness, SensorObservation, ExternalAssertion, CryptographicProof,
};
// The case names in declaration order (the order of the unknown-case message).
extern const std::string_view kSourceKindNames[11];
inline std::string_view name_of(SourceKind k) { return kSourceKindNames[static_cast<int>(k)]; }

struct StatementChain {
  std::string_view stream;
  std::int64_t sequence = 0;
  std::optional<Commitment> previous;  // none at the first step
};

struct EvidenceStatement {
  Value value;  // the `statement` member as received
  // signature
  std::string_view scheme, key_id, encoded;
  // statement
  std::optional<StatementChain> chain;
  std::string_view protocol, id, tenant, issuer;
  SourceKind kind = SourceKind::StateTransition;
  std::string_view source;  // source.system
  Instant observed_at;
  Commitment payload;
};

// Reads {signature, statement} at root (usually FieldPath::root("statement")).
Field<EvidenceStatement> read_signed_statement(const Value& v, const FieldPath& root);

// A signed statement that read_signed_statement accepted, seen through its
// value: what decisions and reports use once the statement is authenticated,
// looked up when asked rather than kept as a record, so that many statements
// cost no more than their parsed value. The reader checked every member set
// exactly, and members are held in key order, so each member is found at its
// place in its set (the positions below), without a search. Views point into
// the value's storage.
class StatementView {
 public:
  // Positions in {signature, statement}, in the signature, in the statement,
  // in `source` and in a wrapped {value}.
  enum : std::size_t { kSignatureAt = 0, kStatementAt = 1 };
  enum : std::size_t { kKeyIdAt = 1 };
  enum : std::size_t { kIdAt = 1, kIssuerAt = 2, kKindAt = 3, kObservedAtAt = 4, kSourceAt = 7 };
  enum : std::size_t { kSystemAt = 1, kValueAt = 0 };

  explicit StatementView(const Value& signed_statement)
      : statement_(at(signed_statement, kStatementAt)), signature_(at(signed_statement, kSignatureAt)) {}
  const Value& value() const { return statement_; }  // the `statement` member
  std::string_view id() const { return at(at(statement_, kIdAt), kValueAt).text(); }
  std::string_view issuer() const { return at(at(statement_, kIssuerAt), kValueAt).text(); }
  std::string_view key_id() const { return at(signature_, kKeyIdAt).text(); }
  std::string_view source() const { return at(at(statement_, kSourceAt), kSystemAt).text(); }
  SourceKind kind() const;
  Instant observed_at() const { return *Instant::parse(at(at(statement_, kObservedAtAt), kValueAt).text()); }

 private:
  static const Value& at(const Value& object, std::size_t i) { return object.members()[i].value; }
  const Value& statement_;
  const Value& signature_;
};

// The domain line followed by the canonical text of a statement value.
std::string statement_signing_input(const Value& statement);
// SHA-256 of the canonical text of the `statement` value.
Digest statement_digest(const EvidenceStatement& s);
// {"algorithm": "sha-256", "hex": ...} for a digest.
Value commitment_value(Arena& arena, const Digest& d);

// Typed bodies, as packages carry them: an entry {body, id}.
struct RecordBody {
  Value fields;  // an object, any members
  std::string_view kind;
};
struct CompletenessBody {
  std::string_view kind;
  std::string_view as_of;  // decimal seconds; its form is judged by the caller
};
struct BodyEntry {
  std::string_view id;
  std::variant<RecordBody, CompletenessBody> body;
};
// id (lowercase UUID) first, then body: a record when body is an object with
// a member `record`, else a completeness statement.
Field<BodyEntry> read_body_entry(const Value* v, const FieldPath& p);

}  // namespace tw

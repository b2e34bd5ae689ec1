// The outcome report: what a verification established about a package, what
// it did not check and why, and what the package merely states. Protocol
// stages fill an Outcome; report_text writes it as the report's canonical
// text, the host's answer. The `stated` statements, one entry per statement
// of the package, are written straight from the package's values, never
// built as a value. Also the relying party's side of work records: matching
// a given record against the package's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/value.h"
#include "protocol/statement.h"
#include "verifier/package.h"

namespace tw {

enum class IssuerStatus : std::uint8_t { NotChecked, Absent, Established };

struct ContractIdentity {
  std::string_view id, version;
  Digest digest{};
};

// The `stated` object: the package's statements (package order) with their
// bodies, and the small members already as values.
struct Stated {
  Value claim;                        // {id, claimant, inputs}
  Value recorded_decision;            // a string
  std::string_view contract_reference;
  std::span<const Value> statements;  // signed statements, read and accepted
  std::vector<BodyEntry> bodies;      // parallel
  std::vector<bool> claimed;          // parallel: the claim lists its identifier
  std::vector<std::string_view> issuer_signature_keys, claimed_but_absent;
};

struct Outcome {
  Protocol protocol = Protocol::Wvp02;
  std::string package_id;
  std::string_view tenant, claim;
  std::uint64_t statements = 0;
  std::array<Digest, kComponents> components{};

  // Statements authenticated against the registry (evidenceSignatures and
  // signerAuthority).
  bool evidence_checked = false;
  // When reproduced: an object with `decision` and the evaluation's detail.
  std::optional<Value> decision_reproduced;
  IssuerStatus issuer = IssuerStatus::NotChecked;
  std::uint64_t issuer_count = 0;    // Established
  std::uint64_t issuer_carried = 0;  // NotChecked

  std::optional<ContractIdentity> contract;
  std::optional<std::string_view> expect_tenant, expect_claim;
  std::optional<Digest> expect_contract;
  std::optional<Value> work_record;
  bool record_matched = false;
  std::vector<std::string_view> verified_issuer_keys;
  Stated stated;

  // The outcome rule.
  bool complete() const {
    return issuer != IssuerStatus::NotChecked && decision_reproduced.has_value() && evidence_checked;
  }
};

// The report's canonical text; its small parts are made in the arena.
std::string report_text(const Outcome& outcome, Arena& arena);

// Member names present in only one of the two objects, or in both with
// different values, in key order and joined by ", "; empty when they agree.
// A value that is not an object counts as an object without members.
std::string record_differences(const Value& given, const Value& own);

// A count as a report writes it: at most 9223372036854775807.
Value count_value(std::uint64_t n, Arena& arena);

}  // namespace tw

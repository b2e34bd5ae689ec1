// Stream chains: statements that are consecutive steps of one issuer's stream
// for one tenant, starting at step 0 or at an anchor (the head an earlier
// verification accepted). Rules run in a fixed order (missing, mixed streams,
// equivocation, order, start, links: the CHAIN_ codes in the table's order)
// and the first failure decides. On success the last statement is the new
// head, returned as the next anchor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "verifier/authenticated.h"
#include "verifier/registry.h"

namespace tw {

// The head a verification accepted. `hex` is 64 lowercase hexadecimal digits.
struct StreamAnchor {
  std::string_view tenant, issuer, stream;
  std::int64_t sequence = 0;
  std::string_view hex;
};

// An anchor value: tenant and issuer as strings or objects with a string
// `value`, stream a string, sequence a 64-bit integer, digest an object whose
// `hex` is 64 lowercase hexadecimal digits; other members are ignored.
// Anything else: nothing.
std::optional<StreamAnchor> read_anchor(const Value& v);

struct ChainHead {
  std::int64_t first = 0;
  StreamAnchor head;  // views into the last statement; hex is empty
  Digest digest{};    // the head's statement digest
};

// Verifies read and authenticated statements, in the caller's order.
Result<ChainHead> verify_chain(std::span<const AuthenticatedStatement> statements, const StreamAnchor* anchor);

// verify_chain on read arguments. A Refusal is an unusable shape (USAGE), which
// the caller raises; otherwise the value is the result object: "verified" with
// the head as the next anchor, or the refusal object of the first reading,
// authentication or chain failure. An anchor that is JSON null is no anchor.
Result<Value> verify_chain(const Value& statements, const Value* anchor, const TrustRegistry& registry, Arena& arena);

}  // namespace tw

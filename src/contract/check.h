// check: a contract document (a value already read as JSON) in, a checked
// Contract out, or a refusal whose code is "CONTRACT_MALFORMED" (the shape
// is wrong: types, members, spellings, predicates deeper than 64 levels) or
// "CONTRACT_ILL_FORMED" (the shape is right but a static rule is broken).
// Shape is read first, so a document breaking both kinds is malformed. The
// refusal's message is fixed; given a Reason, check also says which rule
// failed where.
#pragma once

#include <string_view>

#include "canonical/refusal.h"
#include "canonical/value.h"
#include "contract/contract.h"
#include "contract/reason.h"

namespace tw::contract {

// The Contract holds views into doc: doc (and its storage) must outlive it.
// Reading recurses at most 65 predicate levels, whatever the document.
Result<Contract> check(const Value& doc);
// The same; on a refusal, why holds the first broken rule, its path and a message.
Result<Contract> check(const Value& doc, Reason& why);

}  // namespace tw::contract

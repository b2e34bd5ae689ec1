// The verification driver: a package text (or an already parsed package) and
// the caller's options in; an Outcome, the first Refusal, or NotExamined out.
// Stages run in a fixed order: read the canonical text, check the frame, then
// hand over to the protocol's stage function (run_wvp01 / run_wvp02), which
// reads the components, checks evidence and decision under the registry, and
// then the expectations and the record. Views in the Outcome point into the
// package text, the registry and the arena: keep all three alive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "verifier/package.h"
#include "verifier/verdict.h"

namespace tw {

Verdict verify_package(std::string_view text, const VerifyOptions& options, Arena& arena);
// From the frame check on, for a package already parsed (and canonical).
Verdict verify_package(const Value& parsed, const VerifyOptions& options, Arena& arena);

// The canonical text of the report or of the refusal object
// {"outcome": "refused", "refusal": {...}}; nothing for NotExamined.
std::optional<std::string> verdict_text(const Verdict& verdict, Arena& arena);

// Argument checks that come before any package byte is read.
// "unknown protocol {}; known: wvp-0.1, wvp-0.2" (USAGE).
Result<Protocol> protocol_argument(std::string_view text);
// 64 lowercase hexadecimal digits (USAGE).
Result<Digest> expected_contract_argument(std::string_view text);
// Any unsigned 64-bit count; nothing (a number outside that range) is USAGE.
// Texts of 4 GiB or more are refused by the reader whatever the limit.
Result<std::uint64_t> max_bytes_argument(std::optional<std::uint64_t> n);

}  // namespace tw

// The wvp-0.1 stage hook: everything after the frame check for an
// order-transition package. The driver has already refused expectations and
// records for this protocol (NotExamined) before calling it. Until the
// order-transition evaluator is built the stage answers NotExamined.
#pragma once

#include "canonical/arena.h"
#include "verifier/package.h"
#include "verifier/verify.h"

namespace tw {

Verdict run_wvp01(const PackageFrame& frame, const VerifyOptions& options, Arena& arena);

}  // namespace tw

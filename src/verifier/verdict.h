// What one verification is asked and what it answers: the caller's options
// (expectations, limits, registry, record, protocol) and the Verdict, an
// Outcome, the first Refusal, or NotExamined. The driver (verify.h) and the
// protocol stages (wvp01.h, wvp02.h) both speak in these terms.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "canonical/digest.h"
#include "canonical/reader.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "verifier/package.h"
#include "verifier/registry.h"
#include "verifier/report.h"

namespace tw {

struct VerifyOptions {
  std::optional<std::string_view> expect_tenant;
  std::optional<std::string_view> expect_claim;
  std::optional<Digest> expect_contract;
  ReaderLimits limits = package_limits();
  const TrustRegistry* registry = nullptr;  // none: nothing is authenticated
  std::optional<Value> record;
  std::optional<Protocol> protocol;

  bool any_expectation() const { return expect_tenant || expect_claim || expect_contract; }
};

// The package was not examined: raised to the host as NativeError(code, message).
struct NotExamined {
  Refusal refusal;
  explicit NotExamined(std::unexpected<Refusal> r) : refusal(std::move(r).error()) {}
};

using Verdict = std::variant<Outcome, Refusal, NotExamined>;

}  // namespace tw

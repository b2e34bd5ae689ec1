/*
 * Turns a package text, or an already parsed package, into a Verdict, and checks the caller's
 * arguments before any package byte is read. A read failure due to a resource limit becomes
 * NotExamined, and any other read failure becomes its Refusal. After reading, check_frame fixes
 * the protocol and the protocol's stage function returns an Outcome or a Refusal. verdict_text
 * gives the host's answer text for a Verdict.
 */
#include "verifier/verify.h"

#include "canonical/canonical_text.h"
#include "verifier/authenticate.h"
#include "verifier/wvp01.h"
#include "verifier/wvp02.h"

namespace tw {

Result<Protocol> protocol_argument(std::string_view text) {
  if (auto p = protocol_named(text)) return *p;
  std::string m = "unknown protocol ";
  m.append(text).append("; known: wvp-0.1, wvp-0.2");
  return refuse(Code::Usage, std::move(m));
}

Result<Digest> expected_contract_argument(std::string_view text) {
  if (auto d = digest_from_hex(text)) return *d;
  return refuse(Code::Usage, "the expected contract digest is not 64 lowercase hexadecimal digits");
}

// An empty optional means the caller's number did not fit an unsigned 64-bit value.
Result<std::uint64_t> max_bytes_argument(std::optional<std::uint64_t> n) {
  if (!n) return refuse(Code::Usage, "max_bytes is not an integer from 0 to 18446744073709551615");
  return *n;
}

namespace {

// Folds a stage's Result into the Verdict variant: a Refusal on failure, otherwise the Outcome.
Verdict verdict(Result<Outcome>&& stage) {
  if (!stage) return std::move(stage.error());
  return std::move(*stage);
}

// text is empty when the package came already parsed.
Verdict after_reading(const Value& parsed, std::string_view text, const VerifyOptions& options, Arena& arena) {
  auto frame = check_frame(parsed, options.protocol, text);
  if (!frame) return std::move(frame.error());
  switch (frame->protocol) {
    case Protocol::Wvp01: {
      const std::string_view name = name_of(Protocol::Wvp01);
      // wvp-0.1 defines neither expectations nor records, so either one stops it before any
      // component is read. Expectations are tested first, so giving both yields
      // ExpectationsUndefined.
      if (options.any_expectation())
        return NotExamined{refuse(Code::ExpectationsUndefined,
                                  "not examined: " + std::string(name) + " does not define relying-party expectations")};
      if (options.record)
        return NotExamined{
            refuse(Code::RecordUndefined, "not examined: " + std::string(name) + " does not define work records")};
      return verdict(run_wvp01(*frame, options, arena));
    }
    case Protocol::Wvp02: return verdict(run_wvp02(*frame, options, arena));
  }
  // Reached only if the frame's protocol holds a value outside the listed cases.
  return NotExamined{refuse(Code::UnsupportedVersion, "not examined: unknown protocol")};
}

}  // namespace

Verdict verify_package(const Value& parsed, const VerifyOptions& options, Arena& arena) {
  return after_reading(parsed, {}, options, arena);
}

Verdict verify_package(std::string_view text, const VerifyOptions& options, Arena& arena) {
  auto parsed = read_package_text(text, options.limits, arena);
  if (!parsed) {
    // Only a resource limit stops the package from being examined; any other read failure is an
    // ordinary refusal.
    if (parsed.error().resource_limit)
      return NotExamined{
          refuse(Code::ResourceLimit, "not examined: the package exceeds a resource limit: " + parsed.error().detail)};
    return parsed.error().refusal();
  }
  return after_reading(*parsed, text, options, arena);
}

// NotExamined has no text; the host raises it as an error instead.
std::optional<std::string> verdict_text(const Verdict& verdict, Arena& arena) {
  if (auto* o = std::get_if<Outcome>(&verdict)) return report_text(*o, arena);
  if (auto* r = std::get_if<Refusal>(&verdict)) return canonical_text(refusal_object(*r, arena));
  return std::nullopt;
}

}  // namespace tw

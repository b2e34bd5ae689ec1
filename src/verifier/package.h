// The package frame: the outer shape that every verification, signing and
// assembly checks first. The text must be canonical; the manifest must name
// a known protocol and version; the six components must stand in their fixed
// order, each the content its manifest entry commits to; the commitment and
// the identifier must follow from the manifest. The first failed check is the
// refusal. Views in a PackageFrame point into the parsed package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/digest.h"
#include "canonical/reader.h"
#include "canonical/refusal.h"
#include "canonical/value.h"

namespace tw {

enum class Protocol : std::uint8_t { Wvp01, Wvp02 };
inline constexpr std::string_view kProtocolNames[] = {"wvp-0.1", "wvp-0.2"};
inline std::string_view name_of(Protocol p) { return kProtocolNames[static_cast<std::size_t>(p)]; }
// Exactly "wvp-0.1" or "wvp-0.2".
std::optional<Protocol> protocol_named(std::string_view text);

inline constexpr std::size_t kComponents = 6;
// In the fixed order, which is also the byte order of the paths.
inline constexpr std::string_view kComponentPaths[kComponents] = {
    "claim.json", "contract.json", "decision.json", "evidence/bodies.json", "evidence/statements.json", "inputs.json",
};
enum Component : std::size_t { kClaim, kContract, kDecision, kBodies, kStatements, kInputs };

inline constexpr std::uint64_t kPackageMaxBytes = 33554432;
// The limits of every package read, with the given size limit.
ReaderLimits package_limits(std::uint64_t max_bytes = kPackageMaxBytes);

// Why a package text was not read: a resource limit (detail: the reader's
// limit text, not a refusal) or a NOT_CANONICAL refusal (detail: the message).
struct PackageReadError {
  bool resource_limit = false;
  std::string detail;
  Refusal refusal() const { return refuse(Code::NotCanonical, detail).error(); }
};

// Parses under the limits and requires canonical text. The value points into
// text, which must outlive it.
std::expected<Value, PackageReadError> read_package_text(std::string_view text, const ReaderLimits& limits,
                                                         Arena& arena);

struct SignatureEntry {
  std::string_view encoded, key_id, scheme;
};

struct PackageFrame {
  Protocol protocol = Protocol::Wvp02;
  std::array<Value, kComponents> content;  // files[i].content
  std::array<Digest, kComponents> digests;
  // The canonical text of each content, as a slice of the package text when
  // the frame was checked with it (empty otherwise).
  std::array<std::string_view, kComponents> texts;
  std::string_view text;  // the whole package text, when known
  std::vector<SignatureEntry> signatures;  // package order
  Digest commitment{};
  std::string package_id;
};

// The frame checks, each named for what it refuses: the versions
// (UNSUPPORTED_VERSION), the frame's shape (MALFORMED_COMPONENT), the
// component set (COMPONENT_SET), the component digests (COMPONENT_DIGEST),
// the commitment and identifier (COMMITMENT_MISMATCH). expected is nothing
// when any protocol will do. text, when given, is the canonical text parsed
// was read from (by read_package_text): component texts are then slices of
// it, not renderings.
Result<PackageFrame> check_frame(const Value& parsed, std::optional<Protocol> expected, std::string_view text = {});

// For a value read from canonical text: the text of member `index` of object,
// bounded by the next member's key (so not for the last member); nothing when
// the offsets do not describe such a text. The reader keeps each key's offset
// in Member::aux, and canonical text has nothing between a value and the
// comma before the next key.
std::optional<std::string_view> member_text(std::string_view text, const Value& object, std::size_t index);

// SHA-256 of the value's canonical text.
Digest component_digest(const Value& content);
// "wvp:sha-256:" and the 64 hexadecimal digits.
std::string package_id(const Digest& commitment);

}  // namespace tw

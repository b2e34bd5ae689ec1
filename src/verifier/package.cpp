#include "verifier/package.h"

#include "canonical/canonical_text.h"
#include "protocol/field.h"

namespace tw {

namespace {

constexpr std::string_view kPackageMembers[] = {"files", "manifest", "packageCommitment", "packageId", "signatures"};
constexpr std::string_view kManifestMembers[] = {"canonicalVersion", "files", "packageVersion", "protocol"};
constexpr std::string_view kManifestEntryMembers[] = {"hash", "path"};
constexpr std::string_view kFileMembers[] = {"content", "path"};
constexpr std::string_view kSignatureMembers[] = {"encoded", "keyId", "scheme"};

std::unexpected<Refusal> malformed(const FieldError& e) { return refuse(Code::MalformedComponent, e.message()); }

// The frame's members, read strictly: the views the later checks use.
struct FrameReading {
  std::span<const Value> files;           // {content, path}
  std::span<const Value> manifest_files;  // {hash, path}
  std::vector<Commitment> hashes;         // each manifest entry's hash
  std::vector<SignatureEntry> signatures;
  Commitment commitment;  // packageCommitment
  std::string_view package_id;
};

// Every member of the frame, strictly and in this order: the package's member
// set, the manifest, the files, the signatures, the commitment, the identifier.
Field<FrameReading> read_frame(const Value& package) {
  FrameReading out;
  const FieldPath root = FieldPath::root("package");
  TRY(Record top, read_exact(&package, root, kPackageMembers));

  const FieldPath manifest_path = FieldPath::root("manifest");
  TRY(Record manifest, read_exact(top.get("manifest"), manifest_path, kManifestMembers));
  TRY_VOID(manifest.string("canonicalVersion"));
  TRY_VOID(manifest.string("protocol"));
  const FieldPath mfiles_path = manifest_path.member("files");
  TRY(out.manifest_files, read_array(manifest.get("files"), mfiles_path));
  out.hashes.reserve(out.manifest_files.size());
  for (std::size_t i = 0; i < out.manifest_files.size(); ++i) {
    const FieldPath entry_path = mfiles_path.index(i);
    TRY(Record entry, read_exact(&out.manifest_files[i], entry_path, kManifestEntryMembers));
    TRY(Commitment hash, entry.read("hash", read_commitment));
    out.hashes.push_back(hash);
    TRY_VOID(entry.string("path"));
  }

  const FieldPath files_path = FieldPath::root("files");
  TRY(out.files, read_array(top.get("files"), files_path));
  for (std::size_t i = 0; i < out.files.size(); ++i) {
    const FieldPath entry_path = files_path.index(i);
    TRY(Record entry, read_exact(&out.files[i], entry_path, kFileMembers));
    TRY_VOID(entry.string("path"));
  }

  const FieldPath signatures_path = FieldPath::root("signatures");
  TRY(auto signatures, read_array(top.get("signatures"), signatures_path));
  out.signatures.reserve(signatures.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const FieldPath entry_path = signatures_path.index(i);
    TRY(Record entry, read_exact(&signatures[i], entry_path, kSignatureMembers));
    SignatureEntry s;
    TRY(s.encoded, entry.string("encoded"));
    TRY(s.key_id, entry.string("keyId"));
    TRY(s.scheme, entry.string("scheme"));
    out.signatures.push_back(s);
  }

  TRY(out.commitment, read_commitment(top.get("packageCommitment"), FieldPath::root("packageCommitment")));
  TRY(out.package_id, read_string(top.get("packageId"), FieldPath::root("packageId")));
  return out;
}

// Exactly six entries whose `path` values are the component paths, in order.
bool six_components(std::span<const Value> entries) {
  if (entries.size() != kComponents) return false;
  for (std::size_t i = 0; i < kComponents; ++i) {
    const Value* path = entries[i].member("path");
    if (!path || !path->is_string() || path->text() != kComponentPaths[i]) return false;
  }
  return true;
}

// The versions: manifest.packageVersion 2, a known protocol (the expected one,
// when one is expected), manifest.canonicalVersion "tarnwell-json-v1". They
// are looked up leniently, before the frame is read strictly, so a package
// of another version or protocol is refused as UNSUPPORTED_VERSION whatever
// shape the rest of its frame has: another version may shape it otherwise.
Result<Protocol> check_versions(const Value& parsed, std::optional<Protocol> expected) {
  const Value* manifest = parsed.member("manifest");
  const Value* version = manifest ? manifest->member("packageVersion") : nullptr;
  if (!version || !version->is_number() || version->text() != "2")
    return refuse(Code::UnsupportedVersion, "manifest.packageVersion is not 2");
  const Value* protocol_text = manifest->member("protocol");
  if (!protocol_text || !protocol_text->is_string())
    return refuse(Code::UnsupportedVersion, "manifest.protocol is not stated");
  auto protocol = protocol_named(protocol_text->text());
  if (!protocol) {
    std::string m = "unknown protocol ";
    m.append(protocol_text->text()).append("; known: wvp-0.1, wvp-0.2");
    return refuse(Code::UnsupportedVersion, std::move(m));
  }
  if (expected && *expected != *protocol) {
    std::string m = "the package is ";
    m.append(name_of(*protocol)).append(", not ").append(name_of(*expected));
    return refuse(Code::UnsupportedVersion, std::move(m));
  }
  const Value* canonical_version = manifest->member("canonicalVersion");
  if (!canonical_version || !canonical_version->is_string() || canonical_version->text() != kCanonicalVersion)
    return refuse(Code::UnsupportedVersion, "manifest.canonicalVersion is not tarnwell-json-v1");
  return *protocol;
}

// The component set: the files, then the manifest's entries, are the six
// components in their fixed order.
Result<void> check_component_set(const FrameReading& reading) {
  if (!six_components(reading.files))
    return refuse(Code::ComponentSet, "files are not the protocol's six components, in order");
  if (!six_components(reading.manifest_files))
    return refuse(Code::ComponentSet, "manifest.files are not the protocol's six components, in order");
  return {};
}

// The component digests: each component is what its manifest entry commits
// to. A canonical package text already holds each component's canonical text
// (text empty: not known); otherwise the content is hashed as it is written.
Result<void> check_component_digests(const FrameReading& reading, std::string_view text, PackageFrame& frame) {
  for (std::size_t i = 0; i < kComponents; ++i) {
    frame.content[i] = *reading.files[i].member("content");
    auto slice = text.empty() ? std::nullopt : member_text(text, reading.files[i], 0);
    if (slice) {
      frame.texts[i] = *slice;
      frame.digests[i] = sha256(*slice);
    } else {
      frame.digests[i] = component_digest(frame.content[i]);
    }
    if (!reading.hashes[i].matches(frame.digests[i])) {
      std::string m(kComponentPaths[i]);
      m += " is not the content its manifest entry commits to";
      return refuse(Code::ComponentDigest, std::move(m));
    }
  }
  return {};
}

// The commitment is the digest of the manifest, and the identifier follows
// from the commitment.
Result<void> check_commitment(const Value& parsed, const FrameReading& reading, PackageFrame& frame) {
  frame.commitment = component_digest(*parsed.member("manifest"));
  if (!reading.commitment.matches(frame.commitment))
    return refuse(Code::CommitmentMismatch, "packageCommitment is not the digest of the manifest");
  frame.package_id = package_id(frame.commitment);
  if (reading.package_id != frame.package_id)
    return refuse(Code::CommitmentMismatch, "packageId does not follow from the package commitment");
  return {};
}

}  // namespace

std::optional<Protocol> protocol_named(std::string_view text) {
  if (text == kProtocolNames[0]) return Protocol::Wvp01;
  if (text == kProtocolNames[1]) return Protocol::Wvp02;
  return std::nullopt;
}

ReaderLimits package_limits(std::uint64_t max_bytes) {
  return ReaderLimits{max_bytes, 128, 2000000, 4096};
}

std::expected<Value, PackageReadError> read_package_text(std::string_view text, const ReaderLimits& limits,
                                                         Arena& arena) {
  auto v = read_canonical(text, limits, arena);
  if (v) return *v;
  if (v.error().is_limit()) return std::unexpected(PackageReadError{true, v.error().limit_text()});
  return std::unexpected(PackageReadError{false, v.error().message()});
}

Digest component_digest(const Value& content) { return value_digest(content); }

std::string package_id(const Digest& commitment) { return "wvp:sha-256:" + hex(commitment); }

std::optional<std::string_view> member_text(std::string_view text, const Value& object, std::size_t index) {
  auto members = object.members();
  if (index + 1 >= members.size()) return std::nullopt;
  const Member& m = members[index];
  const std::size_t key = m.aux, next = members[index + 1].aux;
  const std::size_t start = key + m.key_size + 3;  // quote, key, quote, colon
  if (next >= text.size() || key >= next || start >= next || text[key] != '"' || text[start - 1] != ':' ||
      text[next - 1] != ',' || text[next] != '"' || text.substr(key + 1, m.key_size) != m.key())
    return std::nullopt;
  return text.substr(start, next - 1 - start);
}

Result<PackageFrame> check_frame(const Value& parsed, std::optional<Protocol> expected, std::string_view text) {
  TRY(const Protocol protocol, check_versions(parsed, expected));
  auto reading = read_frame(parsed);
  if (!reading) return malformed(reading.error());
  TRY_VOID(check_component_set(*reading));

  PackageFrame frame;
  frame.protocol = protocol;
  frame.signatures = std::move(reading->signatures);
  frame.text = text;
  TRY_VOID(check_component_digests(*reading, text, frame));
  TRY_VOID(check_commitment(parsed, *reading, frame));
  return frame;
}

}  // namespace tw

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
constexpr std::string_view kDigestMembers[] = {"algorithm", "hex"};

std::unexpected<Refusal> malformed(const FieldError& e) { return refuse(Code::MalformedComponent, e.message()); }

Field<std::string_view> read_digest_object(const Value* v, const FieldPath& p) {
  TRY(Record d, read_exact(v, p, kDigestMembers));
  TRY_VOID(d.string("algorithm"));
  TRY_VOID(d.string("hex"));
  return std::string_view{};
}

// Step 7: the whole frame, strictly, in the stated order; the views the
// later steps need are collected on the way.
Field<std::vector<SignatureEntry>> read_frame(const Value& package, std::span<const Value>& files,
                                              std::span<const Value>& manifest_files) {
  const FieldPath root = FieldPath::root("package");
  TRY(Record top, read_exact(&package, root, kPackageMembers));

  const FieldPath manifest_path = FieldPath::root("manifest");
  TRY(Record manifest, read_exact(top.get("manifest"), manifest_path, kManifestMembers));
  TRY_VOID(manifest.string("canonicalVersion"));
  TRY_VOID(manifest.string("protocol"));
  const FieldPath mfiles_path = manifest_path.member("files");
  TRY(manifest_files, read_array(manifest.get("files"), mfiles_path));
  for (std::size_t i = 0; i < manifest_files.size(); ++i) {
    const FieldPath entry_path = mfiles_path.index(i);
    TRY(Record entry, read_exact(&manifest_files[i], entry_path, kManifestEntryMembers));
    const FieldPath hash_path = entry_path.member("hash");
    TRY_VOID(read_digest_object(entry.get("hash"), hash_path));
    TRY_VOID(entry.string("path"));
  }

  const FieldPath files_path = FieldPath::root("files");
  TRY(files, read_array(top.get("files"), files_path));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FieldPath entry_path = files_path.index(i);
    TRY(Record entry, read_exact(&files[i], entry_path, kFileMembers));
    TRY_VOID(entry.string("path"));
  }

  const FieldPath signatures_path = FieldPath::root("signatures");
  TRY(auto signatures, read_array(top.get("signatures"), signatures_path));
  std::vector<SignatureEntry> out;
  out.reserve(signatures.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const FieldPath entry_path = signatures_path.index(i);
    TRY(Record entry, read_exact(&signatures[i], entry_path, kSignatureMembers));
    SignatureEntry s;
    TRY(s.encoded, entry.string("encoded"));
    TRY(s.key_id, entry.string("keyId"));
    TRY(s.scheme, entry.string("scheme"));
    out.push_back(s);
  }

  TRY_VOID(read_digest_object(top.get("packageCommitment"), FieldPath::root("packageCommitment")));
  TRY_VOID(read_string(top.get("packageId"), FieldPath::root("packageId")));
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

bool digest_object_matches(const Value& object, const Digest& d) {
  const Value* algorithm = object.member("algorithm");
  const Value* hex_text = object.member("hex");
  if (!algorithm || !algorithm->is_string() || algorithm->text() != "sha-256") return false;
  if (!hex_text || !hex_text->is_string()) return false;
  auto decoded = digest_from_hex(hex_text->text());
  return decoded && *decoded == d;
}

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
  // 1-6: version, protocol and canonical version, looked up leniently.
  const Value* manifest = parsed.member("manifest");
  if (manifest && !manifest->is_object()) manifest = nullptr;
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

  // 7: the frame, strictly.
  std::span<const Value> files, manifest_files;
  auto signatures = read_frame(parsed, files, manifest_files);
  if (!signatures) return malformed(signatures.error());

  // 8-9: the six components, in order.
  if (!six_components(files))
    return refuse(Code::ComponentSet, "files are not the protocol's six components, in order");
  if (!six_components(manifest_files))
    return refuse(Code::ComponentSet, "manifest.files are not the protocol's six components, in order");

  PackageFrame frame;
  frame.package = parsed;
  frame.protocol = *protocol;
  frame.signatures = std::move(*signatures);
  frame.text = text;

  // 10: each component is what its manifest entry commits to. A canonical
  // package text already holds each component's canonical text; otherwise
  // one buffer serves every rendering.
  std::string buffer;
  for (std::size_t i = 0; i < kComponents; ++i) {
    frame.content[i] = *files[i].member("content");
    auto slice = text.empty() ? std::nullopt : member_text(text, files[i], 0);
    if (slice) {
      frame.texts[i] = *slice;
      frame.digests[i] = sha256(*slice);
    } else {
      buffer.clear();
      render(frame.content[i], buffer);
      frame.digests[i] = sha256(buffer);
    }
    if (!digest_object_matches(*manifest_files[i].member("hash"), frame.digests[i])) {
      std::string m(kComponentPaths[i]);
      m += " is not the content its manifest entry commits to";
      return refuse(Code::ComponentDigest, std::move(m));
    }
  }

  // 11-12: commitment and identifier.
  frame.commitment = component_digest(*manifest);
  if (!digest_object_matches(*parsed.member("packageCommitment"), frame.commitment))
    return refuse(Code::CommitmentMismatch, "packageCommitment is not the digest of the manifest");
  frame.package_id = package_id(frame.commitment);
  if (parsed.member("packageId")->text() != frame.package_id)
    return refuse(Code::CommitmentMismatch, "packageId does not follow from the package commitment");
  return frame;
}

}  // namespace tw

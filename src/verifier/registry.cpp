/*
 * Reads a trust registry document into RegistryKey records and builds the same keys back into a
 * value. load_registry_text parses the text, optionally hands the parsed document to the caller,
 * and passes it to load_registry. load_registry checks each key's members, refuses duplicate
 * identifiers or public-key texts, then decodes the Ed25519 public keys in one shared pass. Shape,
 * duplicate and key failures are TRUST_REGISTRY refusals, and reader limits are RESOURCE_LIMIT.
 * Keys keep views into the parsed text and arena, so those must outlive the registry.
 */
#include "verifier/registry.h"

#include <algorithm>
#include <cstring>

#include "canonical/reader.h"
#include "protocol/field.h"

namespace tw {

namespace {

constexpr std::string_view kDocument[] = {"keys"};
// Canonical key order; the seven required ones besides.
constexpr std::string_view kKeyMembers[] = {"algorithm", "issuer",  "keyId",     "publicKey", "revokedAt",
                                            "sources",   "tenant",  "validFrom", "validUntil"};
// Up to this many sources, a scan beats sorting a copy.
constexpr std::size_t kScannedSources = 8;
// revokedAt and validUntil are left out, so either may be absent and read as an empty optional.
constexpr std::string_view kRequired[] = {"algorithm", "issuer", "keyId", "publicKey", "sources", "tenant", "validFrom"};

Field<RegistryKey> read_key(const Value* v, const FieldPath& p) {
  TRY(Record r, read_allowed(v, p, kKeyMembers, kRequired));
  RegistryKey k;
  TRY(k.key_id, r.string("keyId"));
  TRY(k.algorithm, r.string("algorithm"));
  TRY(k.public_key, r.string("publicKey"));
  TRY(k.issuer, r.uuid("issuer"));
  TRY(k.tenant, r.wrapped("tenant"));
  TRY(k.sources, r.array("sources"));
  const FieldPath sources = p.member("sources");
  // Every source must be a string before index_sources reads its text.
  for (std::size_t i = 0; i < k.sources.size(); ++i) {
    const FieldPath source = sources.index(i);
    TRY_VOID(read_string(&k.sources[i], source));
  }
  k.index_sources();
  TRY(k.valid_from, r.instant("validFrom"));
  TRY(k.valid_until, r.optional_instant("validUntil"));
  TRY(k.revoked_at, r.optional_instant("revokedAt"));
  return k;
}

// Up to five pieces are joined with one allocation; unused trailing pieces stay empty.
std::string join(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {},
                 std::string_view e = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size() + e.size());
  out.append(a).append(b).append(c).append(d).append(e);
  return out;
}

Value instant_text(Arena& arena, const std::optional<Instant>& t) {
  return t ? make_string(arena, t->seconds_text()) : Value::null();
}

}  // namespace

// Clearing first lets the index be rebuilt after the source strings move. With 8 or fewer sources
// nothing is sorted and authorizes scans; with 9 a sorted copy is binary-searched.
void RegistryKey::index_sources() {
  sorted_sources.clear();
  if (sources.size() <= kScannedSources) return;
  sorted_sources.reserve(sources.size());
  for (const Value& s : sources) sorted_sources.push_back(s.text());
  std::sort(sorted_sources.begin(), sorted_sources.end());
}

// Half-open range: with validFrom 100 and validUntil 200, the key is valid at 100 and not at 200;
// revokedAt also ends validity at its own instant.
bool RegistryKey::valid_at(const Instant& t) const {
  return valid_from <= t && (!valid_until || t < *valid_until) && (!revoked_at || t < *revoked_at);
}

bool RegistryKey::authorizes(std::string_view source) const {
  if (!sorted_sources.empty()) return std::binary_search(sorted_sources.begin(), sorted_sources.end(), source);
  for (const Value& s : sources)
    if (s.text() == source) return true;
  return false;
}

const RegistryKey* TrustRegistry::find(std::string_view key_id) const {
  auto it = by_id.find(key_id);
  return it == by_id.end() ? nullptr : &keys[it->second];
}

Result<TrustRegistry> load_registry(const Value& document) {
  const FieldPath root = FieldPath::root("registry");
  // Field errors from the generic readers become TRUST_REGISTRY refusals here.
  TRY(Record doc, refuse_field(read_exact(&document, root, kDocument), Code::TrustRegistry));
  const FieldPath keys_path = root.member("keys");
  TRY(std::span<const Value> items, refuse_field(read_array(doc.get("keys"), keys_path), Code::TrustRegistry));

  TrustRegistry registry;
  registry.keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FieldPath key_path = keys_path.index(i);
    // The first malformed key refuses the whole registry.
    TRY(RegistryKey k, refuse_field(read_key(&items[i], key_path), Code::TrustRegistry));
    registry.keys.push_back(k);
  }

  // Duplicates: for each key, the first earlier key with the same identifier
  // or the same public-key text; the identifier wins within one pair. The maps
  // hold each text's first key, so the earliest match is the smaller index.
  KeyedMap<std::string_view, std::size_t> by_public_key;
  registry.by_id.reserve(items.size());
  by_public_key.reserve(items.size());
  for (std::size_t j = 0; j < registry.keys.size(); ++j) {
    const RegistryKey& k = registry.keys[j];
    // try_emplace keeps each text's first index, which also leaves by_id built for find. Example:
    // keys 0 {A,P}, 1 {B,Q}, 2 {A,Q}: first id is 0 and first key is 1, 0 <= 1, so identifier A is
    // refused. With 2 {B,P} instead, 1 <= 0 fails, so "keys A and B hold the same public key".
    auto [id_it, new_id] = registry.by_id.try_emplace(k.key_id, j);
    auto [pk_it, new_pk] = by_public_key.try_emplace(k.public_key, j);
    if (!new_id && (new_pk || id_it->second <= pk_it->second))
      return refuse(Code::TrustRegistry, join("key identifier ", k.key_id, " occurs more than once"));
    if (!new_pk)
      return refuse(Code::TrustRegistry,
                    join("keys ", registry.keys[pk_it->second].key_id, " and ", k.key_id, " hold the same public key"));
  }

  std::vector<KeySpelling> spellings;
  spellings.reserve(registry.keys.size());
  for (const RegistryKey& k : registry.keys) spellings.push_back({k.algorithm, k.public_key});
  auto decoded = decode_registry_keys(spellings);
  if (!decoded) {
    const RegistryKey& k = registry.keys[decoded.error().index];
    return refuse(Code::TrustRegistry, join("key ", k.key_id, ": ", message(decoded.error().failure)));
  }
  // Keys whose algorithm is not Ed25519 get an empty decoded, so no signature can count under
  // them.
  for (std::size_t i = 0; i < registry.keys.size(); ++i) registry.keys[i].decoded = (*decoded)[i];
  return registry;
}

Result<TrustRegistry> load_registry_text(std::string_view text, Arena& arena, Value* document) {
  auto v = read(text, ReaderLimits{}, arena);
  if (!v) {
    if (v.error().is_limit()) return refuse(Code::ResourceLimit, "trust registry: " + v.error().limit_text());
    return refuse(Code::TrustRegistry, "trust registry: " + v.error().message());
  }
  // The document is written before load_registry runs, so it is set even when loading then
  // refuses.
  if (document) *document = *v;
  return load_registry(*v);
}

Value registry_value(const TrustRegistry& registry, Arena& arena) {
  // Members are laid out directly in canonical key order (kKeyMembers).
  Value* keys = arena.make_array<Value>(registry.keys.size());
  for (std::size_t i = 0; i < registry.keys.size(); ++i) {
    const RegistryKey& k = registry.keys[i];
    // The order must match kKeyMembers index by index. Absent instants become null, so each key
    // always has nine members; sources are viewed, not copied.
    const Value values[9] = {
        Value::string_view(k.algorithm), Value::string_view(k.issuer),     Value::string_view(k.key_id),
        Value::string_view(k.public_key), instant_text(arena, k.revoked_at), Value::array_view(k.sources.data(), k.sources.size()),
        Value::string_view(k.tenant),    make_string(arena, k.valid_from.seconds_text()), instant_text(arena, k.valid_until),
    };
    Member* m = arena.make_array<Member>(9);
    for (std::size_t j = 0; j < 9; ++j) {
      // Each member is reset first so fields not set below keep their defaults.
      m[j] = Member{};
      m[j].key_ptr = kKeyMembers[j].data();
      m[j].key_size = std::uint32_t(kKeyMembers[j].size());
      m[j].value = values[j];
    }
    keys[i] = Value::object_view(m, 9);
  }
  Member* top = arena.make_array<Member>(1);
  top[0] = Member{};
  top[0].key_ptr = kDocument[0].data();
  top[0].key_size = std::uint32_t(kDocument[0].size());
  top[0].value = Value::array_view(keys, registry.keys.size());
  return Value::object_view(top, 1);
}

}  // namespace tw

// Trust registries: {"keys": [...]} of issuer keys, loaded all or nothing.
// Loading reads every key (field readers, root `registry`), then refuses
// duplicate identifiers or public-key texts (first pair in document order),
// then decodes the Ed25519 keys. Refusals are TRUST_REGISTRY (or
// RESOURCE_LIMIT for the text). Views point into the registry's Value, whose
// text and arena must outlive the registry.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/keyed_hash.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/instant.h"
#include "verifier/keys.h"

namespace tw {

struct RegistryKey {
  std::string_view key_id, algorithm, public_key, issuer, tenant;
  std::span<const Value> sources;  // strings, document order
  // The sources sorted, for a long list: every statement a key signs asks
  // authorizes(), so a scan would cost the list's length each time.
  std::vector<std::string_view> sorted_sources;
  Instant valid_from;
  std::optional<Instant> valid_until, revoked_at;
  std::optional<DecodedKey> decoded;  // none unless algorithm is "Ed25519"

  // Fills sorted_sources from sources, for a long list.
  void index_sources();
  // validFrom <= t, t < validUntil (if any), t < revokedAt (if any).
  bool valid_at(const Instant& t) const;
  // One entry of sources byte-equal to source; an empty list authorizes nothing.
  bool authorizes(std::string_view source) const;
};

struct TrustRegistry {
  std::vector<RegistryKey> keys;  // document order

  // The key whose identifier is byte-equal to key_id, or nullptr. Identifiers
  // are unique, so this is the first match in registry order.
  const RegistryKey* find(std::string_view key_id) const;

  KeyedMap<std::string_view, std::size_t> by_id;  // keyed: identifiers are input text
};

// Loads a read registry document.
Result<TrustRegistry> load_registry(const Value& document);
// Reads the text first: "trust registry: <reader message>". The document read
// is also left in *document when one is given.
Result<TrustRegistry> load_registry_text(std::string_view text, Arena& arena, Value* document = nullptr);

// {"keys": [...]} with the nine members of each key, as trust_registry returns it.
Value registry_value(const TrustRegistry& registry, Arena& arena);

}  // namespace tw

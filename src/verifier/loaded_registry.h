// A trust registry loaded once and kept, for callers that authenticate against
// the same registry many times. It owns a copy of the registry text and what
// its keys point to (not the document read from the text, which it drops
// once the keys are read), so it outlives the caller's buffer; it loads with
// exactly the refusals of load_registry_text (TRUST_REGISTRY, RESOURCE_LIMIT).
// Immutable once loaded: every member is const and keeps no cache, so any
// number of threads may use one registry at once without locking.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "canonical/arena.h"
#include "canonical/refusal.h"
#include "crypto/sha256.h"
#include "verifier/registry.h"

namespace tw {

class LoadedRegistry {
 public:
  // Copies text, reads and loads it. Keys are found by identifier through the
  // registry's keyed map, never by a scan.
  static Result<std::unique_ptr<const LoadedRegistry>> load(std::string_view text);

  LoadedRegistry(const LoadedRegistry&) = delete;
  LoadedRegistry& operator=(const LoadedRegistry&) = delete;

  const TrustRegistry& registry() const { return registry_; }
  // The text as given, byte for byte: what loads this registry again.
  std::string_view text() const { return text_; }
  // SHA-256 of the registry document's canonical text (canonical_digest of text()).
  const Digest& digest() const { return digest_; }
  std::size_t size() const { return registry_.keys.size(); }
  // The keys as trust_registry writes them (canonical text).
  std::string keys_text() const;

 private:
  LoadedRegistry() = default;
  // Moves what the keys hold outside text_ into an arena of its own; the
  // document read from the text is dropped.
  void keep_keys_only();

  // Declared before the registry, whose keys point into both.
  std::string text_;
  Arena arena_;  // the strings with escapes and the lists of sources
  TrustRegistry registry_;
  Digest digest_{};
};

}  // namespace tw

#include "verifier/loaded_registry.h"

#include <cstdint>

#include "canonical/canonical_text.h"
#include "canonical/digest.h"

namespace tw {

Result<std::unique_ptr<const LoadedRegistry>> LoadedRegistry::load(std::string_view text) {
  // Built in place: the keys point into text_ and arena_, which never move.
  std::unique_ptr<LoadedRegistry> loaded(new LoadedRegistry());
  loaded->text_.assign(text);
  Value document;
  TRY(loaded->registry_, load_registry_text(loaded->text_, loaded->arena_, &document));
  loaded->digest_ = value_digest(document);
  loaded->keep_keys_only();
  return std::unique_ptr<const LoadedRegistry>(std::move(loaded));
}

void LoadedRegistry::keep_keys_only() {
  // Most strings point into text_ already; those that had escapes were
  // decoded into the arena, and each key's sources are values there. Those
  // move to a small arena of their own, and the parsed document, about as
  // large as the text, goes.
  Arena kept;
  const auto start = reinterpret_cast<std::uintptr_t>(text_.data());
  auto own = [&](std::string_view s) {
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    return at >= start && at - start <= text_.size() && s.size() <= text_.size() - (at - start) ? s : kept.copy(s);
  };
  for (RegistryKey& k : registry_.keys) {
    for (std::string_view* s : {&k.key_id, &k.algorithm, &k.public_key, &k.issuer, &k.tenant}) *s = own(*s);
    Value* sources = kept.make_array<Value>(k.sources.size());
    for (std::size_t i = 0; i < k.sources.size(); ++i)
      sources[i] = Value::string_view(own(k.sources[i].text()), k.sources[i].flag);
    k.sources = {sources, k.sources.size()};
    k.index_sources();
  }
  // The map's keys are views of the identifiers, some of which moved.
  registry_.by_id.clear();
  for (std::size_t i = 0; i < registry_.keys.size(); ++i) registry_.by_id.emplace(registry_.keys[i].key_id, i);
  arena_ = std::move(kept);
}

std::string LoadedRegistry::keys_text() const {
  Arena arena;
  return canonical_text(registry_value(registry_, arena));
}

}  // namespace tw

#include "verifier/loaded_registry.h"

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
  return std::unique_ptr<const LoadedRegistry>(std::move(loaded));
}

std::string LoadedRegistry::keys_text() const {
  Arena arena;
  return canonical_text(registry_value(registry_, arena));
}

}  // namespace tw

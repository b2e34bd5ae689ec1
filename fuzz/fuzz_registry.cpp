// Trust registry loading: the text is loaded all or nothing. A refusal is
// TRUST_REGISTRY or RESOURCE_LIMIT with a message; a loaded registry writes
// as canonical JSON with one entry per key, every key is found by its
// identifier, and Ed25519 keys (only they) are decoded; loaded to keep, it
// writes the same keys; two runs agree.
#include <cstdint>
#include <string>

#include "support.h"
#include "verifier/loaded_registry.h"

namespace {

std::string run(std::string_view text) {
  tw::Arena arena;
  auto registry = tw::load_registry_text(text, arena);
  if (!registry) {
    fz::check_refusal(registry.error(), {tw::Code::TrustRegistry, tw::Code::ResourceLimit});
    return tw::quoted(registry.error());
  }
  const std::string written = fz::canonical_output(tw::registry_value(*registry, arena));
  tw::Arena read_arena;
  auto again = tw::read(written, tw::ReaderLimits{}, read_arena);
  const tw::Value* keys = again ? again->member("keys") : nullptr;
  if (!keys || !keys->is_array() || keys->size != registry->keys.size())
    fz::fail("the written registry has another number of keys");
  for (const tw::RegistryKey& k : registry->keys) {
    if (registry->find(k.key_id) != &k) fz::fail("find misses a key");
    if (k.decoded.has_value() != (k.algorithm == "Ed25519")) fz::fail("decoded key out of step with the algorithm");
  }
  // Loaded to keep, from a copy that is gone before it is used: the same keys.
  auto kept = tw::LoadedRegistry::load(std::string(text));
  if (!kept) fz::fail("a registry that loads does not load to keep");
  if ((*kept)->keys_text() != written) fz::fail("a kept registry writes other keys");
  for (const tw::RegistryKey& k : (*kept)->registry().keys)
    if ((*kept)->registry().find(k.key_id) != &k) fz::fail("find misses a kept key");
  return written;
}

}  // namespace

TW_FUZZ_TARGET(run)

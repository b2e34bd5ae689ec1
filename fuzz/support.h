// What every fuzz target shares: the failure report, the refusal checks, the
// canonical-output check, the fixed trust
// registry (keys from fixed seeds, the same seeds the Python test builders
// use, so seeds made there authenticate here) and the re-signing helpers that
// let mutated statements and packages get past signatures and digests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/arena.h"
#include "canonical/canonical_text.h"
#include "canonical/digest.h"
#include "canonical/reader.h"
#include "canonical/refusal.h"
#include "canonical/value.h"
#include "protocol/statement.h"
#include "verifier/keys.h"
#include "verifier/registry.h"

namespace fz {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property violated: %.*s\n", int(what.size()), what.data());
  std::abort();
}

inline void require(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// A refusal has a message, and a code from the caller's set when it gives one.
inline void check_refusal(const tw::Refusal& r, std::initializer_list<tw::Code> allowed = {}) {
  const std::string code(tw::name_of(r.code));
  if (r.message.empty()) fail("refusal without a message: " + code);
  if (allowed.size() != 0) {
    for (tw::Code a : allowed)
      if (a == r.code) return;
    fail("refusal code outside this operation's set: " + code);
  }
}

// The canonical text of an output value; it must read back, as canonical
// text, to an equal value.
inline std::string canonical_output(const tw::Value& v) {
  std::string text = tw::canonical_text(v);
  tw::Arena arena;
  auto again = tw::read_canonical(text, tw::ReaderLimits{}, arena);
  if (!again) fail("output is not canonical JSON: " + again.error().message());
  if (!tw::equal(*again, v)) fail("output reads back as another value");
  return text;
}

// The refusal object {"outcome": "refused", "refusal": {code, detail}}, when v is one.
inline bool is_refusal_object(const tw::Value& v) {
  const tw::Value* outcome = v.member("outcome");
  return outcome && outcome->is_string() && outcome->text() == "refused";
}
inline void check_refusal_object(const tw::Value& v) {
  const tw::Value* r = v.member("refusal");
  require(r && r->is_object() && r->size == 2, "refusal object without {code, detail}");
  const tw::Value* code = r->member("code");
  const tw::Value* detail = r->member("detail");
  require(code && code->is_string() && detail && detail->is_string(), "refusal code or detail not text");
  bool known = false;
  for (std::string_view name : tw::kCodeNames) known = known || name == code->text();
  if (!known) fail("unknown refusal code: " + std::string(code->text()));
  if (detail->size == 0) fail("refusal without a message: " + std::string(code->text()));
}

// The fixed registry. Seeds are SHA-256("tarnwell test seed N"), as in the
// Python builders; the key identifiers are theirs too.
inline constexpr std::string_view kIssuer = "6f1b8c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kTenant = "acme";

struct FixedKey {
  int n;
  std::string_view key_id;
  std::string_view sources;  // a JSON list
};
inline constexpr FixedKey kFixedKeys[] = {
    {1, "ev1", R"(["billing","crm","erp"])"},
    {2, "iss1", R"(["wvp-decision"])"},
    {6, "ev-shop", R"(["shop"])"},
};

inline std::string seed_of(int n) {
  const tw::Digest d = tw::sha256("tarnwell test seed " + std::to_string(n));
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

struct Fixture {
  std::string text;
  tw::Arena arena;
  tw::TrustRegistry registry;
  std::vector<std::pair<std::string, std::string>> seeds;  // key id, seed
};

inline const Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    f->text = R"({"keys":[)";
    bool first = true;
    for (const FixedKey& k : kFixedKeys) {
      const std::string seed = seed_of(k.n);
      auto key = tw::ed25519_public_key(seed);
      if (!key) fail("fixture: no public key");
      if (!first) f->text += ",";
      first = false;
      f->text += R"({"algorithm":"Ed25519","issuer":{"value":")" + std::string(kIssuer) + R"("},"keyId":")" +
                 std::string(k.key_id) + R"(","publicKey":")" + *key + R"(","sources":)" + std::string(k.sources) +
                 R"(,"tenant":{"value":"acme"},"validFrom":{"value":"2024-01-01T00:00:00Z"}})";
      f->seeds.emplace_back(std::string(k.key_id), seed);
    }
    f->text += "]}";
    auto registry = tw::load_registry_text(f->text, f->arena);
    if (!registry) fail("fixture: registry refused: " + registry.error().message);
    f->registry = std::move(*registry);
    return f;
  }();
  return *f;
}

inline const std::string* seed_for(std::string_view key_id) {
  for (const auto& [id, seed] : fixture().seeds)
    if (id == key_id) return &seed;
  return nullptr;
}

// obj with member key set to v (added when missing); obj itself when it is not an object.
inline tw::Value with_member(tw::Arena& arena, const tw::Value& obj, std::string_view key, tw::Value v) {
  if (!obj.is_object()) return obj;
  tw::ObjectBuilder b(arena);
  for (const tw::Member& m : obj.members()) b.add(m.key(), m.value);
  b.add(key, v);
  return b.finish();
}

inline tw::Value copy_array(tw::Arena& arena, std::span<const tw::Value> items) {
  return tw::make_array(arena, items);
}

// A signed statement {signature, statement} signed again with the fixed seed
// of the key it names (the default key when it names none known): the scheme
// and key identifier stay as they are. Anything else comes back unchanged.
inline tw::Value resign_statement(tw::Arena& arena, const tw::Value& signed_statement) {
  const tw::Value* statement = signed_statement.member("statement");
  const tw::Value* signature = signed_statement.member("signature");
  if (!statement || !signature || !signature->is_object()) return signed_statement;
  const tw::Value* key_id = signature->member("keyId");
  const std::string* seed = key_id && key_id->is_string() ? seed_for(key_id->text()) : nullptr;
  if (!seed) seed = &fixture().seeds.front().second;
  auto encoded = tw::ed25519_sign(*seed, tw::statement_signing_input(*statement));
  if (!encoded) fail("fixture: signing failed");
  tw::Value sig = with_member(arena, *signature, "encoded", tw::make_string(arena, *encoded));
  return with_member(arena, signed_statement, "signature", sig);
}

// The statement inside signed with its payload set to the commitment of body.
inline tw::Value with_payload(tw::Arena& arena, const tw::Value& signed_statement, const tw::Value& body) {
  const tw::Value* statement = signed_statement.member("statement");
  if (!statement || !statement->is_object()) return signed_statement;
  tw::Value s = with_member(arena, *statement, "payload", tw::commitment_value(arena, tw::value_digest(body)));
  return with_member(arena, signed_statement, "statement", s);
}

// The parts of data between separator bytes.
inline std::vector<std::string_view> split(std::string_view data, char separator, std::size_t at_most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < at_most) {
    std::size_t at = data.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  out.push_back(data);
  return out;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fz

// The entry points of a target whose body is `std::string run(std::string_view)`:
// the fixture (fixed registry and seeds) is built before the first input, and
// every input runs twice with equal output, since the core keeps no state.
#define TW_FUZZ_TARGET(run)                                                              \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                   \
    fz::fixture();                                                                       \
    return 0;                                                                            \
  }                                                                                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {    \
    const std::string_view text = fz::as_text(data, size);                               \
    if (run(text) != run(text)) fz::fail("two runs differ");                             \
    return 0;                                                                            \
  }

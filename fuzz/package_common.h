// Checks shared by the package targets: a verdict written and judged (the
// report or refusal object canonical, the code one a verification may give),
// and the sealing that recomputes a package's commitments around its parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support.h"
#include "verifier/components.h"
#include "verifier/issuer.h"
#include "verifier/package.h"
#include "verifier/verify.h"

namespace fz {

// The package codes close the code table.
inline bool package_code(tw::Code code) { return code >= tw::Code::NotCanonical && code < tw::Code::Count; }

// The verdict's canonical text (or code and message when not examined).
inline std::string judged(const tw::Verdict& verdict, tw::Arena& arena) {
  if (const auto* n = std::get_if<tw::NotExamined>(&verdict)) {
    check_refusal(n->refusal, {tw::Code::ExpectationsUndefined, tw::Code::RecordUndefined, tw::Code::ResourceLimit,
                               tw::Code::UnsupportedVersion});
    return tw::quoted(n->refusal);
  }
  if (const auto* r = std::get_if<tw::Refusal>(&verdict)) {
    check_refusal(*r);
    if (!package_code(r->code)) fail("a package refusal outside the package codes: " + tw::quoted(*r));
  }
  const auto text = tw::verdict_text(verdict, arena);
  require(text.has_value(), "no text for a verdict");
  tw::Arena again;
  auto read = tw::read_canonical(*text, tw::ReaderLimits{}, again);
  if (!read) fail("output is not canonical JSON: " + read.error().message());
  return *text;
}

// The verdict judged; a refusal is kept too when the caller asks (outcomes
// hold views into the call's arena, so only refusals are kept).
inline std::string verify_text(std::string_view text, const tw::VerifyOptions& options,
                               std::optional<tw::Refusal>* keep = nullptr) {
  tw::Arena arena;
  tw::Verdict verdict = tw::verify_package(text, options, arena);
  std::string out = judged(verdict, arena);
  if (keep)
    if (const auto* r = std::get_if<tw::Refusal>(&verdict)) *keep = *r;
  return out;
}

// A package value with its frame recomputed: evidence statements committing
// to their bodies and signed again, decision commitments recomputed (when the
// six components stand in order), manifest hashes, commitment and identifier
// from the contents, issuer signatures made again with the fixed seeds.
inline tw::Value sealed(tw::Arena& arena, const tw::Value& package) {
  const tw::Value* files = package.member("files");
  if (!files || !files->is_array()) return package;
  std::vector<tw::Value> contents, paths;
  for (const tw::Value& f : files->items()) {
    const tw::Value* c = f.member("content");
    const tw::Value* p = f.member("path");
    contents.push_back(c ? *c : tw::Value::null());
    paths.push_back(p ? *p : tw::Value::null());
  }
  bool standard = contents.size() == tw::kComponents;
  for (std::size_t i = 0; standard && i < tw::kComponents; ++i)
    standard = paths[i].is_string() && paths[i].text() == tw::kComponentPaths[i];

  if (standard) {
    const tw::Value& bodies = contents[tw::kBodies];
    const tw::Value& statements = contents[tw::kStatements];
    std::vector<tw::Digest> statement_digests;
    if (statements.is_array()) {
      std::vector<tw::Value> signed_statements;
      for (std::size_t i = 0; i < statements.size; ++i) {
        tw::Value s = statements.items()[i];
        if (bodies.is_array() && i < bodies.size)
          if (const tw::Value* body = bodies.items()[i].member("body")) s = with_payload(arena, s, *body);
        s = resign_statement(arena, s);
        const tw::Value* st = s.member("statement");
        statement_digests.push_back(tw::value_digest(st ? *st : s));
        signed_statements.push_back(s);
      }
      contents[tw::kStatements] = tw::make_array(arena, signed_statements);
    }
    if (contents[tw::kDecision].member("commitments")) {
      std::array<tw::Digest, tw::kComponents> digests{};
      for (std::size_t i = 0; i < tw::kComponents; ++i) digests[i] = tw::component_digest(contents[i]);
      contents[tw::kDecision] = with_member(arena, contents[tw::kDecision], "commitments",
                                            tw::commitments_value(digests, statement_digests, arena));
    }
  }

  std::vector<tw::Value> new_files, entries;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const tw::Value& f = files->items()[i];
    new_files.push_back(f.is_object() && f.member("content") ? with_member(arena, f, "content", contents[i]) : f);
    tw::ObjectBuilder entry(arena);
    entry.add_static("hash", tw::commitment_value(arena, tw::component_digest(contents[i]))).add_static("path", paths[i]);
    entries.push_back(entry.finish());
  }
  tw::Value out = with_member(arena, package, "files", tw::make_array(arena, new_files));
  const tw::Value* manifest = package.member("manifest");
  if (manifest && manifest->is_object()) {
    const tw::Value m = with_member(arena, *manifest, "files", tw::make_array(arena, entries));
    const tw::Digest commitment = tw::value_digest(m);
    out = with_member(arena, out, "manifest", m);
    out = with_member(arena, out, "packageCommitment", tw::commitment_value(arena, commitment));
    out = with_member(arena, out, "packageId", tw::make_string(arena, tw::package_id(commitment)));
    const tw::Value* protocol = m.member("protocol");
    auto named = protocol && protocol->is_string() ? tw::protocol_named(protocol->text()) : std::nullopt;
    const tw::Value* signatures = package.member("signatures");
    if (named && standard && signatures && signatures->is_array()) {
      const std::string input = tw::decision_signing_input(*named, contents[tw::kDecision]);
      std::vector<tw::Value> resigned;
      for (const tw::Value& s : signatures->items()) {
        const tw::Value* key_id = s.member("keyId");
        const std::string* seed = key_id && key_id->is_string() ? seed_for(key_id->text()) : nullptr;
        if (!seed) {
          resigned.push_back(s);
          continue;
        }
        auto encoded = tw::ed25519_sign(*seed, input);
        resigned.push_back(with_member(arena, s, "encoded", tw::make_string(arena, *encoded)));
      }
      out = with_member(arena, out, "signatures", tw::make_array(arena, resigned));
    }
  }
  return out;
}

}  // namespace fz

// Chains and admission over statement lists. The input is a JSON object:
//   {"statements": [signed...], "anchor": ..., "relink": bool,
//    "tenant": "...", "claimed": [...], "evidence": [{statement, body}...], "manifest": ...}
// Each list runs as given, then re-signed with the fixed seeds (evidence
// statements also committing to their bodies, chain steps, with "relink",
// naming the digest of the step before), so that the chain and admission
// rules are reached behind the signatures. Answers are canonical JSON or a
// USAGE refusal; refusal objects carry known codes; two runs agree.
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"
#include "verifier/admission.h"
#include "verifier/chain.h"

namespace {

std::string answer(const tw::Result<tw::Value>& r) {
  if (!r) {
    fz::check_refusal(r.error(), {tw::Code::Usage});
    return "USAGE:" + r.error().message;
  }
  if (fz::is_refusal_object(*r)) fz::check_refusal_object(*r);
  return fz::canonical_output(*r);
}

tw::Value resigned_chain(tw::Arena& arena, const tw::Value& statements, bool relink) {
  if (!statements.is_array()) return statements;
  std::vector<tw::Value> out;
  std::optional<tw::Digest> previous;
  for (const tw::Value& item : statements.items()) {
    tw::Value s = item;
    const tw::Value* statement = s.member("statement");
    if (relink && statement && statement->is_object()) {
      const tw::Value* chain = statement->member("chain");
      if (chain && chain->is_object() && previous) {
        tw::Value linked = fz::with_member(arena, *chain, "previous", tw::commitment_value(arena, *previous));
        s = fz::with_member(arena, s, "statement", fz::with_member(arena, *statement, "chain", linked));
      }
    }
    s = fz::resign_statement(arena, s);
    if (const tw::Value* st = s.member("statement")) previous = tw::value_digest(*st);
    out.push_back(s);
  }
  return tw::make_array(arena, out);
}

tw::Value resigned_evidence(tw::Arena& arena, const tw::Value& evidence) {
  if (!evidence.is_array()) return evidence;
  std::vector<tw::Value> out;
  for (const tw::Value& entry : evidence.items()) {
    const tw::Value* statement = entry.member("statement");
    const tw::Value* body = entry.member("body");
    if (!statement || !body) {
      out.push_back(entry);
      continue;
    }
    const tw::Value s = fz::resign_statement(arena, fz::with_payload(arena, *statement, *body));
    out.push_back(fz::with_member(arena, entry, "statement", s));
  }
  return tw::make_array(arena, out);
}

std::string run(std::string_view text) {
  const tw::TrustRegistry& registry = fz::fixture().registry;
  tw::Arena arena;
  auto v = tw::read(text, tw::ReaderLimits{}, arena);
  if (!v || !v->is_object()) return {};
  std::string out;

  const tw::Value empty = tw::Value::array_view(nullptr, 0);
  const tw::Value* statements = v->member("statements");
  const tw::Value* anchor = v->member("anchor");
  const tw::Value* relink = v->member("relink");
  if (statements) {
    out += answer(tw::verify_chain(*statements, anchor, registry, arena));
    const bool link = relink && relink->is_bool() && relink->flag;
    out += answer(tw::verify_chain(resigned_chain(arena, *statements, link), anchor, registry, arena));
  }

  const tw::Value* evidence = v->member("evidence");
  if (evidence) {
    const tw::Value* tenant = v->member("tenant");
    const tw::Value* claimed = v->member("claimed");
    const tw::Value* manifest = v->member("manifest");
    const std::string_view t = tenant && tenant->is_string() ? tenant->text() : fz::kTenant;
    const tw::Value& c = claimed ? *claimed : empty;
    out += answer(tw::admit(t, c, *evidence, manifest, registry, arena));
    out += answer(tw::admit(t, c, resigned_evidence(arena, *evidence), manifest, registry, arena));
  }
  return out;
}

}  // namespace

TW_FUZZ_TARGET(run)

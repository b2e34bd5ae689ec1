/*
 * Checks that authenticated statements form one unbroken chain of a single stream, and turns the
 * last one into the next anchor. read_anchor parses an anchor value loosely. The span overload of
 * verify_chain runs the ordered rules and uses link both for the anchor-to-first step and for each
 * consecutive pair. The Value overload reads the list and the anchor, and authenticates each
 * statement through read_authenticated with one shared scratch buffer. It then calls the span
 * overload and builds either a verified result, whose head can be passed back as the next anchor,
 * or a refusal object.
 */
#include "verifier/chain.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "verifier/authenticate.h"

namespace tw {

namespace {

// "step {later} <what> step {earlier}"
std::unexpected<Refusal> step_failure(Code code, std::int64_t later, std::string_view what, std::int64_t earlier) {
  // `what` carries its own spaces. For example, (ChainGap, 5, " does not follow step ", 3) gives
  // "step 5 does not follow step 3".
  std::string message = "step ";
  message.append(std::to_string(later)).append(what).append(std::to_string(earlier));
  return refuse(code, std::move(message));
}

// Later step L against the earlier step (sequence s, digest spelled hex).
Result<void> link(const EvidenceStatement& later, std::int64_t s, std::string_view hex) {
  // Dereferenced without a check: verify_chain refuses any statement without a chain before it
  // calls link.
  const StatementChain& c = *later.chain;
  // Testing for the maximum first keeps s + 1 from overflowing a signed 64-bit value. Otherwise
  // the later step must be exactly one more, e.g. earlier 4 needs 5.
  if (s == std::numeric_limits<std::int64_t>::max() || c.sequence != s + 1)
    return step_failure(Code::ChainGap, c.sequence, " does not follow step ", s);
  // The predecessor digest is compared as hex text, so it must be spelled exactly as the earlier
  // digest's hex.
  if (!c.previous || c.previous->hex != hex)
    return step_failure(Code::ChainPreviousMismatch, c.sequence, " does not name the digest of step ", s);
  return {};
}

// A string, or an object whose `value` is a string (other members ignored).
std::optional<std::string_view> loose_text(const Value* v) {
  // An object is replaced by its `value` member; a bare string passes through unchanged.
  if (v && v->is_object()) v = v->member("value");
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

Value wrapped_value(std::string_view text, Arena& arena) {
  ObjectBuilder b(arena);
  // Builds {"value": text}, the wrapped form that loose_text accepts when the head is read back as
  // an anchor.
  b.add_static("value", Value::string_view(text));
  return b.finish();
}

}  // namespace

// Any missing member, wrong type, non-integer sequence or unparsable hex gives nothing. Errors
// from read_int64 are discarded rather than reported.
std::optional<StreamAnchor> read_anchor(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  StreamAnchor a;
  auto tenant = loose_text(v.member("tenant"));
  auto issuer = loose_text(v.member("issuer"));
  const Value* stream = v.member("stream");
  const Value* sequence = v.member("sequence");
  const Value* digest = v.member("digest");
  if (!tenant || !issuer || !stream || !stream->is_string() || !digest || !digest->is_object()) return std::nullopt;
  auto seq = read_int64(sequence, FieldPath::root("anchor"));
  const Value* hex = digest->member("hex");
  if (!seq || !hex || !hex->is_string() || !digest_from_hex(hex->text())) return std::nullopt;
  a.tenant = *tenant;
  a.issuer = *issuer;
  a.stream = stream->text();
  a.sequence = *seq;
  a.hex = hex->text();
  return a;
}

Result<ChainHead> verify_chain(std::span<const AuthenticatedStatement> statements, const StreamAnchor* anchor) {
  // 1. Missing.
  if (statements.empty()) return refuse(Code::ChainMissing, "there is no statement, or one has no chain link");
  // Every statement needs a chain link, because the later rules and link dereference `chain`
  // unconditionally.
  for (const AuthenticatedStatement& a : statements)
    if (!a.statement.chain) return refuse(Code::ChainMissing, "there is no statement, or one has no chain link");

  // 2. Mixed.
  const EvidenceStatement& first = statements.front().statement;
  // The first statement is the reference: every statement, and any anchor, must match its tenant,
  // issuer and stream.
  auto same_stream = [&](std::string_view tenant, std::string_view issuer, std::string_view stream) {
    return tenant == first.tenant && issuer == first.issuer && stream == first.chain->stream;
  };
  for (const AuthenticatedStatement& a : statements)
    if (!same_stream(a.statement.tenant, a.statement.issuer, a.statement.chain->stream))
      return refuse(Code::ChainMixedStreams, "the statements, or the anchor, are not all of one tenant, issuer and stream");
  if (anchor && !same_stream(anchor->tenant, anchor->issuer, anchor->stream))
    return refuse(Code::ChainMixedStreams, "the statements, or the anchor, are not all of one tenant, issuer and stream");

  // 3. Digests come with the statements. 4. Equivocation: two statements of
  // one sequence with different digests, anywhere in the list. Strictly
  // ascending sequences cannot hold a pair; otherwise sorting (sequence,
  // digest) puts any differing pair of a sequence next to each other.
  auto seq = [&](std::size_t i) { return statements[i].statement.chain->sequence; };
  // Strictly ascending input skips the sort entirely, since it cannot hold two statements with one
  // sequence.
  bool ascending = true;
  for (std::size_t i = 1; i < statements.size() && ascending; ++i) ascending = seq(i - 1) < seq(i);
  // Any input that is not strictly ascending is refused here. Sequences 0,1,1 with equal digests
  // have no differing pair, so they end in ChainReordered. With different digests they end in
  // ChainEquivocation.
  if (!ascending) {
    std::vector<std::size_t> order(statements.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Indices are sorted so that statements stays in caller order. Ties on sequence are broken by
    // digest, so equal sequences with different digests sit next to each other.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (seq(a) != seq(b)) return seq(a) < seq(b);
      return statements[a].digest < statements[b].digest;
    });
    for (std::size_t i = 1; i < order.size(); ++i)
      if (seq(order[i - 1]) == seq(order[i]) && statements[order[i - 1]].digest != statements[order[i]].digest)
        return refuse(Code::ChainEquivocation, "two different statements carry the same sequence number");
    // 5. Order (a statement given twice fails here).
    return refuse(Code::ChainReordered, "the statements are not in ascending order of sequence number");
  }

  // 6. Start.
  if (anchor) {
    // The anchor acts as the step before the first statement. An anchor at 7 with hex H requires
    // the first statement to be step 8 and to name H.
    TRY_VOID(link(first, anchor->sequence, anchor->hex));
  } else if (first.chain->sequence != 0 || first.chain->previous) {
    // Without an anchor, the chain must start at genesis: sequence 0 and no predecessor.
    return refuse(Code::ChainGenesisInvalid, "without an anchor, the first statement must be step 0 and name no predecessor");
  }

  // 7. Links.
  for (std::size_t i = 1; i < statements.size(); ++i)
    TRY_VOID(link(statements[i].statement, seq(i - 1), hex(statements[i - 1].digest)));

  // 8. Head.
  const AuthenticatedStatement& last = statements.back();
  // head.hex stays empty; the head's digest travels separately, in `digest`.
  ChainHead out;
  out.first = first.chain->sequence;
  out.head = StreamAnchor{last.statement.tenant, last.statement.issuer, last.statement.chain->stream,
                          last.statement.chain->sequence, {}};
  out.digest = last.digest;
  return out;
}

Result<Value> verify_chain(const Value& statements, const Value* anchor_value, const TrustRegistry& registry,
                           Arena& arena) {
  // Shape errors are the only error results. Reading, authentication and chain failures come back
  // as successful refusal objects.
  if (!statements.is_array()) return refuse(Code::Usage, "statements is not a list");
  std::optional<StreamAnchor> anchor;
  // A JSON null anchor is treated exactly like an absent one.
  if (anchor_value && !anchor_value->is_null()) {
    anchor = read_anchor(*anchor_value);
    if (!anchor) return refuse(Code::Usage, "an anchor is { tenant, issuer, stream, sequence, digest }");
  }

  // The records are views into the signed values in statements, which must outlive them.
  std::vector<AuthenticatedStatement> read;
  read.reserve(statements.size);
  std::string scratch;
  for (const Value& signed_statement : statements.items()) {
    auto s = read_authenticated(signed_statement, registry, scratch);
    // The first statement that fails reading or authentication ends the call; later statements are
    // not read.
    if (!s) return refusal_object(s.error(), arena);
    read.push_back(std::move(*s));
  }

  auto head = verify_chain(read, anchor ? &*anchor : nullptr);
  if (!head) return refusal_object(head.error(), arena);

  // The head is shaped as read_anchor expects: tenant and issuer wrapped, stream a string,
  // sequence a number, digest an object with `hex`.
  ObjectBuilder h(arena);
  h.add_static("tenant", wrapped_value(head->head.tenant, arena))
      .add_static("issuer", wrapped_value(head->head.issuer, arena))
      .add_static("stream", Value::string_view(head->head.stream))
      .add_static("sequence", make_number(arena, head->head.sequence))
      .add_static("digest", commitment_value(arena, head->digest));
  ObjectBuilder out(arena);
  // fromGenesis is true exactly when no anchor was given; first and last are the sequences of the
  // first and the head statements.
  out.add_static("outcome", Value::string_view("verified"))
      .add_static("fromGenesis", Value::boolean(!anchor))
      .add_static("first", make_number(arena, head->first))
      .add_static("last", make_number(arena, head->head.sequence))
      .add_static("head", h.finish());
  return out.finish();
}

}  // namespace tw

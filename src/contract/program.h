// The predicates in the form the evaluators walk: one instruction per node,
// operands placed either as a field of the fact in a frame slot (0 to 2, one
// per enclosing quantifier) or, in slot 3, as a constant (an input, a policy
// parameter or a literal). evaluate and the explainer share it.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/contract.h"
#include "contract/environment.h"

namespace tw::contract {

inline constexpr std::uint8_t kConstants = kMaxQuantifierDepth;  // the frame slot of constant operands

struct Instruction {
  Op op;
  CmpOp cmp;
  bool text;
  std::uint8_t slot;  // quantifier: the slot it binds
  std::uint8_t lslot, rslot;
  std::uint32_t lindex, rindex;
  std::uint32_t a, b;  // and/or: children [a, a + b); not: a; quantifier: body a, kind b
};

// Truth values as small integers, ordered so that and is min and or is max.
inline constexpr std::uint8_t kFalse = 0, kUnknown = 1, kTrue = 2;

// The truth of "order o satisfies cmp", o in {-1, 0, 1} shifted by one.
inline constexpr std::uint8_t kCmp[6][3] = {
    {kFalse, kTrue, kFalse},  // eq
    {kTrue, kFalse, kTrue},   // ne
    {kTrue, kFalse, kFalse},  // lt
    {kTrue, kTrue, kFalse},   // le
    {kFalse, kFalse, kTrue},  // gt
    {kFalse, kTrue, kTrue},   // ge
};

struct Program {
  std::vector<Instruction> code;  // parallel to Contract::nodes
  std::vector<Scalar> constants;
};

Program compile(const Contract& c, const Environment& env);

// The order of two present values of one type: -1, 0 or 1.
inline int order_of(const Scalar& l, const Scalar& r, bool text) {
  if (text) {
    const std::size_t n = l.size < r.size ? l.size : r.size;
    int m = n ? __builtin_memcmp(l.text, r.text, n) : 0;
    if (m == 0) m = (l.size > r.size) - (l.size < r.size);
    return (m > 0) - (m < 0);
  }
  return (l.integer > r.integer) - (l.integer < r.integer);
}

}  // namespace tw::contract

// Refusal: the one failure value of every core operation (an upper-case code
// and a message), and Result<T>, which carries either a T or a Refusal.
// TRY propagates a failure in one line; nothing in the core throws on purpose.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tw {

struct Refusal {
  std::string code;
  std::string message;
};

template <class T>
using Result = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(std::string code, std::string message) {
  return std::unexpected(Refusal{std::move(code), std::move(message)});
}

}  // namespace tw

#define TW_CAT2(a, b) a##b
#define TW_CAT(a, b) TW_CAT2(a, b)

// TRY(auto x, expr): evaluates expr (an std::expected); on failure returns its
// error from the enclosing function, otherwise binds the value to the declaration.
#define TRY(decl, ...)                                                   \
  auto&& TW_CAT(tw_try_, __LINE__) = (__VA_ARGS__);                      \
  if (!TW_CAT(tw_try_, __LINE__))                                        \
    return std::unexpected(std::move(TW_CAT(tw_try_, __LINE__)).error()); \
  decl = std::move(*TW_CAT(tw_try_, __LINE__))

// TRY_VOID(expr): the same for an std::expected<void, E>.
#define TRY_VOID(...)                                                    \
  do {                                                                   \
    auto&& tw_try_v = (__VA_ARGS__);                                     \
    if (!tw_try_v) return std::unexpected(std::move(tw_try_v).error());  \
  } while (0)

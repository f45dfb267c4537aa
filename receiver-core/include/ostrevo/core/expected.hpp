// The two monadic steps of std::expected that GCC 12's library does not have yet (and_then,
// transform), as free functions, so that a chain of fallible steps passes its first error on
// without an `if (!x) return std::unexpected(x.error());` per step.
#pragma once

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace ostrevo::core {

// `next(value)` when `result` holds a value (`next()` for void); otherwise the error.
template <class T, class E, class Next>
auto and_then(std::expected<T, E> result, Next&& next) {
  if constexpr (std::is_void_v<T>) {
    using Result = std::invoke_result_t<Next>;
    if (!result) return Result(std::unexpect, std::move(result).error());
    return std::invoke(std::forward<Next>(next));
  } else {
    using Result = std::invoke_result_t<Next, T&&>;
    if (!result) return Result(std::unexpect, std::move(result).error());
    return std::invoke(std::forward<Next>(next), *std::move(result));
  }
}

// `f(value)` as the value when `result` holds one (`f()` for void); otherwise the error.
template <class T, class E, class F>
auto transform(std::expected<T, E> result, F&& f) {
  return and_then(std::move(result), [&f](auto&&... value) {
    using Value = std::invoke_result_t<F, decltype(value)...>;
    if constexpr (std::is_void_v<Value>) {
      std::invoke(std::forward<F>(f), std::forward<decltype(value)>(value)...);
      return std::expected<void, E>();
    } else {
      return std::expected<Value, E>(
          std::invoke(std::forward<F>(f), std::forward<decltype(value)>(value)...));
    }
  });
}

}  // namespace ostrevo::core

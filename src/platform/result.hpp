// The result of an operation that can fail: `Result<T, E>` is a `std::expected` that the
// compiler will not let a caller drop silently (g++ 12 does not warn about a discarded
// `std::expected`), and `QEL_TRY` passes a failure up to the caller in one line.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace qel {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  constexpr Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}

  // Without it, comparing two results would recurse through std::expected's
  // comparison with a plain value.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

}  // namespace qel

// Binds `var` to the value of `expr`, or returns its error from the enclosing function.
#define QEL_TRY(var, expr)                                          \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

// Returns the error of `expr` (whose value is void or unused) from the enclosing function.
#define QEL_TRY_VOID(expr)                                          \
  do {                                                              \
    if (auto qel_try_result_ = (expr); !qel_try_result_)            \
      return std::unexpected(std::move(qel_try_result_.error()));   \
  } while (0)

// Result values of the foundation, and the macros every library returns failures by.
//
// Every fallible operation of the foundation returns `Result<T>` (the value or the
// first `Error`) or `Status` (nothing or the error); nothing is thrown.
// `QEL_TRY(expr)` returns the error of a failed `Status`-like expression from the
// enclosing function, which must itself return an expected value whose error the
// failed one converts to (any library's `Result` or `Status`).
// `QEL_TRY_ASSIGN(declaration, expr)` does the same for a `Result`, and on success
// moves its value into `declaration` (such as `auto plan` or an existing variable).
#pragma once

#include <expected>
#include <utility>

#include "qel/base/error.hpp"

namespace qel::base {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace qel::base

#define QEL_TRY(expr)                                             \
  do {                                                            \
    if (auto qel_try_result_ = (expr); !qel_try_result_)          \
      return std::unexpected(std::move(qel_try_result_).error()); \
  } while (false)

#define QEL_TRY_CONCAT_(a, b) a##b
#define QEL_TRY_NAME_(line) QEL_TRY_CONCAT_(qel_try_assign_, line)
#define QEL_TRY_ASSIGN(declaration, expr) \
  QEL_TRY_ASSIGN_IMPL_(QEL_TRY_NAME_(__LINE__), declaration, expr)
#define QEL_TRY_ASSIGN_IMPL_(result, declaration, expr)        \
  auto result = (expr);                                        \
  if (!result) return std::unexpected(std::move(result).error()); \
  declaration = std::move(*result)

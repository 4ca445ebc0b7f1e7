// Result values of the distribution library.
//
// Every fallible operation returns `Result<T>` (the value or the first
// `DistributionError`) or `Status` (nothing or the error); nothing is thrown.
// `QEL_TRY(expr)` returns the error of a failed `Status`-like expression from the
// enclosing function, which must itself return a `Result` or `Status`.
#pragma once

#include <expected>
#include <utility>

#include "qel/distribution/base/error.hpp"

namespace qel::distribution {

template <class T>
using Result = std::expected<T, DistributionError>;
using Status = std::expected<void, DistributionError>;

}  // namespace qel::distribution

#define QEL_TRY(expr)                                             \
  do {                                                            \
    if (auto qel_try_result_ = (expr); !qel_try_result_)          \
      return std::unexpected(std::move(qel_try_result_).error()); \
  } while (false)

#pragma once

#include <expected>
#include <utility>

// Early return for std::expected: STORE_TRY(auto x, f()) binds the value or returns the error
// (converted to the caller's error type). STORE_TRY_VOID(f()) does the same for expected<void>.
#define STORE_TRY_CAT_(a, b) a##b
#define STORE_TRY_CAT(a, b) STORE_TRY_CAT_(a, b)
#define STORE_TRY_IMPL_(tmp, lhs, expr)                  \
  auto tmp = (expr);                                     \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define STORE_TRY(lhs, expr) STORE_TRY_IMPL_(STORE_TRY_CAT(store_try_, __LINE__), lhs, expr)
#define STORE_TRY_VOID(expr)                                        \
  do {                                                              \
    auto store_try_v_ = (expr);                                     \
    if (!store_try_v_) return std::unexpected(std::move(store_try_v_).error()); \
  } while (0)

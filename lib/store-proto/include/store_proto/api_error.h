#pragma once

// The errors of control-plane calls: ApiError of the call loop, TypedCallError of a typed call
// (the loop's error, or an answer of an unexpected kind), and their result types. Apart from
// the client, so that code which only passes them on does not see its messages, frames and
// transport.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace store_proto {

// The error of a control-plane call. Unavailable: the request did not get through. Uncertain:
// it was delivered, or may have been, and no answer came, so it may have been applied.
class ApiError {
 public:
  enum class Kind : std::uint8_t { Unavailable, Uncertain };

  static ApiError unavailable(std::string text) { return ApiError(Kind::Unavailable, std::move(text)); }
  static ApiError uncertain(std::string text) { return ApiError(Kind::Uncertain, std::move(text)); }

  Kind kind() const { return kind_; }
  // The bare text, without the display prefix.
  const std::string& text() const { return text_; }
  std::string display() const;
  // Unavailable("…") / Uncertain("…")
  std::string debug() const;
  void causes(std::vector<std::string>&) const {}

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ApiError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The error of a typed call: the call loop's ApiError unchanged, or a message for an answer of
// an unexpected kind ("CasRoot: <answer>").
class TypedCallError {
 public:
  TypedCallError(ApiError e) : api_(std::move(e)) {}  // NOLINT: implicit so ApiError passes on
  static TypedCallError message(std::string text) { return TypedCallError(std::move(text)); }

  bool is_api() const { return api_.has_value(); }
  const std::optional<ApiError>& api() const { return api_; }
  std::string display() const { return api_ ? api_->display() : message_; }
  std::string debug() const;
  void causes(std::vector<std::string>&) const {}

 private:
  explicit TypedCallError(std::string text) : message_(std::move(text)) {}
  std::optional<ApiError> api_;
  std::string message_;
};

template <class T>
using TypedResult = std::expected<T, TypedCallError>;

}  // namespace store_proto

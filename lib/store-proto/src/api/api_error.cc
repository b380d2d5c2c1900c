/*
 * Turns API errors into text: display() gives a readable sentence, debug() a constructor-like form
 * with the message quoted, and TypedCallError wraps the ApiError form inside its own.
 */
#include "store_proto/api_error.h"

#include <fmt/format.h>

#include "store_core/debug.h"

namespace store_proto {

std::string ApiError::display() const {
  switch (kind_) {
    case Kind::Unavailable: return fmt::format("control plane недоступен: {}", text_);
    case Kind::Uncertain: return fmt::format("исход запроса неизвестен (запрос мог примениться): {}", text_);
  }
  // Reached only when kind_ matches neither case above.
  return text_;
}

std::string ApiError::debug() const {
  return fmt::format("{}({})", kind_ == Kind::Unavailable ? "Unavailable" : "Uncertain",
                     store_core::debug_quote(text_));
}

std::string TypedCallError::debug() const {
  if (api_) return fmt::format("Api({})", api_->debug());
  return fmt::format("Message({})", store_core::debug_quote(message_));
}

}  // namespace store_proto

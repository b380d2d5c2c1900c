/*
 * Renders a ChainError for debugging as a record of its message and its list of causes.
 */
#include "store_proto/util.h"

namespace store_proto {

std::string ChainError::debug() const {
  store_core::DebugOut out;
  out.record("ChainError").field("message", message_).field("causes", causes_);
  return std::move(out).take();
}

}  // namespace store_proto

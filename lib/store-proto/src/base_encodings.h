#pragma once

// The base32 decoder behind endpoint ids (A–Z, 2–7), as strict as the base64url one: no padding,
// no character outside the alphabet, no lone last character, no non-zero unused bits.

#include <optional>
#include <string_view>

#include "store_core/bytes.h"

namespace store_proto {

std::optional<store_core::Bytes> base32_decode(std::string_view text);

}  // namespace store_proto

#pragma once

// Adapters for the entries whose input is a pasted text: the bytes as the text, and a text
// back as its bytes.

#include <string>
#include <string_view>

#include "store_core/bytes.h"

namespace fuzz {

inline std::string_view as_text(store_core::ByteSpan in) {
  return std::string_view(reinterpret_cast<const char*>(in.data()), in.size());
}

inline store_core::Bytes text_bytes(const std::string& text) { return store_core::Bytes(text.begin(), text.end()); }

}  // namespace fuzz

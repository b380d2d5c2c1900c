#pragma once

// Characters of UTF-8 text, for the few places that count or classify them.

#include <string>
#include <string_view>

namespace veltrane::unicode {

// Malformed bytes become U+FFFD each.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view chars);
// Unicode's White_Space property.
bool is_white_space(char32_t c);
// The text without white space at either end.
std::string trim(std::string_view utf8);

}  // namespace veltrane::unicode

/*
 * Converts between UTF-8 and code points, and trims white space by Unicode's rules. trim decodes
 * the text to find its ends, then cuts the original bytes, so malformed input in the middle is
 * kept.
 */
#include "unicode.h"

#include <cstdint>

namespace veltrane::unicode {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<std::uint8_t>(s[i]);
    // n is the number of continuation bytes. The value 4 marks a byte that can't start a
    // character.
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = n < 4;
    // For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    for (std::size_t k = 1; ok && k <= n; ++k) {
      if (i + k >= s.size()) ok = false;
      else {
        auto d = static_cast<std::uint8_t>(s[i + k]);
        if ((d & 0xC0) != 0x80) ok = false;
        else cp = (cp << 6) | (d & 0x3F);
      }
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past U+10FFFF. ok is tested first because kMin
    // has no entry for n equal to 4.
    if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Moves on by one byte only, so a valid character right after a bad byte is still found.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

// Expects valid code points: surrogates and values past U+10FFFF are not checked for.
std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view utf8) {
  auto chars = decode(utf8);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  // Only white space is taken away; the rest stays byte for byte.
  std::size_t head = encode(std::u32string_view(chars).substr(0, begin)).size();
  // White space comes only from valid sequences, so encoding it again gives its original byte
  // length. For all-white text, head covers everything and tail is 0.
  std::size_t tail = encode(std::u32string_view(chars).substr(end)).size();
  return std::string(utf8.substr(head, utf8.size() - head - tail));
}

}  // namespace veltrane::unicode

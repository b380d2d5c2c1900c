/*
 * Trims Unicode white space from both ends of a UTF-8 text and returns a view into the same
 * storage, so the caller's bytes must outlive the result. Malformed bytes count as non-space and
 * stop the trim.
 */
#include "store_proto/util.h"

namespace store_proto {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence s[i, i+n), or U+FFFD.
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return c0 < 0x80 ? c0 : 0xFFFD;
  // The shift leaves the lead byte's payload bits. For E3 80 80 the value goes 0x3, 0xC0, 0x3000,
  // the ideographic space.
  char32_t cp = c0 & (0x7f >> n);
  for (std::size_t j = 1; j < n; ++j) {
    const auto c = static_cast<unsigned char>(s[i + j]);
    if ((c & 0xc0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (c & 0x3f);
  }
  return cp;
}

// A stray continuation byte gets length 1, which code_point then maps to U+FFFD.
std::size_t seq_len(unsigned char c) {
  return c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = seq_len(static_cast<unsigned char>(s[b]));
    if (b + n > s.size() || !is_unicode_space(code_point(s, b, n))) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Steps back over at most three continuation bytes to reach the lead byte.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && e - start < 4) --start;
    std::size_t n = e - start;
    // The lead byte must announce exactly the bytes walked over; otherwise the tail is malformed
    // and stays.
    if (seq_len(static_cast<unsigned char>(s[start])) != n || !is_unicode_space(code_point(s, start, n))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace store_proto

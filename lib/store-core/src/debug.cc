/*
 * Renders values as text for debug output: strings become quoted, escaped literals and 128-bit
 * integers become decimal digits. debug_quote walks its input with next_char, gives a few
 * characters short escapes, checks the rest against two range tables, and then writes either a hex
 * escape or the character itself through append_utf8. The input need not be valid UTF-8, since
 * broken bytes turn into replacement characters instead of stopping the walk.
 */
#include "store_core/debug.h"

#include <fmt/format.h>

namespace store_core {

namespace {

// Both ends are inclusive, so a single character is written with lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// Combining marks (grapheme extenders) of the common scripts: always escaped so that a mark
// never glues itself onto the quote or the preceding escape.
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x0816, 0x082D}, {0x0859, 0x085B},
    {0x08D3, 0x08E1}, {0x08E3, 0x0903}, {0x093A, 0x093C}, {0x093E, 0x094F}, {0x0951, 0x0957},
    {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC}, {0x09BE, 0x09CD}, {0x09D7, 0x09D7},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200C, 0x200C}, {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Characters that do not print: controls, separators other than the blank, format characters,
// private use, and non-characters.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383},
    {0x038B, 0x038B}, {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200B},
    {0x200D, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x1FFFE, 0x1FFFF}, {0xE0000, 0xE001F}, {0xE0080, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  // A linear scan, so the lookup does not depend on the order of the table.
  for (const auto& r : table)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// Decodes one UTF-8 character at s[i]; invalid bytes come out as U+FFFD one byte at a time.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; 0 marks a byte that cannot start a character, such as a stray
  // 0x80.
  std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // 0x7f >> n keeps the payload bits of the lead: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
  char32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (std::size_t j = 1; j < n; ++j) {
    const auto cc = static_cast<unsigned char>(s[i + j]);
    if ((cc & 0xc0) != 0x80) {
      // Only the lead is skipped, so the byte that broke the sequence is decoded again as a start
      // of its own.
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (cc & 0x3f);
  }
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_char(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (in(kUnprintable, c) || in(kCombining, c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string DebugOut::int128_text(uint128 v) {
  // Zero needs its own case because the loop below would leave the string empty.
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    // The remainder yields the lowest digit first, hence the insertion at the front.
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::string DebugOut::int128_text(int128 v) {
  if (v >= 0) return int128_text(static_cast<uint128>(v));
  // Negating in unsigned arithmetic gives the right magnitude even for -2^127, whose positive
  // counterpart does not fit int128.
  return "-" + int128_text(static_cast<uint128>(0) - static_cast<uint128>(v));
}

}  // namespace store_core

/*
 * Checks the file name rules from both sides, with names that must pass and names that must fail,
 * and the UTF-16 count in which the 255-unit length limit is expressed.
 */
#include <gtest/gtest.h>

#include <string>

#include "veltrane/sync/names.h"

namespace veltrane::sync::names {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Names, UsableOnDisk) {
  // Near misses of the device names must pass: CONSOLE and con-1 only begin with one.
  const std::string ok[] = {
      "a", "файл.txt", ".hidden", "a.b.c", "a b", "COM0", "LPT10", "CONSOLE", "con-1", "NULL.txt",
      repeat("a", 255),
      repeat("\xF0\x9F\x98\x80", 127) + "a",  // 254 units in surrogate pairs, and one more
      repeat("\xD0\xB9", 255),                // two bytes each, one unit each
  };
  for (auto& n : ok) EXPECT_TRUE(usable(n)) << n;
}

TEST(Names, RefusedNames) {
  // The explicit length 3 keeps the NUL inside the name; the bare literal would end at "a", which
  // is usable. The last entry is 128 * 2 = 256 units, one over the limit.
  const std::string refused[] = {
      "", ".", "..", "a/b", "/", "a\\b", "..\\evil", std::string("a\0b", 3), "\t", "a\x01", "a\x7F",
      "\xC2\x85", "a:b", "*", "a?", "\"q\"", "<", ">", "a|b", "x.", "x ", "...", "CON", "con", "CON.txt",
      "Nul.tar.gz", "aux", "PRN.", "COM1", "com9.log", "LPT1", "lpt9.x", "CON .txt", "\xFF", "a\xC3",
      repeat("a", 256), repeat("\xF0\x9F\x98\x80", 128),
  };
  for (auto& n : refused) EXPECT_FALSE(usable(n)) << n;
}

TEST(Names, Utf16Units) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("ab"), 2u);
  // A two-byte and a three-byte sequence count one unit each, so five bytes give 2.
  EXPECT_EQ(utf16_units("\xD0\xB9\xE2\x82\xAC"), 2u);
  EXPECT_EQ(utf16_units("\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace veltrane::sync::names

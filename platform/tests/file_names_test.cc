#include <gtest/gtest.h>

#include <string>

#include "veltrane/platform/file_names.h"

namespace veltrane::platform::names {
namespace {

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Names, UsableOnDisk) {
  const std::string ok[] = {
      "a", "файл.txt", ".hidden", "a.b.c", "a b", "COM0", "LPT10", "CONSOLE", "con-1", "NULL.txt",
      repeated("a", 255),
      repeated("\xF0\x9F\x98\x80", 127) + "a",  // 254 units in surrogate pairs, and one more
      repeated("\xD0\xB9", 255),                // two bytes each, one unit each
  };
  for (auto& n : ok) {
    EXPECT_TRUE(usable(n)) << n;
    if (n.size() <= kMaxBytes) {
      EXPECT_EQ(placeable(n), n);
    }
  }
}

TEST(Names, RefusedNames) {
  const std::string refused[] = {
      "", ".", "..", "a/b", "/", "a\\b", "..\\evil", std::string("a\0b", 3), "\t", "a\x01", "a\x7F",
      "\xC2\x85", "a:b", "*", "a?", "\"q\"", "<", ">", "a|b", "x.", "x ", "...", "CON", "con", "CON.txt",
      "Nul.tar.gz", "aux", "PRN.", "COM1", "com9.log", "LPT1", "lpt9.x", "CON .txt", "\xFF", "a\xC3",
      repeated("a", 256), repeated("\xF0\x9F\x98\x80", 128),
  };
  for (auto& n : refused) {
    EXPECT_FALSE(usable(n)) << n;
    EXPECT_TRUE(usable(placeable(n))) << n;
  }
}

// A name another user chose becomes one this computer can hold: usable names stay as they are,
// every other one becomes usable.
TEST(Names, PlaceableNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a:b.txt", "a_b.txt"},
      {"x.", "x"},
      {"x. . ", "x"},
      {"<img src=x>.txt", "_img src=x_.txt"},
      {"CON.txt", "CON_.txt"},
      {"con", "con_"},
      {"Nul.tar.gz", "Nul_.tar.gz"},
      {"CON .txt", "CON_ .txt"},
      {"lpt9.", "lpt9_"},
      {"a\\b|c?*\"", "a_b_c___"},
      {std::string("a\tb\x7F", 4), "a_b_"},
      {"a\xC2\x85" "b", "a_b"},
      {"a\xFF" "b", "a_b"},
      {"a\xC3", "a_"},
      {".", "_"},
      {"..", "_"},
      {"...", "_"},
      {"", "_"},
      {" ", "_"},
      {repeated("a", 300) + ".txt", repeated("a", 251) + ".txt"},
      {repeated("\xD0\xB9", 200), repeated("\xD0\xB9", 127)},  // 255 bytes at most, whole characters
      {repeated("a", 254) + ". x", repeated("a", 252) + ". x"},
      {repeated("a", 254) + " " + repeated("b", 10), repeated("a", 254)},
      // A device name at the limit: its "_" must not push it past, nor a cut bring it back.
      {"CON." + repeated("a", 251), "CON_." + repeated("a", 250)},
      {"aux." + repeated("\xC3\xA9", 126), "aux_." + repeated("\xC3\xA9", 125)},
      {"Nul " + repeated("b", 251), "Nul " + repeated("b", 251)},
      {"com1" + repeated(" ", 300), "com1_"},
      {"LPT1 ." + repeated("x", 300), "LPT1_ ." + repeated("x", 248)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(placeable(in), out) << in;
    EXPECT_TRUE(usable(placeable(in))) << in;
    EXPECT_LE(placeable(in).size(), kMaxBytes) << in;
  }
}

// A second, third... file of one name: the number always stays, and what is cut to make room
// is whole characters of the stem, then of the extension.
TEST(Names, NumberedNames) {
  struct Case {
    std::string name;
    std::uint64_t n;
    std::string want;
  };
  const Case cases[] = {
      {"report.pdf", 2, "report 2.pdf"},
      {"archive.tar.gz", 3, "archive.tar 3.gz"},
      {".profile", 2, ".profile 2"},
      {"notes", 12, "notes 12"},
      {"x.", 2, "x 2."},
      {repeated("a", 251) + ".txt", 2, repeated("a", 249) + " 2.txt"},
      {repeated("a", 255), 10, repeated("a", 252) + " 10"},
      {repeated("\xD0\xB9", 127), 2, repeated("\xD0\xB9", 126) + " 2"},
      {repeated("\xF0\x9F\x98\x80", 63), 123, repeated("\xF0\x9F\x98\x80", 62) + " 123"},
      {"a." + repeated("e", 253), 2, " 2." + repeated("e", 252)},
      {"a." + repeated("e", 245) + " eeeeee", 1234567, " 1234567." + repeated("e", 245)},
  };
  for (const auto& c : cases) {
    const auto got = numbered(c.name, c.n);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxBytes) << c.name;
    if (usable(c.name)) {
      EXPECT_TRUE(usable(got)) << c.name;
    }
  }
}

TEST(Names, Utf16Units) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("ab"), 2u);
  EXPECT_EQ(utf16_units("\xD0\xB9\xE2\x82\xAC"), 2u);
  EXPECT_EQ(utf16_units("\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace veltrane::platform::names

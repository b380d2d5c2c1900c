/*
 * Compares the debug text of values, character for character, with literals. Small structs
 * describe themselves to DebugOut in their debug methods, and debug_text turns them, standard
 * containers and library types into strings. debug_quote is tested on its own, with characters
 * that need an escape and others that must pass through unchanged.
 */
#include <gtest/gtest.h>

#include <map>

#include "store_core/debug.h"
#include "store_core/hash.h"

namespace store_core {
namespace {

struct Unsupported {
  std::uint64_t proto;
  std::uint64_t build_version;
  void debug(DebugOut& o) const { o.record("Unsupported").field("proto", proto).field("build_version", build_version); }
};

struct Snapshot {
  Bytes items;
  void debug(DebugOut& o) const { o.tuple("Snapshot", items); }
};

struct CasOk {
  void debug(DebugOut& o) const { o.unit("CasOk"); }
};

struct Empty {
  // A record without fields prints its bare name with no braces, just as a unit does.
  void debug(DebugOut& o) const { o.record("Empty"); }
};

TEST(DebugText, ShapesOfTheTable) {
  EXPECT_EQ(debug_text(CasOk{}), "CasOk");
  EXPECT_EQ(debug_text(Snapshot{{1, 2}}), "Snapshot([1, 2])");
  EXPECT_EQ(debug_text(Unsupported{5, 42}), "Unsupported { proto: 5, build_version: 42 }");
  EXPECT_EQ(debug_text(Empty{}), "Empty");
  EXPECT_EQ(debug_text(std::optional<std::uint32_t>{}), "None");
  EXPECT_EQ(debug_text(std::optional<std::uint32_t>{7}), "Some(7)");
  EXPECT_EQ(debug_text(Bytes{}), "[]");
  EXPECT_EQ(debug_text(std::array<std::uint8_t, 3>{0, 255, 16}), "[0, 255, 16]");
  EXPECT_EQ(debug_text(FixedBytes<2>(std::array<std::uint8_t, 2>{1, 2})), "[1, 2]");
  EXPECT_EQ(debug_text(std::map<std::string, std::uint64_t>{}), "{}");
  EXPECT_EQ(debug_text(std::map<std::string, std::uint64_t>{{"k", 8}, {"m", 6}}), "{\"k\": 8, \"m\": 6}");
  EXPECT_EQ(debug_text(std::pair<std::uint8_t, bool>{3, true}), "(3, true)");
  EXPECT_EQ(debug_text(std::vector<std::optional<std::string>>{std::nullopt, "a"}), "[None, Some(\"a\")]");
  EXPECT_EQ(debug_text(Hash{}), "Hash(" + std::string(64, '0') + ")");
  EXPECT_EQ(debug_text(std::int64_t{-5}), "-5");
  // 2^100 does not fit in 64 bits, so this fails if the value is narrowed on its way to text.
  EXPECT_EQ(debug_text(static_cast<int128>(-1) << 100), "-1267650600228229401496703205376");
}

TEST(DebugText, TextEscapes) {
  struct Case {
    // A std::string, so that a row can hold a NUL: the explicit length 3 keeps the bytes from the
    // NUL on, where a plain C string would end.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"кириллица", "\"кириллица\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},           // combining acute accent
      {"\xe2\x80\x8b", "\"\\u{200b}\""},          // zero-width space
      {"\xc2\xa0", "\"\\u{a0}\""},                // no-break space
      {"'single'", "\"'single'\""},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace store_core

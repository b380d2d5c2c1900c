/*
 * Checks the binary wire format by writing values with Writer, comparing the bytes with fixed
 * answers, and reading them back with Reader, which yields a value or an EncodingError whose kind
 * is compared. Primitives come first, then lists and options that call an element type's own
 * encode and decode, then public keys, and last the versioned record around such a type. A Reader
 * moves forward through its input, so fields are read in the order they were written, and refusal
 * checks start a new Reader for each attempt.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store_core/error.h"
#include "store_core/format.h"
#include "store_core/record.h"

namespace store_core {
namespace {

using K = EncodingError::Kind;

// Dereferences the parse result unchecked, so pass it only literals known to be valid hex.
Bytes hex(std::string_view h) { return *from_hex(h); }

struct VarintCase {
  std::uint64_t value;
  const char* bytes;
};

TEST(Varint, UnsignedKnownAnswers) {
  // Seven bits per byte, lowest group first, with the high bit set while more bytes follow. 300 is
  // 2 * 128 + 44, so it becomes 0x2c | 0x80 = ac, then 02. The 64-bit maximum needs ten bytes:
  // nine carry 63 bits and the tenth carries the last one.
  const VarintCase cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16384, "808001"},
      {0xffffffffu, "ffffffff0f"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(to_hex(w.data()), c.bytes) << c.value;
    Reader r(w.data());
    auto back = r.u64();
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(r.at_end());
  }
}

struct SignedCase {
  std::int64_t value;
  const char* bytes;
};

TEST(Varint, ZigzagKnownAnswers) {
  // Zigzag sends n >= 0 to 2n and n < 0 to -2n - 1, so small negatives stay short: -64 becomes 127
  // and fits one byte, while 64 becomes 128 and needs two. The minimum lands on the unsigned
  // maximum.
  const SignedCase cases[] = {
      {0, "00"}, {-1, "01"}, {1, "02"}, {-64, "7f"}, {64, "8001"},
      {std::numeric_limits<std::int64_t>::min(), "ffffffffffffffffff01"},
      {std::numeric_limits<std::int64_t>::max(), "feffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.svarint(c.value);
    EXPECT_EQ(to_hex(w.data()), c.bytes) << c.value;
    Reader r(w.data());
    auto back = r.i64();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

TEST(Varint, Int128RoundTripsAtTheExtremes) {
  // Four times the int64 minimum is -2^65, which no 64-bit path could carry. The last two values
  // are the int128 maximum and minimum.
  const int128 values[] = {0, -1, 1, static_cast<int128>(std::numeric_limits<std::int64_t>::min()) * 4,
                           ~(static_cast<int128>(1) << 127), static_cast<int128>(1) << 127};
  for (int128 v : values) {
    Writer w;
    w.svarint128(v);
    // Eighteen bytes carry 126 bits, so 128 bits need at most nineteen.
    EXPECT_LE(w.length(), 19u);
    Reader r(w.data());
    auto back = r.i128();
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == v);
  }
}

struct ReadCase {
  const char* name;
  const char* bytes;
  int width;  // 16, 32, 64, 128
  // Empty when the read must succeed.
  std::optional<K> error;
};

TEST(Varint, WidthLimits) {
  // The last byte a width allows may hold only the bits left over: u16 has 16 - 14 = 2, so 03
  // passes and 04 fails; u32 has 32 - 28 = 4, so 0f passes and 10 fails. A continuation bit there
  // is malformed too, while input that stops early is InputTooShort. Since 8000 reads as zero,
  // different bytes can decode to the same value.
  const ReadCase cases[] = {
      {"u64 tenth byte 02", "ffffffffffffffffff02", 64, K::MalformedVarint},
      {"u64 max", "ffffffffffffffffff01", 64, std::nullopt},
      {"u64 eleven bytes", "ffffffffffffffffff8101", 64, K::MalformedVarint},
      {"u32 fifth byte 10", "ffffffff10", 32, K::MalformedVarint},
      {"u32 fifth byte 0f", "ffffffff0f", 32, std::nullopt},
      {"u32 fifth byte continues", "ffffffff8f01", 32, K::MalformedVarint},
      {"u16 third byte 04", "ffff04", 16, K::MalformedVarint},
      {"u16 max", "ffff03", 16, std::nullopt},
      {"i128 nineteenth byte 04", "ffffffffffffffffffffffffffffffffffff04", 128, K::MalformedVarint},
      {"i128 nineteenth byte 03", "ffffffffffffffffffffffffffffffffffff03", 128, std::nullopt},
      {"overlong zero accepted", "8000", 64, std::nullopt},
      {"empty", "", 64, K::InputTooShort},
      {"ends inside", "8080", 32, K::InputTooShort},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    Reader r(b);
    std::optional<K> got;
    switch (c.width) {
      case 16: if (auto v = r.u16(); !v) got = v.error().kind(); break;
      case 32: if (auto v = r.u32(); !v) got = v.error().kind(); break;
      case 64: if (auto v = r.u64(); !v) got = v.error().kind(); break;
      // Any width other than 16, 32 or 64 is read as i128, so a mistyped width in the table would
      // not be noticed here.
      default: if (auto v = r.i128(); !v) got = v.error().kind(); break;
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
  // The table looks only at errors, so the value at the limit is checked separately.
  Bytes max = hex("ffffffffffffffffff01");
  EXPECT_EQ(*Reader(max).u64(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Primitives, RefusalsOfTagsBoolsAndIndices) {
  Bytes two = {2};
  EXPECT_EQ(Reader(two).option_tag().error().kind(), K::InvalidOptionTag);
  EXPECT_EQ(Reader(two).boolean().error().kind(), K::InvalidBool);
  // The argument is an exclusive bound: 2 is refused when there are 2 entries and accepted when
  // there are 3.
  EXPECT_EQ(Reader(two).index(2).error().kind(), K::Rejected);
  EXPECT_EQ(*Reader(two).index(3), 2u);
  Bytes none;
  EXPECT_EQ(Reader(none).option_tag().error().kind(), K::InputTooShort);
  EXPECT_EQ(Reader(none).boolean().error().kind(), K::InputTooShort);
}

TEST(Primitives, BytesTextAndFixedArrays) {
  Writer w;
  w.bytes(Bytes{1, 2, 3});
  w.text("привет");
  w.fixed(std::array<std::uint8_t, 3>{7, 8, 9});
  Reader r(w.data());
  EXPECT_EQ(*r.bytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(*r.text(), "привет");
  // The length comes from the template argument, so writer and reader must agree on it.
  EXPECT_EQ((*r.fixed<3>()), (std::array<std::uint8_t, 3>{7, 8, 9}));
  EXPECT_TRUE(r.at_end());

  struct Bad {
    const char* name;
    const char* bytes;
    K kind;
  };
  // The first byte is the length. Apart from the first row it matches the bytes that follow, so
  // text() gets past the length check and the refusal comes from the UTF-8 check.
  const Bad bad[] = {
      {"length past end", "05010203", K::InputTooShort},
      {"lone continuation byte", "0180", K::InvalidUtf8},
      {"overlong slash", "02c0af", K::InvalidUtf8},
      {"surrogate", "03eda080", K::InvalidUtf8},
      {"above U+10FFFF", "04f4908080", K::InvalidUtf8},
      {"truncated sequence", "02e282", K::InvalidUtf8},
  };
  for (const auto& b : bad) {
    Bytes in = hex(b.bytes);
    EXPECT_EQ(Reader(in).text().error().kind(), b.kind) << b.name;
  }
  Bytes short_fixed = {1, 2};
  EXPECT_EQ(Reader(short_fixed).fixed<3>().error().kind(), K::InputTooShort);
}

// The smallest type that list and option can carry: they need only this encode and decode pair.
// Its values take at least one byte each.
struct Item {
  std::uint64_t v;
  void encode(Writer& w) const { w.varint(v); }
  static Decoded<Item> decode(Reader& r) {
    STORE_TRY(auto v, r.u64());
    return Item{v};
  }
  friend bool operator==(const Item&, const Item&) = default;
};

TEST(Lists, RoundTripAndLyingCounts) {
  std::vector<Item> items = {{1}, {300}, {0}};
  Writer w;
  w.list(items);
  w.option(std::optional<Item>{Item{5}});
  w.option(std::optional<Item>{});
  Reader r(w.data());
  EXPECT_EQ(*r.list<Item>(), items);
  EXPECT_EQ(*r.option<Item>(), std::optional<Item>(Item{5}));
  EXPECT_EQ(*r.option<Item>(), std::optional<Item>());

  // A count of 2^40 in a 20-byte input: refused without reserving for the count.
  Writer lie;
  // The count takes six bytes, and the loop adds fourteen bytes of 1, each a valid Item, so the
  // count is the only thing wrong.
  lie.varint(std::uint64_t{1} << 40);
  while (lie.length() < 20) lie.u8(1);
  Reader lr(lie.data());
  EXPECT_EQ(lr.list<Item>().error().kind(), K::InputTooShort);
}

TEST(Lists, ReservationIsBoundedByInputAndOneMebibyte) {
  Bytes input(4096, 0);
  Reader r(input);
  // With 4096 bytes left, a larger count cannot be honest even at one byte per element, so nothing
  // is reserved. An acceptable count is then capped by memory, as in the last call.
  EXPECT_EQ(r.reserve_for(std::uint64_t{1} << 40, 8), 0u);
  EXPECT_EQ(r.reserve_for(4097, 1), 0u);
  EXPECT_EQ(r.reserve_for(4096, 1), 4096u);
  EXPECT_EQ(r.reserve_for(4096, 1024), 1024u);  // 1 MiB / 1 KiB elements
}

TEST(PublicKeys, WireFormsAndPointCheck) {
  // The Ed25519 base point, and a y whose ratio is not a square (y = 2).
  const auto base = *from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  std::array<std::uint8_t, 32> base_key;
  std::copy(base.begin(), base.end(), base_key.begin());
  // The encoding is little-endian, so setting byte 0 alone gives y that small value.
  std::array<std::uint8_t, 32> not_point{};
  not_point[0] = 2;
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;  // small order, still a point
  EXPECT_TRUE(is_ed25519_point(base_key));
  EXPECT_TRUE(is_ed25519_point(identity));
  EXPECT_FALSE(is_ed25519_point(not_point));

  Writer w;
  w.public_key(base_key);
  // This form has a length byte, 0x20, before the key; peer_key below reads the 32 bytes bare.
  EXPECT_EQ(w.data().size(), 33u);
  EXPECT_EQ(w.data()[0], 0x20);
  Reader r(w.data());
  EXPECT_EQ(*r.public_key(), base_key);

  // The writer does not check the point. The refusal comes on reading.
  Writer bad_point;
  bad_point.public_key(not_point);
  EXPECT_EQ(Reader(bad_point.data()).public_key().error().kind(), K::Rejected);
  EXPECT_EQ(Reader(not_point).peer_key().error().kind(), K::Rejected);
  EXPECT_EQ(*Reader(identity).peer_key(), identity);

  Writer wrong_len;
  // The prefix honestly says 31 and the bytes are all there, so this is Rejected for the wrong key
  // length and not InputTooShort.
  wrong_len.bytes(Bytes(31, 1));
  EXPECT_EQ(Reader(wrong_len.data()).public_key().error().kind(), K::Rejected);
}

// A stand-in record for the versioned envelope.
struct Rec {
  std::vector<Item> items;
  void encode(Writer& w) const { w.list(items); }
  static Decoded<Rec> decode(Reader& r) {
    STORE_TRY(auto items, r.list<Item>());
    return Rec{std::move(items)};
  }
  friend bool operator==(const Rec&, const Rec&) = default;
};

TEST(StoreRecord, VersionByteAndErrors) {
  const Rec rec{{{1}, {2}}};
  // The blob is 05 02 01 02: version, item count, then the two items.
  Bytes v5 = encode_store_record(5, rec);
  EXPECT_EQ(v5[0], 5);
  EXPECT_EQ(*decode_store_record<Rec>(v5), rec);

  // Bytes after the record are ignored, so decoding successfully does not prove that the blob
  // ended there.
  Bytes trailing = v5;
  trailing.push_back(0xee);
  EXPECT_EQ(*decode_store_record<Rec>(trailing), rec);

  struct Case {
    Bytes blob;
    CoreError error;
  };
  // A lone version byte passes the version check and fails in the body. Versions on both sides of
  // 5 are refused, and the last row has a well-formed body, so the version byte alone decides.
  const Case cases[] = {
      {{}, CoreError::empty_blob()},
      {{5}, CoreError(EncodingError::Kind::InputTooShort)},
      {{4, 0}, CoreError::unsupported_version(4)},
      {{6, 0}, CoreError::unsupported_version(6)},
      {encode_store_record(6, rec), CoreError::unsupported_version(6)},
  };
  for (const auto& c : cases) {
    auto got = decode_store_record<Rec>(c.blob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error) << c.error.debug();
  }
}

}  // namespace
}  // namespace store_core

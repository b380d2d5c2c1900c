/*
 * Pins the stored byte forms of catalogue entries, anchors, floors, aged keys and usage figures.
 * The tests encode small values, compare them with literal bytes or sizes, and decode them back;
 * others damage good bytes and expect a refusal. Positions such as 33 and 132 follow from the
 * field order and an empty name, so a change of layout shifts them.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store_ffi/catalog.h"

namespace store_ffi {
namespace {

using store_core::EncodingError;
using store_core::int128;

// A different fill byte per field makes swapped fields show up. The name stays empty, which gives
// the shortest form.
ItemRecord sample() {
  ItemRecord r;
  r.id.bytes.fill(1);
  r.parent.bytes.fill(2);
  r.blob.bytes.fill(3);
  r.content_version.bytes.fill(4);
  r.metadata_version.bytes.fill(5);
  return r;
}

Bytes encoded(const ItemRecord& r) {
  store_core::Writer w;
  catalog::encode_item(r, w);
  return std::move(w).take();
}

// The bytes of field 6 onward start after id, parent, name and flag.
Bytes tail_after_name(const ItemRecord& r) {
  const Bytes all = encoded(r);
  // Skips id, parent, one length byte, the name, the flag and the blob hash: 66 bytes for an empty
  // name. The single length byte holds for names under 128 bytes. The 64 bytes dropped at the end
  // are the two version hashes.
  const std::size_t at = 16 + 16 + 1 + r.name.size() + 1 + 32;
  return Bytes(all.begin() + at, all.end() - 64);
}

TEST(CatalogCodec, ShortestEntryAndFieldForms) {
  CatalogItem shortest{sample(), std::nullopt};
  const Bytes entry = catalog::encode_entry(shortest);
  // 16 + 16 for the ids, 1 + 1 for name length and flag, 32 for the blob, 1 + 1 for size and time,
  // 64 for the versions, 1 for the listing tag.
  ASSERT_EQ(entry.size(), 133u);
  EXPECT_EQ(catalog::decode_entry(entry), shortest);

  struct Case {
    std::uint64_t size;
    int128 mtime;
    Bytes tail;  // size, then mtime
  };
  // Sizes go seven bits to a byte, low bits first: 300 = 2 * 128 + 44 becomes 0xAC 0x02. Times are
  // zigzag coded first, so -1 becomes 1 and 1 becomes 2.
  const Case cases[] = {
      {0, 0, {0x00, 0x00}},
      {300, 0, {0xAC, 0x02, 0x00}},
      {0, -1, {0x00, 0x01}},
      {0, 1, {0x00, 0x02}},
  };
  for (const auto& c : cases) {
    ItemRecord r = sample();
    r.size = c.size;
    r.mtime_ns = c.mtime;
    EXPECT_EQ(tail_after_name(r), c.tail) << c.size;
    EXPECT_EQ(catalog::decode_item(encoded(r)), r);
  }

  for (int128 extreme : {std::numeric_limits<int128>::min(), std::numeric_limits<int128>::max()}) {
    ItemRecord r = sample();
    r.mtime_ns = extreme;
    // One byte for size 0, and 19 for the time, since 18 bytes of seven bits hold just 126 of the
    // 128.
    EXPECT_EQ(tail_after_name(r).size(), 1u + 19u);
    EXPECT_EQ(catalog::decode_item(encoded(r)), r);
  }

  ItemRecord e = sample();
  e.name = "\xC3\xA9";
  const Bytes with_name = encoded(e);
  // The length counts UTF-8 bytes, not characters: one letter, length 2.
  EXPECT_EQ(Bytes(with_name.begin() + 32, with_name.begin() + 35), (Bytes{0x02, 0xC3, 0xA9}));
}

TEST(CatalogCodec, DamagedEntriesAreRefused) {
  CatalogItem item{sample(), sample().blob};
  const Bytes good = catalog::encode_entry(item);
  ASSERT_EQ(good.size(), 165u);

  Bytes flag = good;
  flag[33] = 0x02;  // the folder flag after an empty name
  EXPECT_FALSE(catalog::decode_entry(flag));
  Bytes tag = good;
  tag[132] = 0x02;  // the listing tag
  EXPECT_EQ(catalog::decode_entry(tag).error(), EncodingError::Kind::InvalidOptionTag);
  Bytes bad_utf8 = encoded(sample());
  // The length is raised to match the inserted byte, so the name's encoding is what fails, not the
  // layout.
  bad_utf8[32] = 1;
  bad_utf8.insert(bad_utf8.begin() + 33, 0xFF);
  EXPECT_EQ(catalog::decode_item(bad_utf8).error(), EncodingError::Kind::InvalidUtf8);

  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(catalog::decode_entry(ByteSpan(good).first(cut))) << cut;
  }
  Bytes longer = good;
  longer.push_back(0x77);
  // Bytes after a complete entry are ignored, unlike after an anchor, where one extra byte is
  // refused.
  EXPECT_EQ(catalog::decode_entry(longer), item);
}

TEST(CatalogCodec, ChildKeysAnchorsAndAgedKeys) {
  Bytes a(16, 0);
  a.push_back(0x61);
  EXPECT_EQ(catalog::child_key(ItemId::root(), "a"), a);
  EXPECT_EQ(catalog::child_key(ItemId::root(), ""), Bytes(16, 0));

  Hash dir;
  dir.bytes.fill(9);
  const Anchor anchor{0x0102, dir};
  const Bytes stored = catalog::encode_anchor(anchor);
  // Eight bytes of version, low byte first, then the 32-byte hash.
  ASSERT_EQ(stored.size(), 40u);
  EXPECT_EQ(stored[0], 0x02);
  EXPECT_EQ(stored[1], 0x01);
  EXPECT_EQ(catalog::decode_anchor(stored), anchor);
  EXPECT_EQ(catalog::decode_anchor(catalog::encode_anchor(Anchor{7, std::nullopt})), (Anchor{7, std::nullopt}));
  EXPECT_FALSE(catalog::decode_anchor(ByteSpan(stored).first(39)));
  Bytes longer = stored;
  longer.push_back(0);
  EXPECT_FALSE(catalog::decode_anchor(longer));

  EXPECT_EQ(catalog::decode_floor(Bytes{1, 2, 0, 0, 0, 0, 0, 0}), 0x0201u);
  // A value shorter than eight bytes reads as floor 0, not as an error.
  EXPECT_EQ(catalog::decode_floor(Bytes{1, 2, 0, 0}), 0u);

  const Bytes aged = catalog::aged_key(0x0102, dir);
  EXPECT_EQ(Bytes(aged.begin(), aged.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));
  // The number is stored high byte first so that byte order equals numeric order: 255 sorts before
  // 256 even though its hash is the larger one.
  EXPECT_LT(catalog::aged_key(255, dir), catalog::aged_key(256, Hash{}));
}

TEST(CatalogCodec, UsageForms) {
  UsageSnapshot u;
  u.used = 300;
  u.quota = 1;
  u.nodes_answered = 3;
  u.nodes_asked = 3;
  store_core::Writer w;
  catalog::encode_usage(u, w);
  EXPECT_EQ(w.data(), (Bytes{0x00, 0xAC, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x03, 0x03}));
  EXPECT_EQ(catalog::decode_usage(w.data()), u);

  store_core::Writer q;
  catalog::encode_option_u64(std::numeric_limits<std::uint64_t>::max(), q);
  // The tag, then ten bytes: nine carry 63 bits and the last carries the remaining one.
  EXPECT_EQ(q.data(), (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  store_core::Writer shortest;
  catalog::encode_usage(UsageSnapshot{}, shortest);
  // Two fewer than the 13 above: used = 0 takes one byte instead of two, and an absent quota is a
  // tag without a value.
  EXPECT_EQ(shortest.length(), 11u);

  Bytes stale = w.data();
  stale[4] = 0x02;  // the stale flag
  EXPECT_FALSE(catalog::decode_usage(stale));
  EXPECT_FALSE(catalog::decode_usage(ByteSpan(w.data()).first(12)));
  Bytes extra = w.data();
  extra.push_back(0x55);
  EXPECT_EQ(catalog::decode_usage(extra), u);
}

}  // namespace
}  // namespace store_ffi

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_core/debug.h"
#include "store_core/dir.h"

namespace store_core {
namespace {

Bytes hex(std::string_view h) { return *from_hex(h); }

DirEntry entry(std::string_view name_hex, std::uint8_t tag = 0) {
  DirEntry e;
  e.name = hex(name_hex);
  e.value[0] = tag;  // tells equal names apart
  return e;
}

std::vector<std::string> names_of(const Dir& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries) out.push_back(to_hex(e.name) + "/" + std::to_string(e.value[0]));
  return out;
}

TEST(Dir, SortsBySealedNameBytes) {
  struct Case {
    std::vector<DirEntry> given;
    std::vector<std::string> sorted;
  };
  const Case cases[] = {
      {{entry("62"), entry("6162")}, {"6162/0", "62/0"}},
      {{entry("6100"), entry("61")}, {"61/0", "6100/0"}},
      // Unsigned bytes: 0x80 and above come after 0x7f.
      {{entry("ff"), entry("80"), entry("7f")}, {"7f/0", "80/0", "ff/0"}},
      // Equal names keep their given order; the empty name comes first.
      {{entry("61", 1), entry(""), entry("61", 2), entry("61", 3)}, {"/0", "61/1", "61/2", "61/3"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(Dir::create(9, c.given)), c.sorted);
}

TEST(Dir, LongListsSortStablyToo) {
  // More than the short-list threshold of an insertion sort: the order must not change with length.
  std::vector<DirEntry> given;
  for (int i = 0; i < 100; ++i) given.push_back(entry(i % 2 ? "62" : "61", static_cast<std::uint8_t>(i)));
  const Dir d = Dir::create(0, given);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(d.entries[i].name, hex("61"));
    EXPECT_EQ(d.entries[i].value[0], 2 * i);
    EXPECT_EQ(d.entries[50 + i].value[0], 2 * i + 1);
  }
}

TEST(Dir, EncodesTheLayout) {
  EXPECT_EQ(to_hex(format::encode_dir(Dir::create(300, {}))), "05ac0200");

  DirEntry e;
  e.name = hex("aabb");
  e.kind = EntryKind::Dir;
  e.value.fill(0x11);
  e.payload = hex("01");
  e.extra = {};
  const Dir d = Dir::create(1, {e});
  EXPECT_EQ(to_hex(format::encode_dir(d)), "05" "01" "01" "02aabb" "01" + std::string(64, '1') + "0101" "00");
  const Bytes blob = format::encode_dir(d);
  EXPECT_EQ(d.serialize(), Bytes(blob.begin() + 1, blob.end()));
}

TEST(Dir, RoundTripKeepsStoredOrder) {
  // Decoding does not sort or deduplicate: what was stored comes back as it was.
  Dir unsorted{4, {entry("63"), entry("61"), entry("61")}};
  unsorted.entries[1].kind = EntryKind::Dir;
  unsorted.entries[2].payload = hex("deadbeef");
  unsorted.entries[0].extra = hex("00");
  Bytes blob = format::encode_dir(unsorted);
  EXPECT_EQ(format::decode_dir(blob), unsorted);
  blob.push_back(0x42);  // a newer writer's appended field
  EXPECT_EQ(format::decode_dir(blob), unsorted);
}

TEST(Dir, DecodeRefusals) {
  const Bytes one_entry = format::encode_dir(Dir::create(0, {entry("61")}));
  Bytes kind_two = one_entry;
  kind_two[5] = 2;  // 05, epoch 00, count 01, name 01 61, kind
  ASSERT_EQ(one_entry[5], 0);
  Bytes version_four = one_entry;
  version_four[0] = 4;

  struct Case {
    const char* what;
    Bytes blob;
    CoreError error;
  };
  const Case cases[] = {
      {"empty", {}, CoreError::empty_blob()},
      {"version 4", version_four, CoreError::unsupported_version(4)},
      {"version 6", hex("060000"), CoreError::unsupported_version(6)},
      {"version only", hex("05"), CoreError(EncodingError::Kind::InputTooShort)},
      {"kind 2", kind_two, CoreError(EncodingError::Kind::Rejected)},
      {"truncated entry", Bytes(one_entry.begin(), one_entry.end() - 1), CoreError(EncodingError::Kind::InputTooShort)},
      // A count of 2^40 in a few bytes runs out of input without reserving for it.
      {"lying count", hex("0500808080808020"), CoreError(EncodingError::Kind::InputTooShort)},
  };
  for (const auto& c : cases) EXPECT_EQ(format::decode_dir(c.blob), std::unexpected(c.error)) << c.what;
}

TEST(Dir, DebugText) {
  DirEntry e;
  e.name = hex("01ff");
  e.kind = EntryKind::Dir;
  e.payload = hex("07");
  const Dir d{3, {e}};
  EXPECT_EQ(debug_text(d),
            "Dir { epoch: 3, entries: [DirEntry { name: [1, 255], kind: Dir, value: [" +
                [] {
                  std::string z;
                  for (int i = 0; i < 32; ++i) z += i ? ", 0" : "0";
                  return z;
                }() +
                "], payload: [7], extra: [] }] }");
}

}  // namespace
}  // namespace store_core

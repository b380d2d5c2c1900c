#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store_core/dir_view.h"

namespace store_core {
namespace {

Bytes view_hex(std::string_view h) { return *from_hex(h); }

std::shared_ptr<const Bytes> shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

DirEntry view_entry(std::string_view name, std::uint8_t tag, std::string_view payload = "", std::string_view extra = "") {
  DirEntry e;
  e.name = Bytes(name.begin(), name.end());
  e.kind = tag % 2 ? EntryKind::Dir : EntryKind::File;
  e.value.fill(tag);
  e.payload = Bytes(payload.begin(), payload.end());
  e.extra = Bytes(extra.begin(), extra.end());
  return e;
}

TEST(DirView, ReadsWhatTheDecoderReads) {
  const Dir many = Dir::create(7, {view_entry("b", 1, "pp", "xx"), view_entry("a", 2), view_entry("c", 3, "", "e")});
  Bytes trailing = format::encode_dir(many);
  trailing.push_back(0xee);
  std::string seven;
  for (int i = 0; i < 32; ++i) seven += "07";
  // One entry "a" whose name length takes two varint bytes (0x81 0x00) where one would do.
  const Bytes long_varint = view_hex("05" "03" "01" "8100" "61" "01" + seven + "00" "01" "78");
  const Bytes blobs[] = {format::encode_dir(Dir{}), format::encode_dir(many), trailing, long_varint};
  for (const Bytes& b : blobs) {
    auto view = DirView::parse(shared(b));
    auto decoded = format::decode_dir(b);
    ASSERT_TRUE(view && decoded) << to_hex(b);
    EXPECT_EQ(view->dir(), *decoded) << to_hex(b);
    EXPECT_EQ(view->epoch(), decoded->epoch);
    for (std::size_t i = 0; i < view->size(); ++i) {
      EXPECT_EQ(view->entry(i), decoded->entries[i]);
      EXPECT_EQ(Bytes(view->name(i).begin(), view->name(i).end()), decoded->entries[i].name);
    }
  }
  auto odd = DirView::parse(shared(long_varint));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->canonical(0));
  auto plain = DirView::parse(shared(format::encode_dir(many)));
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_TRUE(plain->canonical(i));
}

TEST(DirView, RefusesWhatTheDecoderRefuses) {
  std::string seven;
  for (int i = 0; i < 32; ++i) seven += "07";
  const std::string cases[] = {
      "",                                  // empty blob
      "04" "00" "00",                      // another version
      "05" "00" "01" "0161" "02" + seven + "0000",  // kind 2
      "05" "00" "02" "0161" "00" + seven + "0000",  // a second entry missing
      "05" "00" "01" "0561",               // a name longer than the rest
      "05" "00" "01" "0161" "00" "0707",   // a short value
      "05" "ffffffffffffffffffff",         // an epoch that is no varint
  };
  for (const auto& c : cases) {
    const Bytes b = view_hex(c);
    auto view = DirView::parse(shared(b));
    auto decoded = format::decode_dir(b);
    ASSERT_FALSE(decoded) << c;
    ASSERT_FALSE(view) << c;
    EXPECT_EQ(view.error(), decoded.error()) << c;
  }
}

TEST(DirWriter, GivesTheEncodersBytes) {
  const Dir base = Dir::create(3, {view_entry("a", 1), view_entry("c", 2, "p"), view_entry("e", 3), view_entry("g", 4)});
  auto view = *DirView::parse(shared(format::encode_dir(base)));
  // Entry "d" inserted in the middle and "g" dropped: runs copied around a new entry.
  DirWriter w(3, 4);
  w.copy(view, 0, 2);
  w.add(view_entry("d", 5));
  w.copy(view, 2, 3);
  Dir expect = base;
  expect.entries.insert(expect.entries.begin() + 2, view_entry("d", 5));
  expect.entries.pop_back();
  EXPECT_EQ(std::move(w).finish(), format::encode_dir(expect));

  // A stored entry with a longer varint than needed is written as the encoder writes it.
  std::string seven;
  for (int i = 0; i < 32; ++i) seven += "07";
  auto odd = *DirView::parse(shared(view_hex("05" "03" "01" "8100" "61" "01" + seven + "00" "01" "78")));
  DirWriter again(3, 1);
  again.copy(odd, 0, 1);
  EXPECT_EQ(std::move(again).finish(), format::encode_dir(odd.dir()));
}

}  // namespace
}  // namespace store_core

/*
 * Exercises sealed directory entries from several sides: opening them, refusing altered ones,
 * choosing between duplicates, looking one up, and gathering the blobs a new root reaches; path
 * splitting is checked too. Entries are made with seal_entry under fixed keys, placed in a Dir and
 * read back. Lookup depends on order: check_listing judges a Dir first, and find_entry then takes
 * that result together with the same Dir, because both speak of entries by index.
 */
#include <gtest/gtest.h>

#include "store_client/tree/commits.h"
#include "store_client/tree/listing.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/path.h"
#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/crypto.h"

namespace store_client {
namespace {

using store_core::Bytes;
using store_core::DirEntry;
using store_core::EntryKind;

// The same arguments rebuild the same keys. keys_of(3, 1) and keys_of(3, 2) share an epoch number
// but not a secret, which the "other keys" case relies on.
EpochKeys keys_of(std::uint64_t epoch, std::uint8_t fill) {
  EpochKeys::Key secret;
  secret.fill(fill);
  return EpochKeys::from_secret(epoch, secret);
}

Value32 value_of(std::uint8_t b) {
  Value32 v;
  v.fill(b);
  return v;
}

// Ids made of one repeated byte sort as that byte does, so id_of(1) is lower than id_of(2). The
// tie-break cases count on this.
store_core::ItemId id_of(std::uint8_t b) {
  store_core::ItemId id;
  id.bytes.fill(b);
  return id;
}

// The text names the value the entry carries, so it fits just the entries sealed with value_of(7).
const std::string kTampered = "запись каталога " + store_core::to_hex(value_of(7)) +
                              " не проходит проверку: каталог подменён или повреждён";

// The bytes passed as extra end up in e.payload, while the field e.extra holds the sealed id.
// open_entry_record reads the first, open_dir_id the second.
TEST(DirEntryTest, SealedEntryOpensToItsParts) {
  const auto keys = keys_of(3, 1);
  const Bytes extra{1, 2, 3};
  const DirEntry e = keys::seal_entry(keys, "отчёт.txt", EntryKind::File, value_of(7), extra, id_of(9));
  EXPECT_EQ(names::check_entry(keys, e).value(), "отчёт.txt");
  EXPECT_EQ(Listings::open_entry_record(keys, e).value(), extra);
  EXPECT_EQ(keys::open_dir_id(keys, e.extra).value(), id_of(9));
  // The same name in the same epoch always leads with the same bytes: the search key.
  const auto nonce = names::name_nonce(keys.names, store_core::as_bytes(std::string_view("отчёт.txt")));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), e.name.begin()));

  // An empty record is stored as no payload at all, and it opens to empty bytes, not to an error.
  const DirEntry bare = keys::seal_entry(keys, "a", EntryKind::Dir, value_of(7), {}, id_of(9));
  EXPECT_TRUE(bare.payload.empty());
  EXPECT_EQ(Listings::open_entry_record(keys, bare).value(), Bytes{});
}

// Whichever part is altered, check_entry gives the same kind and the same text, so the caller does
// not learn which check failed.
TEST(DirEntryTest, TamperedEntriesAreRefused) {
  const auto keys = keys_of(3, 1);
  const DirEntry good = keys::seal_entry(keys, "a", EntryKind::File, value_of(7), Bytes{5}, id_of(9));
  struct Case {
    const char* what;
    std::function<void(DirEntry&)> change;
  };
  const Case cases[] = {
      {"MAC byte", [](DirEntry& e) { e.name.back() ^= 1; }},
      {"ciphertext byte", [](DirEntry& e) { e.name[25] ^= 1; }},
      {"too short", [](DirEntry& e) { e.name.resize(39); }},
      {"kind", [](DirEntry& e) { e.kind = EntryKind::Dir; }},
      {"other keys", [](DirEntry&) {}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy; otherwise the damage of one case would carry over and
    // hide what the next one tests.
    DirEntry e = good;
    c.change(e);
    // One branch is a temporary, so the conditional yields a temporary as well; binding it to a
    // const reference keeps it alive to the end of the iteration.
    const auto& k = std::string_view(c.what) == "other keys" ? keys_of(3, 2) : keys;
    auto r = names::check_entry(k, e);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected) << c.what;
    EXPECT_EQ(r.error().text(), kTampered) << c.what;
  }
  // A changed value: the MAC binds the value too; the text names the value the entry carries.
  DirEntry moved = good;
  moved.value = value_of(8);
  auto r = names::check_entry(keys, moved);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(store_core::to_hex(value_of(8))), std::string::npos);
}

// Both entries are sealed under the same keys, so a payload that fails to open in another entry
// shows that the seal is tied to its own entry and not just to the keys. The failure is a Format
// error wrapping the core's Decrypt, unlike the Rejected of check_entry.
TEST(DirEntryTest, ExtraAndIdDoNotMoveBetweenEntries) {
  const auto keys = keys_of(3, 1);
  const DirEntry a = keys::seal_entry(keys, "a", EntryKind::File, value_of(7), Bytes{5}, id_of(9));
  DirEntry b = keys::seal_entry(keys, "b", EntryKind::File, value_of(8), Bytes{6}, id_of(10));
  b.payload = a.payload;
  auto extra = Listings::open_entry_record(keys, b);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind(), ClientError::Kind::Format);
  EXPECT_EQ(extra.error().core_error()->kind(), store_core::CoreError::Kind::Decrypt);

  // Lengths one byte to either side of 16. A plaintext of the wrong size is refused with Decrypt,
  // the same kind as a seal that does not open.
  for (std::size_t len : {15u, 17u}) {
    const Bytes wrong(len, 1);
    const Bytes sealed =
        store_core::crypto::seal(keys.names, wrong, store_core::as_bytes(store_core::contexts::kDirId));
    auto id = keys::open_dir_id(keys, sealed);
    ASSERT_FALSE(id) << len;
    EXPECT_EQ(id.error().core_error()->kind(), store_core::CoreError::Kind::Decrypt) << len;
  }
}

// find_entry looks up by name nonce and returns an index into dir.entries, or npos. "Aa", "aA" and
// the absent "A" show that case counts.
TEST(DirEntryTest, FindEntryTakesTheKeptEntryOfAName) {
  const auto keys = keys_of(3, 1);
  std::vector<DirEntry> es;
  std::uint8_t next = 1;
  for (const char* n : {"a", "b", "c", "d", "Aa", "aA"}) {
    // Ids rise from 1 in the order of the list, so "c" gets id 3; the twin below, with id 0, is
    // therefore the one to keep.
    es.push_back(keys::seal_entry(keys, n, EntryKind::File, value_of(1), {}, id_of(next++)));
  }
  auto dir = store_core::Dir::create(3, es);
  auto checked = names::check_listing(keys, dir);
  for (const char* n : {"a", "b", "c", "d", "Aa", "aA"}) {
    const auto key = names::name_nonce(keys.names, store_core::as_bytes(std::string_view(n)));
    const std::size_t at = Listings::find_entry(dir, checked, key);
    ASSERT_NE(at, Listings::npos) << n;
    // The position is not compared with the order of the names above; opening the entry found
    // proves it is the right one.
    EXPECT_EQ(names::check_entry(keys, dir.entries[at]).value(), n);
  }
  EXPECT_EQ(Listings::find_entry(dir, checked, names::name_nonce(keys.names, store_core::as_bytes(std::string_view("A")))),
            Listings::npos);
  EXPECT_EQ(Listings::find_entry(store_core::Dir{}, {}, names::NameNonce{}), Listings::npos);

  // A second entry of "c" on either side of the first, in a listing sorted or not: the kept one
  // is found, the one with the lower id, wherever it stands.
  const DirEntry twin = keys::seal_entry(keys, "c", EntryKind::File, value_of(9), {}, id_of(0));
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, dir.entries.size()}) {
    // Built directly and not through Dir::create, so that the twin stays exactly where it is
    // inserted and its index can be expected below.
    store_core::Dir with{3, dir.entries};
    with.entries.insert(with.entries.begin() + static_cast<std::ptrdiff_t>(at), twin);
    const auto key = names::name_nonce(keys.names, store_core::as_bytes(std::string_view("c")));
    EXPECT_EQ(Listings::find_entry(with, names::check_listing(keys, with), key), at) << at;
  }
}

// Which entries a reader keeps: names that are path components, one entry of a name, one of an
// id; the choice does not depend on where the entries stand or on the key epoch they are sealed
// under.
TEST(DirEntryTest, CheckListingKeepsOneEntryOfANameAndOfAnId) {
  using names::Skip;
  struct In {
    std::string name;
    std::uint8_t id;     // 0xee: an id that does not open
    std::uint8_t value;
  };
  // winner is an index into the case's own in list, as given; the loop converts it for the
  // reversed run.
  struct Out {
    Skip skip;
    std::size_t winner;  // for SameName, SameId
  };
  struct Case {
    const char* what;
    std::vector<In> in;
    std::vector<Out> out;
  };
  // The explicit length keeps the NUL and the "y" after it; without it the string would end at
  // "x".
  const std::string nul("x\0y", 3);
  // In "a passed-over entry claims nothing", n1 with id 1 is kept and n1 with id 2 loses on the
  // name. Id 2 then stays free, so n2 with id 2 is kept too. Were losers to claim their ids, n2
  // would be dropped as SameId.
  const Case cases[] = {
      {"bad names",
       {{"..", 1, 1}, {".", 2, 1}, {"a/b", 3, 1}, {nul, 4, 1}, {"", 5, 1}, {"fine", 6, 1}},
       {{Skip::BadName, 0}, {Skip::BadName, 0}, {Skip::BadName, 0}, {Skip::BadName, 0}, {Skip::BadName, 0},
        {Skip::None, 0}}},
      {"a bad name claims neither its name nor its id", {{"..", 1, 1}, {"ok", 1, 2}}, {{Skip::BadName, 0}, {Skip::None, 0}}},
      {"two of a name: the lower id", {{"dup", 2, 1}, {"dup", 1, 2}}, {{Skip::SameName, 1}, {Skip::None, 0}}},
      {"two of an id: the lower name", {{"b", 5, 1}, {"a", 5, 2}}, {{Skip::SameId, 1}, {Skip::None, 0}}},
      {"a passed-over entry claims nothing",
       {{"n1", 1, 1}, {"n1", 2, 1}, {"n2", 2, 1}},
       {{Skip::None, 0}, {Skip::SameName, 0}, {Skip::None, 0}}},
      {"the same name and id: the lower value",
       {{"same", 3, 9}, {"same", 3, 4}},
       {{Skip::SameName, 1}, {Skip::None, 0}}},
      {"a damaged id never hides a sound one",
       {{"d", 0xee, 1}, {"d", 0xff, 1}},
       {{Skip::SameName, 1}, {Skip::None, 0}}},
  };
  for (const auto& c : cases) {
    // Each epoch has its own secret, so the sealed bytes differ between the runs while the
    // expected choice stays the same.
    for (std::uint64_t epoch : {3u, 4u}) {
      const auto keys = keys_of(epoch, static_cast<std::uint8_t>(epoch));
      std::vector<DirEntry> es;
      for (const auto& in : c.in) {
        es.push_back(keys::seal_entry(keys, in.name, EntryKind::File, value_of(in.value), {}, id_of(in.id)));
        // Damages the sealed id so that it does not open. 0xee is lower than 0xff, so this entry
        // would win on the id alone; it must lose because its id cannot be read.
        if (in.id == 0xee) es.back().extra.back() ^= 1;
      }
      // As given and reversed: the stored order does not matter.
      for (bool reversed : {false, true}) {
        store_core::Dir dir{epoch, es};
        if (reversed) std::reverse(dir.entries.begin(), dir.entries.end());
        const auto checked = names::check_listing(keys, dir);
        // There is one result for each stored entry, at the same index, passed-over entries
        // included.
        ASSERT_EQ(checked.size(), c.in.size()) << c.what;
        for (std::size_t i = 0; i < c.in.size(); ++i) {
          // With three entries reversed, entry 0 stands at 2 and entry 1 stays at 1; winner is
          // mirrored in the same way below.
          const std::size_t at = reversed ? c.in.size() - 1 - i : i;
          const Out& want = c.out[i];
          // name_ok holds even for "..": it tells that the sealed name passed its check, while
          // skip tells whether the entry may be used.
          ASSERT_TRUE(checked[at].name_ok) << c.what;
          EXPECT_EQ(checked[at].skip, want.skip) << c.what << " entry " << i << " epoch " << epoch << reversed;
          if (want.skip == Skip::SameName || want.skip == Skip::SameId) {
            const std::size_t winner = reversed ? c.in.size() - 1 - want.winner : want.winner;
            EXPECT_EQ(checked[at].winner, winner) << c.what << " entry " << i;
          }
        }
      }
    }
  }

  // A name that fails its checks takes no part: the other entry of its name is kept.
  const auto keys = keys_of(3, 3);
  std::vector<DirEntry> es{keys::seal_entry(keys, "t", EntryKind::File, value_of(1), {}, id_of(1)),
                           keys::seal_entry(keys, "t", EntryKind::File, value_of(2), {}, id_of(2))};
  // Entry 0 has the lower id and would win if its name still passed the check.
  es[0].name.back() ^= 1;
  const auto checked = names::check_listing(keys, store_core::Dir{3, es});
  EXPECT_FALSE(checked[0].name_ok);
  EXPECT_FALSE(checked[0].kept());
  EXPECT_TRUE(checked[1].kept());
  // Two identical entries tie on name, id and value; the earlier one stays, and the text gives its
  // position.
  EXPECT_EQ(names::skip_reason(names::check_listing(keys, store_core::Dir{3, {es[1], es[1]}}), 1),
            "имя \"t\" уже у записи 0");
}

TEST(PathTest, CheckNoParent) {
  using V = std::vector<std::string>;
  // Empty and "." components are dropped, so "" and "/" both give an empty list. Just a component
  // equal to ".." is refused; "..." and "..b" are ordinary names.
  const std::pair<const char*, V> ok[] = {
      {"", {}},           {"/", {}},         {"a", {"a"}},
      {"/.shares", {".shares"}}, {"a//b/", {"a", "b"}}, {"./a/./b", {"a", "b"}},
      {"a/...", {"a", "..."}},   {"a/..b", {"a", "..b"}},
  };
  for (const auto& [text, want] : ok) EXPECT_EQ(path::check_no_parent(text).value(), want) << text;
  // ".." is not resolved, even where the result would stay inside the tree: "a/../b" is an error
  // and not "b". The message quotes the path as given.
  for (const char* bad : {"..", "a/../b", "/a/..", "../x"}) {
    auto r = path::check_no_parent(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::NotFound);
    EXPECT_EQ(r.error().display(), std::string("нет такого пути: ") + bad);
  }
}

// The commit uploads what the new root reaches: listings through entries by kind, file records
// with the history chain rewritten in the same attempt.
TEST(CollectSubtreeTest, WalksListingsAndFileHistory) {
  const auto keys = keys_of(1, 1);
  // A blob's key is the BLAKE3 hash of its bytes, the same link that entries and records hold.
  const auto blob_of = [](const Bytes& b) { return store_core::Hash(store_core::blake3::hash(b)); };
  std::map<Hash, Bytes> blobs;
  const auto put = [&](Bytes b) {
    const Hash h = blob_of(b);
    blobs[h] = std::move(b);
    return h;
  };
  store_core::FileRecord old_rec;
  old_rec.epoch = 1;
  old_rec.manifest = Bytes(56, 1);
  const Hash older = put(store_core::format::encode_file_record(old_rec));
  store_core::FileRecord rec = old_rec;
  // aux holds the hash of the previous record; this is the link that leads from file to older.
  rec.aux = older.bytes;
  const Hash file = put(store_core::format::encode_file_record(rec));
  // A record outside the map: already in the cluster, so its own history is not looked at.
  const Hash stored_elsewhere = blob_of(Bytes{42});
  const Hash sub = put(store_core::format::encode_dir(store_core::Dir::create(
      1, {keys::seal_entry(keys, "f", EntryKind::File, file.bytes, {}, id_of(1)),
          keys::seal_entry(keys, "g", EntryKind::File, stored_elsewhere.bytes, {}, id_of(2))})));
  // Held in the map but named by no entry or record, so the walk must not return it.
  const Hash stray = put(Bytes{1, 2, 3});
  const Hash top = put(store_core::format::encode_dir(
      store_core::Dir::create(1, {keys::seal_entry(keys, "d", EntryKind::Dir, sub.bytes, {}, id_of(3))})));

  std::map<Hash, MetaBatch::Blob> held;
  // Moves the bytes out of blobs, so from here on held is the map to use.
  for (auto& [h, b] : blobs) held.emplace(h, std::make_shared<const Bytes>(std::move(b)));
  auto got = Commits::collect_subtree(top, held);
  std::set<Hash> hashes;
  for (const auto& [h, b] : got) {
    EXPECT_EQ(blob_of(*b), h);
    hashes.insert(h);
  }
  // top leads to sub through a Dir entry, sub to file through a File entry, and file to older
  // through aux. The hash behind "g" is not in held, and the walk passes it by without an error.
  EXPECT_EQ(hashes, (std::set<Hash>{top, sub, file, older}));
  EXPECT_TRUE(held.contains(stray));
}

}  // namespace
}  // namespace store_client

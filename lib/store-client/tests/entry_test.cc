#include <gtest/gtest.h>

#include "store_client/client.h"
#include "store_client/names.h"
#include "store_client/path.h"
#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/crypto.h"

namespace store_client {
namespace {

using store_core::Bytes;
using store_core::DirEntry;
using store_core::EntryKind;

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

store_core::ItemId id_of(std::uint8_t b) {
  store_core::ItemId id;
  id.bytes.fill(b);
  return id;
}

const std::string kTampered = "запись каталога " + store_core::to_hex(value_of(7)) +
                              " не проходит проверку: каталог подменён или повреждён";

TEST(DirEntryTest, SealedEntryOpensToItsParts) {
  const auto keys = keys_of(3, 1);
  const Bytes extra{1, 2, 3};
  const DirEntry e = keys::seal_entry(keys, "отчёт.txt", EntryKind::File, value_of(7), extra, id_of(9));
  EXPECT_EQ(names::check_entry(keys, e).value(), "отчёт.txt");
  EXPECT_EQ(Client::open_entry_record(keys, e).value(), extra);
  EXPECT_EQ(keys::open_dir_id(keys, e.extra).value(), id_of(9));
  // The same name in the same epoch always leads with the same bytes: the search key.
  const auto nonce = names::name_nonce(keys.names, store_core::as_bytes(std::string_view("отчёт.txt")));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), e.name.begin()));

  const DirEntry bare = keys::seal_entry(keys, "a", EntryKind::Dir, value_of(7), {}, id_of(9));
  EXPECT_TRUE(bare.payload.empty());
  EXPECT_EQ(Client::open_entry_record(keys, bare).value(), Bytes{});
}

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
    DirEntry e = good;
    c.change(e);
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

TEST(DirEntryTest, ExtraAndIdDoNotMoveBetweenEntries) {
  const auto keys = keys_of(3, 1);
  const DirEntry a = keys::seal_entry(keys, "a", EntryKind::File, value_of(7), Bytes{5}, id_of(9));
  DirEntry b = keys::seal_entry(keys, "b", EntryKind::File, value_of(8), Bytes{6}, id_of(10));
  b.payload = a.payload;
  auto extra = Client::open_entry_record(keys, b);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind(), ClientError::Kind::Format);
  EXPECT_EQ(extra.error().core_error()->kind(), store_core::CoreError::Kind::Decrypt);

  for (std::size_t len : {15u, 17u}) {
    const Bytes wrong(len, 1);
    const Bytes sealed =
        store_core::crypto::seal(keys.names, wrong, store_core::as_bytes(store_core::contexts::kDirId));
    auto id = keys::open_dir_id(keys, sealed);
    ASSERT_FALSE(id) << len;
    EXPECT_EQ(id.error().core_error()->kind(), store_core::CoreError::Kind::Decrypt) << len;
  }
}

TEST(DirEntryTest, FindEntryTakesTheLastOfEqualPrefixes) {
  const auto keys = keys_of(3, 1);
  std::vector<DirEntry> es;
  for (const char* n : {"a", "b", "c", "d", "Aa", "aA"}) {
    es.push_back(keys::seal_entry(keys, n, EntryKind::File, value_of(1), {}, id_of(1)));
  }
  auto dir = store_core::Dir::create(3, es);
  for (const char* n : {"a", "b", "c", "d", "Aa", "aA"}) {
    const auto key = names::name_nonce(keys.names, store_core::as_bytes(std::string_view(n)));
    const std::size_t at = Client::find_entry(dir, key);
    ASSERT_NE(at, Client::npos) << n;
    EXPECT_EQ(names::check_entry(keys, dir.entries[at]).value(), n);
  }
  EXPECT_EQ(Client::find_entry(dir, names::name_nonce(keys.names, store_core::as_bytes(std::string_view("A")))),
            Client::npos);
  EXPECT_EQ(Client::find_entry(store_core::Dir{}, names::NameNonce{}), Client::npos);

  // Two entries sharing the 24-byte prefix (a forged duplicate): the later one is found.
  DirEntry twin = dir.entries[2];
  twin.name.push_back(0xff);
  dir.entries.insert(dir.entries.begin() + 3, twin);
  Bytes nonce(dir.entries[2].name.begin(), dir.entries[2].name.begin() + 24);
  names::NameNonce key;
  std::copy(nonce.begin(), nonce.end(), key.begin());
  EXPECT_EQ(Client::find_entry(dir, key), 3u);
}

TEST(PathTest, CheckNoParent) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> ok[] = {
      {"", {}},           {"/", {}},         {"a", {"a"}},
      {"/.shares", {".shares"}}, {"a//b/", {"a", "b"}}, {"./a/./b", {"a", "b"}},
      {"a/...", {"a", "..."}},   {"a/..b", {"a", "..b"}},
  };
  for (const auto& [text, want] : ok) EXPECT_EQ(path::check_no_parent(text).value(), want) << text;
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
  rec.aux = older.bytes;
  const Hash file = put(store_core::format::encode_file_record(rec));
  // A record outside the map: already in the cluster, so its own history is not looked at.
  const Hash stored_elsewhere = blob_of(Bytes{42});
  const Hash sub = put(store_core::format::encode_dir(store_core::Dir::create(
      1, {keys::seal_entry(keys, "f", EntryKind::File, file.bytes, {}, id_of(1)),
          keys::seal_entry(keys, "g", EntryKind::File, stored_elsewhere.bytes, {}, id_of(2))})));
  const Hash stray = put(Bytes{1, 2, 3});
  const Hash top = put(store_core::format::encode_dir(
      store_core::Dir::create(1, {keys::seal_entry(keys, "d", EntryKind::Dir, sub.bytes, {}, id_of(3))})));

  auto got = Client::collect_subtree(top, blobs);
  std::set<Hash> hashes;
  for (const auto& [h, b] : got) {
    EXPECT_EQ(blob_of(b), h);
    hashes.insert(h);
  }
  EXPECT_EQ(hashes, (std::set<Hash>{top, sub, file, older}));
  EXPECT_TRUE(blobs.contains(stray));
}

}  // namespace
}  // namespace store_client

/*
 * Checks how client keys are derived, cached and stored: epoch subkeys and their cache, the byte
 * format of the account file, merging with the copy on disk, and the pending key file. The format
 * tests assemble expected bytes by hand and compare exact error texts, while the disk tests write,
 * read and merge real files in a directory the fixture removes. One of them kills a process that
 * merges in a loop, then checks which state of the file survived.
 */
#include "store_client/account/keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "store_client/account/invite.h"
#include "store_client/fs/file.h"
#include "store_client/share/share.h"
#include "store_core/blake3.h"
#include "store_core/crypto.h"
#include "store_core/file.h"
#include "store_core/keyring.h"
#include "store_proto/api_records.h"

#include "test_dir.h"

namespace store_client {
namespace {

using store_core::Bytes;
using store_core::ByteSpan;
using Key = store_core::crypto::Key;
namespace fsys = std::filesystem;

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteSpan text(std::string_view s) { return store_core::as_bytes(s); }

// A valid user id (the public key of an account signing key).
Key user_of(std::uint8_t seed) { return store_core::crypto::account_signing_key(filled(seed)).public_key(); }

// 32 bytes that are not an Ed25519 point.
Key non_point() {
  // All bytes but the first stay zero, and the search takes the first value that the library's own
  // point check rejects.
  Key k{};
  for (int v = 2; v < 256; ++v) {
    k[0] = static_cast<std::uint8_t>(v);
    if (!store_core::is_ed25519_point(k)) return k;
  }
  return k;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_test_dir("keys");
  }
  void TearDown() override { fsys::remove_all(dir_); }

  Bytes read(const fsys::path& p) { return *fs::read_file(p); }
  void write_raw(const fsys::path& p, ByteSpan b) { ASSERT_TRUE(fs::write_atomic(p, b)); }
  // Directory iteration has no specified order, so a direct comparison with the result suits only
  // folders expected to hold a single name.
  static std::vector<std::string> names(const fsys::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  fsys::path dir_;
};

// ---- lengths of the associated data and signed payloads ----

// The associated-data and payload lengths are part of the formats; their types pin them.
static_assert(std::tuple_size_v<store_proto::Root::Payload> == 126);
static_assert(std::tuple_size_v<store_core::Keyring::WrapAd> == 93);
static_assert(std::tuple_size_v<store_core::Keyring::LinkAd> == 61);
// decltype does not evaluate the call, so the empty arguments serve only to name the return type,
// whose size is the length being pinned.
static_assert(std::tuple_size_v<decltype(store_core::file::meta_ad(0, {}))> == 42);
static_assert(std::tuple_size_v<decltype(invite::invite_ad({}, 0))> == 55);
static_assert(std::tuple_size_v<decltype(share::key_ad({}, {}, {}))> == 114);
static_assert(std::tuple_size_v<decltype(share::bundle_ad({}, {}, {}))> == 117);

// ---- epoch keys ----

TEST(EpochKeys, SubkeysComeFromTheSecretUnderTheirContexts) {
  const Key secret = filled(0x42);
  const EpochKeys k = EpochKeys::from_secret(7, secret);
  EXPECT_EQ(k.epoch, 7u);
  EXPECT_EQ(k.secret, secret);
  // The context string is part of the derivation: one secret gives a separate key for each string,
  // and changing a string would give a different key for the same epoch.
  EXPECT_EQ(k.segment, store_core::blake3::derive_key("store/epoch/segment/v1", secret));
  EXPECT_EQ(k.meta, store_core::blake3::derive_key("store/epoch/meta/v1", secret));
  EXPECT_EQ(k.names, store_core::blake3::derive_key("store/epoch/names/v1", secret));
  EXPECT_NE(k.segment, k.meta);
  EXPECT_NE(k.meta, k.names);
}

TEST(EpochKeys, CachedEpochIsNeverRederived) {
  std::map<std::uint64_t, EpochKeys> cache;
  const EpochKeys& first = EpochKeys::derive(cache, 2, filled(1));
  // The different secret is deliberate. Getting back the same address, with keys that still match
  // filled(1), shows that the cached entry was returned and the new secret ignored.
  const EpochKeys& again = EpochKeys::derive(cache, 2, filled(9));
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again, EpochKeys::from_secret(2, filled(1)));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(EpochKeys, CacheTracksTheHighestEpochAsCurrent) {
  EpochKeyCache cache;
  EXPECT_EQ(cache.current(), nullptr);
  const Key secrets[] = {filled(10), filled(11), filled(12)};
  // The position in the array is the epoch number, so filled(10) becomes epoch 0 and filled(12)
  // becomes epoch 2, the current one.
  cache.fill(secrets);
  ASSERT_NE(cache.current(), nullptr);
  EXPECT_EQ(cache.current_epoch(), 2u);
  EXPECT_EQ(cache.find(0)->secret, filled(10));
  EXPECT_EQ(cache.current()->secret, filled(12));

  // An older epoch inserted later does not become current, and an existing one is kept.
  cache.insert(1, filled(99));
  EXPECT_EQ(cache.current_epoch(), 2u);
  EXPECT_EQ(cache.find(1)->secret, filled(11));
  cache.insert(3, filled(13));
  EXPECT_EQ(cache.current_epoch(), 3u);
  EXPECT_EQ(cache.current()->names, EpochKeys::from_secret(3, filled(13)).names);
  EXPECT_EQ(cache.find(4), nullptr);

  // An older ring fills what is missing but leaves the current epoch where it was.
  EpochKeyCache later;
  later.insert(6, filled(16));
  // The ring covers epochs 0 to 2, all below the current 6, so they become available through find
  // without moving the current epoch.
  later.fill(secrets);
  EXPECT_EQ(later.current_epoch(), 6u);
  EXPECT_EQ(later.find(2)->secret, filled(12));
  // Unlike insert, add stores a key without making it current, even though 9 is higher than 6.
  later.add(9, filled(19));
  EXPECT_EQ(later.current_epoch(), 6u);
  EXPECT_EQ(later.find(9)->secret, filled(19));
}

// ---- account key file: parsing ----

TEST(AccountFileFormat, VersionTwoLayout) {
  AccountFile f;
  f.user = user_of(1);
  f.master = filled(0x11);
  f.escrow_pin = filled(0x33);
  // Inserted out of order: sets are written in ascending byte order.
  f.device_pins = std::set<store_proto::Bytes32>{filled(0x55), filled(0x44)};
  f.pin_map[filled(0x77)] = {filled(0x88)};
  f.pin_map[filled(0x66)] = {};

  // After the header line and the user come the optional fields, each led by a presence byte: 1
  // before master, 0 for the unset next_master, 1 before escrow_pin. In Bytes{1, 2} the 1 marks
  // device_pins as set and the 2 counts its pins. The pin map follows with its own count of two,
  // then for each entry the key, a pin count and the pins, so 0x66 with no pins comes before 0x77
  // with one.
  const Bytes expected = cat({text("store-account:v2\n"), f.user, Bytes{1}, filled(0x11), Bytes{0}, Bytes{1},
                              filled(0x33), Bytes{1, 2}, filled(0x44), filled(0x55), Bytes{2}, filled(0x66),
                              Bytes{0}, filled(0x77), Bytes{1}, filled(0x88)});
  EXPECT_EQ(keys::account_file_bytes(f), expected);
  EXPECT_EQ(keys::parse_account_file(expected), f);
}

TEST(AccountFileFormat, RawFormsAndRefusals) {
  const Key user = user_of(2);
  AccountFile base;
  base.user = user;
  const Bytes v2 = keys::account_file_bytes(base);
  AccountFile next_only = base;
  next_only.next_master = filled(5);
  AccountFile bad_user = base;
  bad_user.user = non_point();

  // The two flags tell which optional keys a successful parse must yield; they are not looked at
  // when an error is expected.
  struct Case {
    const char* what;
    Bytes data;
    const char* error;  // nullptr: parses
    bool master;
    bool next_master;
  };
  // Data that begins with the full header line is parsed as version two. Anything else is judged
  // by length: 32 bytes are the user, 64 add master and 96 add next_master. The header without its
  // line feed is 16 bytes, so it gets the length error and not a version two one.
  const Case cases[] = {
      {"header only", cat({text("store-account:v2\n")}), "файл аккаунта: не разбирается", false, false},
      {"trailing byte", cat({v2, Bytes{0}}), "файл аккаунта: лишние байты в конце", false, false},
      {"next_master without master", keys::account_file_bytes(next_only), "файл аккаунта: next_master без master",
       false, false},
      {"v2 user not a point", keys::account_file_bytes(bad_user), "файл аккаунта: неверный user", false, false},
      {"raw 32", cat({user}), nullptr, false, false},
      {"raw 64", cat({user, filled(6)}), nullptr, true, false},
      {"raw 96", cat({user, filled(6), filled(7)}), nullptr, true, true},
      {"raw 33", cat({user, Bytes{0}}), "файл аккаунта: нужно 32, 64 или 96 байт", false, false},
      {"empty", Bytes{}, "файл аккаунта: нужно 32, 64 или 96 байт", false, false},
      {"header without line feed", cat({text("store-account:v2")}), "файл аккаунта: нужно 32, 64 или 96 байт", false,
       false},
      {"raw 64 user not a point", cat({non_point(), filled(6)}), "файл аккаунта: неверный user", false, false},
  };
  for (const auto& c : cases) {
    auto f = keys::parse_account_file(c.data);
    if (c.error) {
      ASSERT_FALSE(f) << c.what;
      EXPECT_EQ(f.error().text, c.error) << c.what;
      // A damaged file must not look like a missing one, because a missing pending key file is
      // answered by creating a new key.
      EXPECT_FALSE(fs::is_not_found(f.error())) << c.what;
      continue;
    }
    ASSERT_TRUE(f) << c.what << ": " << f.error().text;
    EXPECT_EQ(f->user, user) << c.what;
    EXPECT_EQ(f->master, c.master ? std::optional(filled(6)) : std::nullopt) << c.what;
    EXPECT_EQ(f->next_master, c.next_master ? std::optional(filled(7)) : std::nullopt) << c.what;
    EXPECT_FALSE(f->escrow_pin) << c.what;
    // The raw forms carry no pins, and the field stays unset, which differs from a set that is
    // present but empty.
    EXPECT_FALSE(f->device_pins) << c.what;
    EXPECT_TRUE(f->pin_map.empty()) << c.what;
  }
}

// ---- account key file: on disk ----

class AccountFileDisk : public TempDir {};

TEST_F(AccountFileDisk, WriteReadRoundTripOwnerOnly) {
  AccountFile f = keys::new_account_file();
  ASSERT_TRUE(f.master);
  // The user id is not independent data: it is the public key of the signing key made from master.
  EXPECT_EQ(f.user, store_core::crypto::account_signing_key(*f.master).public_key());
  f.device_pins = std::set<store_proto::Bytes32>{filled(1)};
  // The test does not create the folder "sub", so writing the file has to do it.
  const auto path = dir_ / "sub" / "account.key";

  ASSERT_TRUE(keys::write_account_file(f, path));
  EXPECT_EQ(keys::read_account_file(path), f);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target is left in the folder: the temporary file was renamed onto it.
  EXPECT_EQ(names(dir_ / "sub"), std::vector<std::string>{"account.key"});

  auto missing = keys::read_account_file(dir_ / "none.key");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::is_not_found(missing.error()));
  EXPECT_NE(keys::new_account_file().master, f.master);
}

TEST_F(AccountFileDisk, MergeKeepsTheKeysOnDiskAndWritesOnlyChanges) {
  const auto path = dir_ / "account.key";
  AccountFile in_memory = keys::new_account_file();

  // No file: nothing is written.
  EXPECT_EQ(keys::merge_account_file(in_memory, path), false);
  EXPECT_FALSE(fsys::exists(path));

  // The file's keys changed meanwhile (a rotation written by another path).
  AccountFile on_disk = in_memory;
  on_disk.next_master = filled(0x99);
  on_disk.pin_map[filled(1)] = {filled(2)};
  ASSERT_TRUE(keys::write_account_file(on_disk, path));
  struct stat before;
  ::stat(path.c_str(), &before);

  // Same pins as on disk: no write (the atomic replace would give a new inode).
  AccountFile same = on_disk;
  // Removing a key from the copy in memory must not count as a change, since only the pins decide
  // whether the file is rewritten.
  same.next_master.reset();
  EXPECT_EQ(keys::merge_account_file(same, path), true);
  struct stat after;
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Changed pins replace the file's pins entirely; the keys on disk stay.
  in_memory.escrow_pin = filled(0x33);
  in_memory.device_pins = std::set<store_proto::Bytes32>{filled(0x44)};
  EXPECT_EQ(keys::merge_account_file(in_memory, path), true);
  auto merged = keys::read_account_file(path);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->master, on_disk.master);
  // The copy in memory never held this key, so it can only have come from the file.
  EXPECT_EQ(merged->next_master, filled(0x99));
  EXPECT_EQ(merged->escrow_pin, filled(0x33));
  EXPECT_EQ(merged->device_pins, in_memory.device_pins);
  // The pin map in memory was empty, so the entry on disk is gone: pins are replaced as a whole,
  // not combined.
  EXPECT_TRUE(merged->pin_map.empty());
}

// A merge killed at any point leaves the old file or the new one, never a torn one.
TEST_F(AccountFileDisk, KilledMergeLeavesAFileThatParsesWithItsKeys) {
  const auto path = dir_ / "account.key";
  AccountFile on_disk = keys::new_account_file();
  on_disk.next_master = filled(0x77);
  ASSERT_TRUE(keys::write_account_file(on_disk, path));
  // Holds the eight pin sets the child cycles through, from {0} up to {0..7}. A surviving file
  // must contain exactly one of them; a mixture would not be found here.
  std::set<std::set<store_proto::Bytes32>> written;
  for (std::uint8_t n = 1; n <= 8; ++n) {
    std::set<store_proto::Bytes32> pins;
    for (std::uint8_t i = 0; i < n; ++i) pins.insert(filled(i));
    written.insert(pins);
  }
  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      AccountFile mine = on_disk;
      // The child merges without any master keys, so the ones found after the kill prove that each
      // merge carried them over from disk.
      mine.master.reset();
      mine.next_master.reset();
      for (std::size_t i = 0;; ++i) {
        auto it = written.begin();
        std::advance(it, i % written.size());
        mine.device_pins = *it;
        // Both kinds of pins change from one pass to the next, so the merge has something to write
        // and does not skip an equal file.
        mine.escrow_pin = filled(static_cast<std::uint8_t>(i));
        // This tests for an error, not for the bool inside the result.
        if (!keys::merge_account_file(mine, path)) ::_exit(2);
        const char b = 1;
        if (::write(ready[1], &b, 1) != 1) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char b;
    // Waits for 3 finished merges in round 0 and 38 in round 7, so the kill falls at varying
    // points. At least one must finish first, because the original file has no device_pins and the
    // check below needs them set.
    for (int i = 0; i < 3 + round * 5; ++i) ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit with code 2 or 3 would mean that the merge or the report had failed before the kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(ready[0]);

    auto after = keys::read_account_file(path);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->user, on_disk.user);
    EXPECT_EQ(after->master, on_disk.master);
    EXPECT_EQ(after->next_master, on_disk.next_master);
    ASSERT_TRUE(after->device_pins);
    EXPECT_TRUE(written.contains(*after->device_pins));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(AccountFileDisk, MergeRefusesAnotherUsersFileAndLeavesItAlone) {
  const auto path = dir_ / "account.key";
  ASSERT_TRUE(keys::write_account_file(keys::new_account_file(), path));
  const Bytes before = read(path);

  AccountFile other = keys::new_account_file();
  other.escrow_pin = filled(1);
  auto r = keys::merge_account_file(other, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "файл аккаунта другого пользователя");
  EXPECT_EQ(read(path), before);

  // A damaged file is reported, not replaced.
  const Bytes damaged(33, 1);
  write_raw(path, damaged);
  auto d = keys::merge_account_file(other, path);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "файл аккаунта: нужно 32, 64 или 96 байт");
  EXPECT_EQ(read(path), damaged);
}

TEST_F(AccountFileDisk, PendingKeyIsCreatedOnceAndKept) {
  const auto path = dir_ / "account.pending";
  auto first = account::load_pending_key(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->master);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call has to read the stored key back; a freshly made master would belong to a
  // different user id.
  auto second = account::load_pending_key(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->master, first->master);

  // A file that does not parse is an error, and is not overwritten with a new key.
  const Bytes damaged(5, 0);
  write_raw(path, damaged);
  EXPECT_FALSE(account::load_pending_key(path));
  EXPECT_EQ(read(path), damaged);
}

TEST(RandomId, SixteenFreshBytes) {
  const auto a = keys::random_id();
  const auto b = keys::random_id();
  EXPECT_EQ(a.bytes.size(), 16u);
  // Two random 16-byte values coincide with negligible probability, so equality would point to a
  // broken generator.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace store_client

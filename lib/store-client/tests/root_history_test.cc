/*
 * Checks how RootHistory keeps versioned roots and their signers both in memory and in a text
 * file. The fixture gives its tests a randomly named temporary folder; add() records one root and
 * flushes it, while loaded() reads the file into a new object and so sees only what reached the
 * disk. The file is a header line with the user's key in hex, then one line per version. Several
 * tests damage, remove or block the file between flushes and then reload to see what the next
 * flush put there.
 */
#include "store_client/state/root_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "store_client/fs/file.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"

namespace store_client {
namespace {

store_core::Hash tree(std::uint8_t n) {
  store_core::Hash h;
  h.bytes.fill(n);
  return h;
}

store_proto::PublicKey key(std::uint8_t n) {
  store_proto::PublicKey k{};
  k.fill(n);
  return k;
}

class RootHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("roots-test-" + store_core::to_hex(store_core::crypto::random_array<8>()));
    std::filesystem::create_directories(dir_);
    path_ = RootHistory::path_of(dir_ / "client");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts newline bytes, so the header is included and an unfinished last line is not: a file
  // with three versions gives 4.
  std::size_t lines() const {
    const auto t = text();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }
  // Adds and writes, as the client does after each root.
  void add(RootHistory& h, std::uint64_t version, std::uint8_t dir, std::uint8_t signer) {
    h.add(version, tree(dir), key(signer));
    h.flush(mu_);
  }
  RootHistory loaded(const store_proto::PublicKey& user) const {
    RootHistory h;
    h.load(path_, user);
    return h;
  }

  std::filesystem::path dir_, path_;
  std::mutex mu_;
};

TEST_F(RootHistoryTest, KeptAcrossALoadForItsUserOnly) {
  EXPECT_EQ(path_.filename(), "client.roots");
  RootHistory h;
  h.load(path_, key(1));
  add(h, 1, 1, 7);
  add(h, 2, 2, 8);
  add(h, 2, 9, 9);  // a version already recorded keeps its first root
  add(h, 5, 1, 7);
  EXPECT_EQ(text(), store_core::to_hex(key(1)) + "\n1 " + tree(1).hex() + " " + store_core::to_hex(key(7)) + "\n2 " +
                        tree(2).hex() + " " + store_core::to_hex(key(8)) + "\n5 " + tree(1).hex() + " " +
                        store_core::to_hex(key(7)) + "\n");

  auto again = loaded(key(1));
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again.at(2)->dir, tree(2));
  EXPECT_EQ(again.at(2)->signer, key(8));
  EXPECT_FALSE(again.at(3));
  EXPECT_TRUE(again.signed_by(key(8)));
  EXPECT_FALSE(again.signed_by(key(9)));
  // tree(1) was recorded at versions 1 and 5. Version 1 lies below 2, so this holds; nothing lies
  // below 1, and version 5 does not count, so the next check is false. The bound itself is
  // excluded.
  EXPECT_TRUE(again.older_with(tree(1), 2));
  EXPECT_FALSE(again.older_with(tree(1), 1));
  EXPECT_FALSE(again.older_with(tree(2), 2));

  // Another user's file counts as nothing seen, and the next root starts it anew.
  auto other = loaded(key(2));
  EXPECT_EQ(other.size(), 0u);
  add(other, 9, 3, 3);
  // Header plus version 9: the four lines written for key(1) were replaced, not appended to, which
  // is why key(1) then loads nothing.
  EXPECT_EQ(lines(), 2u);
  EXPECT_EQ(loaded(key(1)).size(), 0u);
  EXPECT_EQ(loaded(key(2)).size(), 1u);
}

TEST_F(RootHistoryTest, ATornOrDamagedFileKeepsWhatParsesAndIsRewritten) {
  {
    RootHistory h;
    h.load(path_, key(1));
    add(h, 1, 1, 7);
    add(h, 2, 2, 7);
  }
  std::ofstream(path_, std::ios::app) << "3 " << tree(3).hex().substr(0, 20);
  auto torn = loaded(key(1));
  EXPECT_EQ(torn.size(), 2u);
  add(torn, 4, 4, 7);
  // Header plus versions 1, 2 and 4. Appending straight onto the torn tail would also give four
  // newlines, so the reload below is what proves that version 4 got a line of its own.
  EXPECT_EQ(lines(), 4u);
  auto mended = loaded(key(1));
  EXPECT_EQ(mended.size(), 3u);
  EXPECT_TRUE(mended.at(4));

  // Removed meanwhile: the next root writes it again with its header.
  std::filesystem::remove(path_);
  add(mended, 6, 6, 7);
  EXPECT_EQ(loaded(key(1)).size(), 4u);
}

TEST_F(RootHistoryTest, HoldsTheNewestTenThousandAndCompactsItsFile) {
  RootHistory h;
  h.load(path_, key(1));
  const std::uint64_t total = 2 * RootHistory::kMax + 5;
  for (std::uint64_t v = 1; v <= total; ++v) add(h, v, static_cast<std::uint8_t>(v), 7);
  EXPECT_EQ(h.size(), RootHistory::kMax);
  // The kept range is total - kMax + 1 to total, so this is the newest version already dropped and
  // the next line asks for the oldest one kept.
  EXPECT_FALSE(h.at(total - RootHistory::kMax));
  EXPECT_TRUE(h.at(total - RootHistory::kMax + 1));
  // The file may lag behind memory: up to twice kMax versions plus the header, yet a reload still
  // yields just kMax.
  EXPECT_LE(lines(), 2 * RootHistory::kMax + 1);
  auto again = loaded(key(1));
  EXPECT_EQ(again.size(), RootHistory::kMax);
  EXPECT_TRUE(again.at(total));
}

TEST_F(RootHistoryTest, AFailedWriteIsMadeGoodWholeByTheNext) {
  RootHistory h;
  h.load(path_, key(1));
  add(h, 1, 1, 7);
  const std::string before = text();
  // A folder in the file's place: the append and the whole write both fail, memory keeps both.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  add(h, 2, 2, 7);
  add(h, 3, 3, 7);
  EXPECT_EQ(h.size(), 3u);
  // The file back as it was: an append of the next line alone would lose 2 and 3.
  std::filesystem::remove(path_);
  std::ofstream(path_, std::ios::binary) << before;
  add(h, 4, 4, 7);
  auto again = loaded(key(1));
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(again.newest(), 4u);
  EXPECT_TRUE(again.at(2));
}

TEST_F(RootHistoryTest, DroppedVersionsLeaveTheFileToo) {
  RootHistory h;
  h.load(path_, key(1));
  for (std::uint64_t v = 1; v <= 5; ++v) add(h, v, static_cast<std::uint8_t>(v), 7);
  h.drop_above(3);
  EXPECT_EQ(h.newest(), 3u);
  EXPECT_FALSE(h.at(4));
  h.flush(mu_);
  auto again = loaded(key(1));
  EXPECT_EQ(again.newest(), 3u);
  EXPECT_EQ(again.size(), 3u);
  // Appending goes on after the whole write.
  add(again, 9, 9, 7);
  // Header plus versions 1, 2, 3 and 9.
  EXPECT_EQ(lines(), 5u);
  EXPECT_EQ(loaded(key(1)).newest(), 9u);
}

TEST(RootHistoryMemory, WithoutAPathNothingIsWritten) {
  RootHistory h;
  h.load(std::nullopt, key(1));
  h.add(1, tree(1), key(7));
  EXPECT_FALSE(h.take_pending());
  EXPECT_TRUE(h.at(1));
  EXPECT_TRUE(h.signed_by(key(7)));
}

}  // namespace
}  // namespace store_client

/*
 * Runs the upload journal against real files: the tests build expected bytes from framed records,
 * let open, append and truncate_after work on the file, then compare the entries in memory with
 * the bytes on disk. A journal is a framed header holding two numbers, followed by framed entries,
 * and opening it keeps the longest intact run from the start. The last test kills a forked writer
 * and checks what a later open recovers.
 */
#include "store_client/data/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store_client/fs/file.h"
#include "store_core/blake3.h"

#include "test_dir.h"

namespace store_client {
namespace {

using store_core::Bytes;
using store_core::ByteSpan;
using store_proto::JournalEntry;
namespace fsys = std::filesystem;

store_core::Hash hash_of(std::uint8_t v) {
  store_core::Hash h;
  h.bytes.fill(v);
  return h;
}

// Fields vary with n so that a misplaced entry shows up in a comparison. The size checks below
// multiply the length of entry 0, so small values of n must all encode to the same length.
JournalEntry entry(std::uint32_t n) {
  const auto b = static_cast<std::uint8_t>(n);
  store_core::Stripe s{hash_of(b), 2, 1, 4096 + n, {hash_of(b + 1), hash_of(b + 2), hash_of(b + 3)},
                       store_core::StripeCode::Rs};
  store_proto::Bytes32 key;
  key.fill(b);
  return JournalEntry{s, key, 1000 + n};
}

Bytes framed_entry(std::uint32_t n) { return journal::frame(store_core::encode_to_vec(entry(n))); }
Bytes framed_header(std::uint64_t a, std::uint64_t b) {
  return journal::frame(store_proto::JournalHeader{a, b}.serialize());
}

Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class JournalDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_test_dir("journal");
    path_ = dir_ / "upload.journal";
  }
  void TearDown() override { fsys::remove_all(dir_); }

  void put(ByteSpan b) { ASSERT_TRUE(fs::write_atomic(path_, b)); }
  Bytes contents() { return *fs::read_file(path_); }

  fsys::path dir_;
  fsys::path path_;
};

TEST(JournalFrame, LayoutAndScan) {
  const Bytes payload = {1, 2, 3};
  const Bytes f = journal::frame(payload);
  const auto h = store_core::blake3::hash(payload);
  // A frame is a 4-byte little-endian length, the first 8 bytes of the payload's BLAKE3 hash, then
  // the payload.
  EXPECT_EQ(f, cat({Bytes{3, 0, 0, 0}, ByteSpan(h.bytes).first(8), payload}));

  const Bytes two = cat({f, journal::frame({})});
  // A record gives payload offset, payload length and end offset. The first payload starts at 12
  // and ends at 15; the empty second one has its own 12-byte header, so it starts and ends at 27.
  EXPECT_EQ(journal::scan(two), (std::vector<journal::Record>{{12, 3, 15}, {27, 0, 27}}));
  Bytes bad_check = two;
  // Byte 4 is the first byte of the check value. Damage to the first record also hides the intact
  // second one, because scanning stops there.
  bad_check[4] ^= 1;
  EXPECT_TRUE(journal::scan(bad_check).empty());
  EXPECT_EQ(journal::scan(ByteSpan(two).first(26)).size(), 1u);
  // A length running past the end stops the scan without reading beyond it.
  Bytes huge = f;
  // Byte 3 is the top byte of the length, which turns 3 into 0xff000003.
  huge[3] = 0xff;
  EXPECT_TRUE(journal::scan(huge).empty());
}

TEST_F(JournalDir, FreshJournalGetsAFlushedHeader) {
  for (bool empty_file : {false, true}) {
    fsys::remove(path_);
    // An empty file must be treated like a missing one. The removal above keeps the header written
    // in the first pass from reaching the second.
    if (empty_file) put({});
    auto j = journal::open(path_, 3, 4096);
    ASSERT_TRUE(j) << j.error().display();
    EXPECT_TRUE(j->entries.empty());
    EXPECT_EQ(contents(), framed_header(3, 4096));
  }
}

TEST_F(JournalDir, ReopenRecoversEntriesAndCutsTornTails) {
  const Bytes header = framed_header(3, 4096);
  const Bytes e0 = framed_entry(0), e1 = framed_entry(1), e2 = framed_entry(2);
  Bytes bad_check = e2;
  bad_check.back() ^= 1;
  // The length and check value of this frame are right, so only decoding its payload as an entry
  // can reject it.
  const Bytes not_an_entry = journal::frame(Bytes{0xff});

  struct Case {
    const char* what;
    Bytes file;
    std::size_t entries;
    std::size_t kept;
  };
  // Entries behind a bad record are dropped even when intact: with e1 after the damage, only e0
  // survives. A torn header leaves nothing to keep, so the file is started again and ends up one
  // full header long.
  const Case cases[] = {
      {"intact", cat({header, e0, e1, e2}), 3, header.size() + 3 * e0.size()},
      {"half a record header", cat({header, e0, e1, ByteSpan(e2).first(7)}), 2, header.size() + 2 * e0.size()},
      {"half a payload", cat({header, e0, e1, ByteSpan(e2).first(e2.size() - 5)}), 2, header.size() + 2 * e0.size()},
      {"bad check value", cat({header, e0, bad_check, e1}), 1, header.size() + e0.size()},
      {"undecodable entry", cat({header, e0, not_an_entry, e1}), 1, header.size() + e0.size()},
      {"torn header", Bytes(header.begin(), header.end() - 1), 0,
       header.size()},
  };
  for (const auto& c : cases) {
    put(c.file);
    auto j = journal::open(path_, 3, 4096);
    ASSERT_TRUE(j) << c.what;
    ASSERT_EQ(j->entries.size(), c.entries) << c.what;
    for (std::size_t i = 0; i < c.entries; ++i) EXPECT_EQ(j->entries[i], entry(static_cast<std::uint32_t>(i)));
    EXPECT_EQ(contents().size(), c.kept) << c.what;
    // Appending goes at the cut.
    ASSERT_TRUE(journal::append(*j, entry(7))) << c.what;
    // Had the new entry landed behind leftover torn bytes, this second open would stop before
    // reaching it.
    auto again = journal::open(path_, 3, 4096);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->entries.size(), c.entries + 1) << c.what;
    EXPECT_EQ(again->entries.back(), entry(7)) << c.what;
  }
}

TEST_F(JournalDir, AnotherUploadResetsTheFile) {
  put(cat({framed_header(3, 4096), framed_entry(0), framed_entry(1)}));
  // The first pair differs from the stored header only in its second number, and that is enough to
  // drop both entries. The second pair meets the header left by the first pass.
  for (auto [a, b] : {std::pair<std::uint64_t, std::uint64_t>{3, 4097}, {4, 4096}}) {
    auto j = journal::open(path_, a, b);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->entries.empty());
    EXPECT_EQ(contents(), framed_header(a, b));
  }
  // Garbage from the first byte is discarded too.
  put(Bytes(100, 0xab));
  auto j = journal::open(path_, 1, 2);
  ASSERT_TRUE(j);
  EXPECT_EQ(contents(), framed_header(1, 2));
}

TEST_F(JournalDir, TruncateAfter) {
  auto j = journal::open(path_, 1, 2);
  ASSERT_TRUE(j);
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(journal::append(*j, entry(i)));
  const std::size_t full = contents().size();

  // The argument is how many entries to keep, so a count equal to or above the four present
  // changes nothing.
  for (std::size_t n : {4u, 9u}) {
    ASSERT_TRUE(journal::truncate_after(*j, n));
    EXPECT_EQ(contents().size(), full) << n;
    EXPECT_EQ(j->entries.size(), 4u);
  }
  ASSERT_TRUE(journal::truncate_after(*j, 1));
  EXPECT_EQ(contents(), cat({framed_header(1, 2), framed_entry(0)}));
  EXPECT_EQ(j->entries.size(), 1u);
  ASSERT_TRUE(journal::append(*j, entry(5)));
  auto again = journal::open(path_, 1, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries, (std::vector<JournalEntry>{entry(0), entry(5)}));
  ASSERT_TRUE(journal::truncate_after(*again, 0));
  EXPECT_EQ(contents(), framed_header(1, 2));
}

// A writer killed at an arbitrary point loses nothing it had finished writing.
TEST_F(JournalDir, WriterKilledBetweenRecords) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or the kill, so it never runs the fixture's TearDown on
  // the directory the parent still needs.
  if (child == 0) {
    ::close(fds[0]);
    auto j = journal::open(path_, 9, 9);
    if (!j) ::_exit(1);
    for (std::uint32_t i = 0;; ++i) {
      if (!journal::append(*j, entry(i % 200))) ::_exit(1);
      // Reported only once the record is complete on disk.
      if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(1);
    }
  }
  ::close(fds[1]);
  std::uint32_t last = 0;
  for (int reports = 0; reports < 20; ++reports) ASSERT_EQ(::read(fds[0], &last, sizeof last), 4);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Reports written before the kill may still be in the pipe.
  std::uint32_t more;
  while (::read(fds[0], &more, sizeof more) == 4) last = more;
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal, not exit code 1, shows that no append or report had failed before the kill.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto j = journal::open(path_, 9, 9);
  ASSERT_TRUE(j);
  // The reported number is a zero-based index, so 19 means at least 20 records. There may be more,
  // since the child can die after an append but before its report.
  ASSERT_GE(j->entries.size(), last + 1u);
  for (std::size_t i = 0; i < j->entries.size(); ++i)
    ASSERT_EQ(j->entries[i], entry(static_cast<std::uint32_t>(i % 200))) << i;
}

}  // namespace
}  // namespace store_client

#include "store_client/data/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store_client/data/file.h"
#include "store_client/data/part_file.h"
#include "store_core/blake3.h"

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
    dir_ = fsys::path(::testing::TempDir()) /
           ("journal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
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
  EXPECT_EQ(f, cat({Bytes{3, 0, 0, 0}, ByteSpan(h.bytes).first(8), payload}));

  const Bytes two = cat({f, journal::frame({})});
  EXPECT_EQ(journal::scan(two), (std::vector<journal::Record>{{12, 3, 15}, {27, 0, 27}}));
  Bytes bad_check = two;
  bad_check[4] ^= 1;
  EXPECT_TRUE(journal::scan(bad_check).empty());
  EXPECT_EQ(journal::scan(ByteSpan(two).first(26)).size(), 1u);
  // A length running past the end stops the scan without reading beyond it.
  Bytes huge = f;
  huge[3] = 0xff;
  EXPECT_TRUE(journal::scan(huge).empty());
}

TEST_F(JournalDir, FreshJournalGetsAFlushedHeader) {
  for (bool empty_file : {false, true}) {
    fsys::remove(path_);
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
  const Bytes not_an_entry = journal::frame(Bytes{0xff});

  struct Case {
    const char* what;
    Bytes file;
    std::size_t entries;
    std::size_t kept;
  };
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
    auto again = journal::open(path_, 3, 4096);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->entries.size(), c.entries + 1) << c.what;
    EXPECT_EQ(again->entries.back(), entry(7)) << c.what;
  }
}

TEST_F(JournalDir, AnotherUploadResetsTheFile) {
  put(cat({framed_header(3, 4096), framed_entry(0), framed_entry(1)}));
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
  ASSERT_TRUE(WIFSIGNALED(status));

  auto j = journal::open(path_, 9, 9);
  ASSERT_TRUE(j);
  ASSERT_GE(j->entries.size(), last + 1u);
  for (std::size_t i = 0; i < j->entries.size(); ++i)
    ASSERT_EQ(j->entries[i], entry(static_cast<std::uint32_t>(i % 200))) << i;
}

// ---- part file ----

TEST_F(JournalDir, PartFileRecordsTheRunningTotal) {
  const auto part_path = dir_ / "x.part";
  const auto len_path = dir_ / "x.len";
  auto part = File::open_rw(part_path);
  ASSERT_TRUE(part);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  fs::ResumablePart pf(std::move(*part), len_path, 0, 10, [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); });
  EXPECT_EQ(pf.write(Bytes{1, 2, 3}), 3u);
  EXPECT_EQ(pf.write(Bytes{4, 5, 6, 7}), 4u);
  EXPECT_EQ(*fs::read_file(part_path), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(*fs::read_file(len_path), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 10}, {7, 10}}));
  EXPECT_EQ(pf.written(), 7u);

  // A failing write leaves the recorded total as it was.
  const int ro = ::open(part_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  fs::ResumablePart broken(File(ro), len_path, 7, 10);
  auto r = broken.write(Bytes{8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(broken.written(), 7u);
  EXPECT_EQ(*fs::read_file(len_path), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- file helpers ----

TEST_F(JournalDir, WriteAtomic) {
  const auto target = dir_ / "new" / "folder" / "f";
  ASSERT_TRUE(fs::write_atomic(target, Bytes{1}));
  ASSERT_TRUE(fs::write_atomic(target, Bytes{2, 3}, true));
  EXPECT_EQ(*fs::read_file(target), (Bytes{2, 3}));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  auto r = fs::write_atomic(dir_ / "folder/", Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "путь файла без имени");
}

TEST_F(JournalDir, MoveFile) {
  const auto a = dir_ / "a", b = dir_ / "b";
  ASSERT_TRUE(fs::write_atomic(a, Bytes{1, 2}));
  ASSERT_TRUE(fs::write_atomic(b, Bytes{9}));
  struct stat before;
  ::stat(a.c_str(), &before);
  ASSERT_TRUE(fs::move_file(a, b));
  EXPECT_FALSE(fsys::exists(a));
  EXPECT_EQ(*fs::read_file(b), (Bytes{1, 2}));
  struct stat after;
  ::stat(b.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rename, not a copy

  auto missing = fs::move_file(dir_ / "none", b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(missing.error().io_error()->code, ENOENT);
}

TEST_F(JournalDir, MoveFileAcrossVolumes) {
  const fsys::path other_volume = "/dev/shm";
  struct stat here, there;
  if (::stat(dir_.c_str(), &here) != 0 || ::stat(other_volume.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second volume to move to";
  const auto target = other_volume / ("journal-test-" + std::to_string(::getpid()));
  const auto src = dir_ / "src";
  ASSERT_TRUE(fs::write_atomic(src, Bytes{5, 6, 7}));
  ASSERT_TRUE(fs::move_file(src, target));
  EXPECT_FALSE(fsys::exists(src));
  EXPECT_EQ(*fs::read_file(target), (Bytes{5, 6, 7}));
  fsys::remove(target);
}

// Owner-only files of the program's own; the one moved onto a caller's target gets what a new
// file of the user's would.
TEST_F(JournalDir, ModesOfTheProgramsFilesAndOfAMovedFile) {
  auto j = journal::open(path_, 1, 2);
  ASSERT_TRUE(j) << j.error().display();
  const auto plain = dir_ / "plain";
  ASSERT_TRUE(fs::write_atomic(plain, Bytes{1}));
  ASSERT_TRUE(fs::create_private_dir(dir_ / "a/b"));
  const auto mode_of = [](const fsys::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(plain), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a/b"), 0700u);

  const mode_t old_mask = ::umask(027);
  EXPECT_EQ(fs::new_file_mode(), 0640u);
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied" : "renamed");
    fs::set_move_seam({copy, nullptr});
    ASSERT_TRUE(fs::write_atomic(plain, Bytes{1}));
    ASSERT_TRUE(fs::move_file(plain, dir_ / "target"));
    EXPECT_EQ(mode_of(dir_ / "target"), 0640u);
  }
  fs::set_move_seam({});
  ::umask(old_mask);
}

// Across volumes the target keeps the old file until the new one is whole, and every failure
// names the target the caller gave.
TEST_F(JournalDir, MoveFileFailuresKeepTheTargetAndNameIt) {
  const Bytes fresh(3 << 20, 7);
  const Bytes old{9, 9, 9};
  struct Case {
    const char* what;
    bool copy;
    fsys::path target;
    bool full = false;
    int code = 0;
  };
  const Case cases[] = {
      {"a folder in its place", false, dir_ / "folder", false, EISDIR},
      {"a folder in its place, across volumes", true, dir_ / "folder", false, EISDIR},
      {"its folder missing", false, dir_ / "missing/t", false, ENOENT},
      {"its folder missing, across volumes", true, dir_ / "missing/t", false, ENOENT},
      {"the volume full after the first block", true, dir_ / "kept", true, ENOSPC},
      {"replaced across volumes", true, dir_ / "kept"},
  };
  fsys::create_directories(dir_ / "folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto source = dir_ / "source";
    ASSERT_TRUE(fs::write_atomic(source, fresh));
    ASSERT_TRUE(fs::write_atomic(dir_ / "kept", old));
    fs::MoveSeam seam;
    seam.always_copy = c.copy;
    std::uint64_t blocks = 0;
    seam.after_block = [&](std::uint64_t) -> std::expected<void, store_core::IoError> {
      ++blocks;
      if (c.full) return std::unexpected(store_core::IoError::from_errno(ENOSPC));
      return {};
    };
    fs::set_move_seam(seam);
    auto r = fs::move_file(source, c.target);
    fs::set_move_seam({});
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*fs::read_file(c.target), fresh);
      EXPECT_GT(blocks, 1u);
      EXPECT_FALSE(fsys::exists(source));
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().io_error(), nullptr);
      EXPECT_EQ(r.error().io_error()->code, c.code);
      EXPECT_EQ(r.error().io_error()->text.rfind(c.target.string() + ": ", 0), 0u) << r.error().display();
      EXPECT_EQ(*fs::read_file(source), fresh);
      if (c.full) {
        EXPECT_EQ(r.error().io_error()->kind, store_core::IoError::Kind::StorageFull);
      }
    }
    EXPECT_EQ(*fs::read_file(dir_ / "kept"), c.full || c.code != 0 ? old : fresh) << "the old target";
    // Nothing half-copied is left beside the target.
    for (const auto& e : fsys::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().rfind(".store-part-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace store_client

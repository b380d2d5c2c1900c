// The file helpers: the part file's running total, atomic replacement, moves (across volumes
// too, with the failures that keep the target) and the modes of the program's own files.

#include "store_client/fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store_client/data/journal.h"
#include "store_client/data/part_file.h"

#include "test_dir.h"

namespace store_client {
namespace {

using store_core::Bytes;
namespace fsys = std::filesystem;

// Each test runs in a folder of its own, made before it and deleted with its contents after it.
// Whatever a test puts elsewhere, such as a file on another volume, it has to remove itself.
class FileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_test_dir("file");
  }
  void TearDown() override { fsys::remove_all(dir_); }

  fsys::path dir_;
};

// ---- part file ----

TEST_F(FileDir, PartFileRecordsTheRunningTotal) {
  const auto part_path = dir_ / "x.part";
  const auto len_path = dir_ / "x.len";
  auto part = File::open_rw(part_path);
  ASSERT_TRUE(part);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The part starts with 0 bytes done out of 10. The callback gets the running total and the
  // expected length, not the size of the last write: writes of 3 and 4 bytes give {3, 10} and then
  // {7, 10}.
  fs::ResumablePart pf(std::move(*part), len_path, 0, 10, [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); });
  EXPECT_EQ(pf.write(Bytes{1, 2, 3}), 3u);
  EXPECT_EQ(pf.write(Bytes{4, 5, 6, 7}), 4u);
  EXPECT_EQ(*fs::read_file(part_path), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  // The length file holds the total as eight bytes, lowest first, and is overwritten rather than
  // appended to: after both writes it is a single 7.
  EXPECT_EQ(*fs::read_file(len_path), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 10}, {7, 10}}));
  EXPECT_EQ(pf.written(), 7u);

  // A failing write leaves the recorded total as it was.
  const int ro = ::open(part_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  // Resumes at 7 on a descriptor opened for reading, so the write is refused. The total must move
  // neither in memory nor in the length file, or a later resume would count a byte that was not
  // stored.
  fs::ResumablePart broken(File(ro), len_path, 7, 10);
  auto r = broken.write(Bytes{8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(broken.written(), 7u);
  EXPECT_EQ(*fs::read_file(len_path), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- file helpers ----

TEST_F(FileDir, WriteAtomic) {
  // Neither "new" nor "folder" exists yet, so the first write has to create both levels.
  const auto target = dir_ / "new" / "folder" / "f";
  ASSERT_TRUE(fs::write_atomic(target, Bytes{1}));
  ASSERT_TRUE(fs::write_atomic(target, Bytes{2, 3}, true));
  EXPECT_EQ(*fs::read_file(target), (Bytes{2, 3}));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the folder after two writes shows that the second replaced the first and that no
  // temporary file stayed behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  // A path ending in a slash has an empty last component, so there is no file name to write under.
  // The refusal is about the path itself, not an error from the system.
  auto r = fs::write_atomic(dir_ / "folder/", Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "путь файла без имени");
}

TEST_F(FileDir, MoveFile) {
  const auto a = dir_ / "a", b = dir_ / "b";
  ASSERT_TRUE(fs::write_atomic(a, Bytes{1, 2}));
  ASSERT_TRUE(fs::write_atomic(b, Bytes{9}));
  // The inode is taken before the move because the source name is gone afterwards. An equal inode
  // on the target is what tells a rename from a copy with the same bytes.
  struct stat before;
  ::stat(a.c_str(), &before);
  ASSERT_TRUE(fs::move_file(a, b));
  EXPECT_FALSE(fsys::exists(a));
  EXPECT_EQ(*fs::read_file(b), (Bytes{1, 2}));
  struct stat after;
  ::stat(b.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rename, not a copy

  // The errno of the failed move stays available through io_error(), so a caller can tell a
  // missing source from other failures.
  auto missing = fs::move_file(dir_ / "none", b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(missing.error().io_error()->code, ENOENT);
}

TEST_F(FileDir, MoveFileAcrossVolumes) {
  const fsys::path other_volume = "/dev/shm";
  struct stat here, there;
  // With equal device numbers a plain rename would succeed and the copying path would not run, so
  // the test is skipped instead of passing without having checked it.
  if (::stat(dir_.c_str(), &here) != 0 || ::stat(other_volume.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second volume to move to";
  // This file lies outside the fixture's folder, so TearDown does not reach it and the test
  // removes it below. The process id keeps runs at the same time from sharing a name.
  const auto target = other_volume / ("file-test-" + std::to_string(::getpid()));
  const auto src = dir_ / "src";
  ASSERT_TRUE(fs::write_atomic(src, Bytes{5, 6, 7}));
  ASSERT_TRUE(fs::move_file(src, target));
  EXPECT_FALSE(fsys::exists(src));
  EXPECT_EQ(*fs::read_file(target), (Bytes{5, 6, 7}));
  fsys::remove(target);
}

// Owner-only files of the program's own; the one moved onto a caller's target gets what a new
// file of the user's would.
TEST_F(FileDir, ModesOfTheProgramsFilesAndOfAMovedFile) {
  const auto journal_path = dir_ / "upload.journal";
  auto j = journal::open(journal_path, 1, 2);
  ASSERT_TRUE(j) << j.error().display();
  const auto plain = dir_ / "plain";
  ASSERT_TRUE(fs::write_atomic(plain, Bytes{1}));
  ASSERT_TRUE(fs::create_private_dir(dir_ / "a/b"));
  const auto mode_of = [](const fsys::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(journal_path), 0600u);
  EXPECT_EQ(mode_of(plain), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a/b"), 0700u);

  // The mask belongs to the whole process, so the old one is put back at the end. With 027 a new
  // file gets 0666 without the masked bits, which is 0640; that differs from the private 0600 and
  // so shows which rule was applied.
  const mode_t old_mask = ::umask(027);
  EXPECT_EQ(fs::new_file_mode(), 0640u);
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied" : "renamed");
    // Setting the first field forces the copying path even on one volume, so both ways of moving
    // are checked without a second volume.
    fs::set_move_seam({copy, nullptr});
    // The source is written anew in each round because the move takes it away. It starts as 0600,
    // so the 0640 seen on the target must come from the move.
    ASSERT_TRUE(fs::write_atomic(plain, Bytes{1}));
    ASSERT_TRUE(fs::move_file(plain, dir_ / "target"));
    EXPECT_EQ(mode_of(dir_ / "target"), 0640u);
  }
  // The seam outlives the test, so it is cleared here; otherwise later moves in this process would
  // go on copying.
  fs::set_move_seam({});
  ::umask(old_mask);
}

// On a read-only volume the mode cannot be narrowed: it goes on only while nothing there is
// readable by group or others (keys and plain text lie in such a folder), else it names what is.
TEST_F(FileDir, TightenModeOnAReadOnlyVolumeRefusesWhatOthersMayRead) {
  struct Case {
    const char* name;
    unsigned folder, sub, key;
    // A null pointer and an empty string mean different things here: null expects success, while
    // "" expects a refusal that names the folder alone.
    const char* open;  // what the refusal names below the folder: "" the folder itself; none: it goes on
  };
  // To read the key, someone needs the execute bit on both folders and the read bit on the file.
  // In the second row 0711 lets others into the folder but 0700 stops them at "sub", so the key's
  // 0644 does no harm; in the fourth, 0711 twice and 0604 leave it open. A read bit on a folder
  // that can be reached counts too, since it lets the names be listed.
  const Case cases[] = {
      {"nobody else may pass", 0700, 0755, 0644, nullptr},
      {"others may pass, not into the inner folder", 0711, 0700, 0644, nullptr},
      {"others may pass everywhere, the key is the owner's", 0711, 0711, 0600, nullptr},
      {"others may pass everywhere and read the key", 0711, 0711, 0604, "sub/key"},
      {"the group may pass everywhere and read the key", 0710, 0710, 0640, "sub/key"},
      {"others may list the inner folder", 0711, 0705, 0600, "sub"},
      {"others may list the folder", 0705, 0700, 0600, ""},
  };
  const fsys::path v = dir_ / "v";
  fsys::create_directories(v / "sub");
  ASSERT_TRUE(fs::write_atomic(v / "sub/key", Bytes{1}));
  // A link is not followed: what it names is not the folder's.
  fsys::create_symlink("/etc/passwd", v / "link");
  for (const Case& c : cases) {
    // The modes have to be set before the mount below, because a read-only volume refuses chmod.
    SCOPED_TRACE(c.name);
    ::chmod(v.c_str(), c.folder);
    ::chmod((v / "sub").c_str(), c.sub);
    ::chmod((v / "sub/key").c_str(), c.key);
    // Declared before the mounts, so that skipping, continuing or a failed assertion all undo
    // them. If the folder stayed mounted read-only, the next round's chmod calls would fail and
    // TearDown could not delete it. Where nothing was mounted, the call just fails.
    struct Unmount {
      fsys::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{v};
    // Binding the folder onto itself turns it into a mount point of its own, so that it alone can
    // be made read-only. This needs privileges, hence the skip.
    if (::mount(v.c_str(), v.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    // The read-only flag takes a second call, since a plain bind mount ignores it.
    if (::mount(nullptr, v.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
    auto r = fs::tighten_mode(v, 0700);
    struct stat st {};
    ASSERT_EQ(::stat(v.c_str(), &st), 0);
    // The mode must be unchanged even where the call succeeds: success here means the wider mode
    // was tolerated, not that it was narrowed.
    EXPECT_EQ(st.st_mode & 0777, c.folder);
    if (!c.open) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EROFS);
    const std::string text = r.error().display();
    EXPECT_NE(text.find(v.string()), std::string::npos) << text;
    if (*c.open) {
      EXPECT_NE(text.find((v / c.open).string()), std::string::npos) << text;
    }
    // The link's target is commonly readable by everyone, so a walk that followed links would
    // report it.
    EXPECT_EQ(text.find("passwd"), std::string::npos) << text;
  }
  // Writable, the folder is narrowed whatever lies in it.
  ASSERT_TRUE(fs::tighten_mode(v, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(v.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Across volumes the target keeps the old file until the new one is whole, and every failure
// names the target the caller gave.
TEST_F(FileDir, MoveFileFailuresKeepTheTargetAndNameIt) {
  // 3 MiB is more than one copy block, so the failure after the first block strikes a copy that is
  // truly half done.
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
    // Called after a block has been copied; returning ENOSPC imitates a volume that fills up
    // midway without having to fill one.
    seam.after_block = [&](std::uint64_t) -> std::expected<void, store_core::IoError> {
      ++blocks;
      if (c.full) return std::unexpected(store_core::IoError::from_errno(ENOSPC));
      return {};
    };
    fs::set_move_seam(seam);
    auto r = fs::move_file(source, c.target);
    // Cleared before the assertions, since a failing one leaves the test at once and the seam
    // would keep a callback referring to locals that are gone.
    fs::set_move_seam({});
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*fs::read_file(c.target), fresh);
      // More than one block proves that the copying path ran and that the hook was called along
      // the way.
      EXPECT_GT(blocks, 1u);
      EXPECT_FALSE(fsys::exists(source));
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().io_error(), nullptr);
      EXPECT_EQ(r.error().io_error()->code, c.code);
      // rfind with position 0 is a prefix test: the message has to start with the path the caller
      // gave, not with that of a temporary file.
      EXPECT_EQ(r.error().io_error()->text.rfind(c.target.string() + ": ", 0), 0u) << r.error().display();
      EXPECT_EQ(*fs::read_file(source), fresh);
      if (c.full) {
        EXPECT_EQ(r.error().io_error()->kind, store_core::IoError::Kind::StorageFull);
      }
    }
    // Where the move fails, "kept" must hold the old bytes, also in the rows that aim at another
    // target; the new bytes appear just in the row that succeeds.
    EXPECT_EQ(*fs::read_file(dir_ / "kept"), c.full || c.code != 0 ? old : fresh) << "the old target";
    // Nothing half-copied is left beside the target.
    for (const auto& e : fsys::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().rfind(".store-part-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace store_client

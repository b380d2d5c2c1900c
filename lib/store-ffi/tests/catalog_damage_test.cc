// Catalogue files that are no database any more, and full disks.

#include <sqlite3.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

#include "catalog_fixture.h"
#include "counting_vfs.h"
#include "catalog/database.h"
#include "support/log_capture.h"
#include "veltrane/platform/file_lock.h"

namespace store_ffi::testing {
namespace {

namespace fs = std::filesystem;
using K = SessionError::Kind;

// Each line with its level first.
struct WarningLog : veltrane::testing::LogCapture {
  WarningLog() : veltrane::testing::LogCapture("%l %v") {}
};

// The value, or a failure that shows the error.
template <class T>
T ok(Result<T> r) {
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a result. After a
  // failure the test goes on with a default value.
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : T{};
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::string> copies_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(catalog::kDamagedPrefix)) out.push_back(name);
  }
  // Directory order is unspecified. Sorted, a copy comes before its own "-shm" and "-wal", since
  // its name is their prefix; the tests index the result on that basis.
  std::sort(out.begin(), out.end());
  return out;
}

// A catalogue of a few hundred entries, so the file spans many pages.
void fill(Catalog& c) {
  ASSERT_TRUE(c.reset(Anchor{7, hash_of(7)}));
  std::vector<ItemRecord> records;
  // Names padded to 120 characters make 400 * 120 = 48,000 bytes of names alone, more than eleven
  // pages of 4096.
  for (std::uint32_t i = 0; i < 400; ++i) records.push_back(file(100 + i, ItemId::root(), fmt::format("{:0>120}", i)));
  ASSERT_TRUE(c.put_listing(ItemId::root(), hash_of(7), records));
}

// A read that walks every page of the tree.
Result<std::size_t> walk(Catalog& c) {
  // The limit of 5000 is above the 400 entries that fill writes, so one call reads them in full. A
  // folder without a stored listing counts as 0.
  auto page = c.children(ItemId::root(), std::nullopt, 5000);
  if (!page) return std::unexpected(page.error());
  return *page ? (*page)->records.size() : 0;
}

struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
  // The open finds it; otherwise the first read that meets the bad page does.
  bool at_open;
  // The exact message the failing call must show.
  const char* text;
};

// The first three damages touch the header or the length, which the open notices. The last one
// clears a whole page and leaves header and size intact, so the open passes and a read has to
// stumble on it. Its offset is rounded to a page start: a file of 409,600 bytes has 100 pages, so
// page index 50 at offset 204,800 is cleared. This counts on pages of 4096 bytes.
const Damage kDamages[] = {
    {"flipped header", [](Bytes& b) { b[0] ^= 0xff; }, true, "file is not a database"},
    {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }, true, "database disk image is malformed"},
    {"text in its place",
     [](Bytes& b) {
       const std::string t = "это не база данных\n";
       b.assign(t.begin(), t.end());
     },
     true, "file is not a database"},
    {"a page in the middle zeroed",
     [](Bytes& b) { std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(b.size() / 4096 / 2 * 4096), 4096, 0); }, false,
     "database disk image is malformed"},
};

// Supplies a catalogue file with known bad bytes. The bytes are returned so that a test can check
// that the file, or the copy moved aside, still holds exactly these.
class Damaged : public CatalogTest {
 protected:
  // A filled catalogue, closed, then damaged; an older copy lies beside it.
  Bytes damage(const Damage& d) {
    fill(*catalog_);
    Bytes bytes = read_file(catalog_->path());
    d.apply(bytes);
    write_file(catalog_->path(), bytes);
    // This earlier copy and its "-wal" count as two entries in copies_in. They must survive as
    // long as nothing is set aside and be gone once a new copy is made.
    write_file(folder_ / (std::string(catalog::kDamagedPrefix) + "20200101T000000Z.db"), Bytes(10, 1));
    write_file(folder_ / (std::string(catalog::kDamagedPrefix) + "20200101T000000Z.db-wal"), Bytes(10, 1));
    return bytes;
  }
};

TEST_F(Damaged, IsSetAsideAndBuiltAfreshWhileAllowed) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    // Run by hand to give each damage a new folder: the folder's name depends on the process and
    // the test, not on the loop step.
    TearDown();
    SetUp();
    const Bytes bad = damage(d);
    catalog_->allow_set_aside(true);
    WarningLog log;
    if (!d.at_open) {
      // The read that meets the damage fails; the next open replaces the file.
      auto failed = walk(*catalog_);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), K::Internal);
      EXPECT_EQ(failed.error().display(), d.text);
      // Still the two old files: the failed read has only noted the damage and moved nothing.
      EXPECT_TRUE(copies_in(folder_).size() == 2);
    }
    // This call opens the file anew. An absent anchor shows that an empty catalogue has taken the
    // place of the bad one.
    EXPECT_EQ(ok(catalog_->meta_get("anchor")), std::nullopt);
    EXPECT_EQ(ok(walk(*catalog_)), 0u);

    const auto copies = copies_in(folder_);
    ASSERT_GE(copies.size(), 1u);
    const std::string& copy = copies.front();
    // The prefix, 16 characters of time stamp in the form 20200101T000000Z, and ".db".
    EXPECT_EQ(copy.size(), catalog::kDamagedPrefix.size() + 16 + 3) << copy;
    EXPECT_TRUE(copy.ends_with("Z.db")) << copy;
    EXPECT_NE(copy, std::string(catalog::kDamagedPrefix) + "20200101T000000Z.db");
    EXPECT_EQ(read_file(folder_ / copy), bad);
    // The new copy may have side files, but nothing else may remain, so the copy from 2020 has
    // been removed.
    for (const auto& other : copies) EXPECT_TRUE(other.starts_with(copy)) << other;
    EXPECT_TRUE(fs::exists(folder_ / catalog::kLockName));
    EXPECT_NE(log.text().find("warning store_ffi::catalog: каталог повреждён"), std::string::npos) << log.text();

    // The fresh catalogue works like any other.
    ASSERT_TRUE(catalog_->put_item(file(5, ItemId::root(), "a")));
    EXPECT_EQ(catalog_->get_item(id_of(5)).value()->record.name, "a");
  }
}

TEST_F(Damaged, StaysUntouchedWhileNotAllowedAndIsReplacedOnceItIs) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    TearDown();
    SetUp();
    const Bytes bad = damage(d);
    // The second round meets damage that is already known and must give the same error, still
    // without touching the file.
    for (int i = 0; i < 2; ++i) {
      auto r = walk(*catalog_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::Internal);
      EXPECT_EQ(r.error().display(), d.text);
    }
    EXPECT_EQ(read_file(catalog_->path()), bad);
    EXPECT_EQ(copies_in(folder_).size(), 2u);
    // Once allowed, the damage already seen is enough: the next open moves the file aside with
    // its "-wal" and "-shm" before SQLite looks at them.
    write_file(side("-wal"), Bytes(100, 7));
    write_file(side("-shm"), Bytes(100, 8));
    catalog_->allow_set_aside(true);
    EXPECT_EQ(ok(walk(*catalog_)), 0u);
    const auto copies = copies_in(folder_);
    // The database and its two side files; the older pair is gone.
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(read_file(folder_ / copies[0]), bad);
    EXPECT_EQ(copies[1], copies[0] + "-shm");
    EXPECT_EQ(read_file(folder_ / copies[1]), Bytes(100, 8));
    EXPECT_EQ(copies[2], copies[0] + "-wal");
    EXPECT_EQ(read_file(folder_ / copies[2]), Bytes(100, 7));
  }
}

// Without the session's word, the catalogue takes "net.lock" itself when nobody holds it.
TEST_F(Damaged, ReplacedOnlyWhenNetLockIsFree) {
  CatalogSettings s = short_retry();
  s.net_lock = folder_ / "net.lock";
  catalog_ = make(s);
  // This damage is found at the open, so a plain meta_get is enough to trigger it.
  const Bytes bad = damage(kDamages[2]);
  {
    // Held until the end of this block. While another holder has the lock, the catalogue must
    // report the damage and leave the file in place.
    auto other = veltrane::platform::FileLock::try_lock(s.net_lock, veltrane::platform::LockForm::Range);
    ASSERT_TRUE(other);
    auto r = catalog_->meta_get("anchor");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "file is not a database");
    EXPECT_EQ(read_file(catalog_->path()), bad);
  }
  // The same call now finds the lock free and may replace the file.
  EXPECT_EQ(ok(catalog_->meta_get("anchor")), std::nullopt);
  const auto copies = copies_in(folder_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(folder_ / copies[0]), bad);
  // Let go again, and left where it was.
  EXPECT_TRUE(veltrane::platform::FileLock::try_lock(s.net_lock, veltrane::platform::LockForm::Range));
}

// Setting aside is allowed throughout, so the kind of failure alone has to keep the file where it
// is. Three cases follow: a lock held elsewhere, a folder under the file's name, and a full disk.
TEST_F(CatalogTest, FailuresThatAreNoDamageNeverSetTheFileAside) {
  catalog_->allow_set_aside(true);
  // Held by another handle: Busy, and the (damaged) file is not even looked at.
  write_file(catalog_->path(), Bytes(5000, 'x'));
  {
    auto held = veltrane::platform::FileLock::try_lock(folder_ / catalog::kLockName,
                                                       veltrane::platform::LockForm::NoSharing);
    ASSERT_TRUE(held);
    auto r = catalog_->meta_get("anchor");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Busy);
    EXPECT_EQ(read_file(catalog_->path()), Bytes(5000, 'x'));
  }
  fs::remove(catalog_->path());
  // Cannot be opened at all: the name is taken by a folder.
  fs::create_directory(catalog_->path());
  auto r = catalog_->meta_get("anchor");
  ASSERT_FALSE(r);
  // The same kind as for damage, yet the folder must stay: the error kind alone does not decide
  // about setting aside.
  EXPECT_EQ(r.error().kind(), K::Internal);
  EXPECT_TRUE(fs::is_directory(catalog_->path()));
  fs::remove(catalog_->path());
  // A full disk.
  catalog_ = make(counting(short_retry()));
  // This is a new catalogue object, so it has to be given the permission again.
  catalog_->allow_set_aside(true);
  ASSERT_TRUE(catalog_->reset(Anchor{3, hash_of(3)}));
  g_write_errno = ENOSPC;
  g_write_fault = SQLITE_IOERR_WRITE;
  auto full = catalog_->put_item(file(5, ItemId::root(), "a"));
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the global
  // fault would stay on for later ones.
  g_write_fault = 0;
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), K::NoSpace);
  EXPECT_TRUE(copies_in(folder_).empty());
  EXPECT_EQ(ok(catalog_->meta_get("anchor")), catalog::encode_anchor(Anchor{3, hash_of(3)}));
}

// ---- full disks ----

struct WriteFault {
  // One simulated write failure: the SQLite code returned, the errno that goes with it, and the
  // error kind the catalogue must make of them.
  const char* name;
  int result;
  int err;
  K kind;
};

// The last three faults share one SQLite code, so errno must decide: ENOSPC and EDQUOT mean no
// space, EIO an internal error.
TEST_F(CatalogTest, FullDiskIsNoSpaceAndChangesNothing) {
  catalog_ = make(counting(short_retry()));
  ASSERT_TRUE(catalog_->reset(Anchor{3, hash_of(3)}));
  const WriteFault faults[] = {
      {"SQLite's full disk", SQLITE_FULL, 0, K::NoSpace},
      {"I/O error from ENOSPC", SQLITE_IOERR_WRITE, ENOSPC, K::NoSpace},
      {"I/O error from EDQUOT", SQLITE_IOERR_WRITE, EDQUOT, K::NoSpace},
      {"any other I/O error", SQLITE_IOERR_WRITE, EIO, K::Internal},
  };
  const ItemRecord f = dir(10, ItemId::root(), "F", 100);
  const std::vector<ItemRecord> children = {file(11, f.id, "a"), file(12, f.id, "b")};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    g_write_errno = fault.err;
    g_write_fault = fault.result;
    // The three ways of writing run one after another while the fault is on, so none of them may
    // get through or leave a part behind.
    const Result<void> results[] = {
        catalog_->put_item(f),
        catalog_->put_listing(ItemId::root(), hash_of(3), {f}),
        catalog_->apply_changes(ChangeBatch{{f}, {}, {}}, Anchor{4, hash_of(4)}),
    };
    g_write_fault = 0;
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), fault.kind);
      if (fault.kind == K::NoSpace) {
        EXPECT_TRUE(r.error().display().starts_with("нет места: ")) << r.error().display();
      }
    }
    // Neither the record nor the anchor 4 of the failed batch may be visible; the anchor is still
    // 3.
    EXPECT_EQ(catalog_->get_item(f.id).value(), std::nullopt);
    EXPECT_EQ(ok(catalog_->meta_get("anchor")), catalog::encode_anchor(Anchor{3, hash_of(3)}));
  }
  // The same catalogue object has to work again once writes succeed, without being rebuilt.
  ASSERT_TRUE(catalog_->put_item(f));
  ASSERT_TRUE(catalog_->put_listing(f.id, f.blob, children));
  EXPECT_EQ(catalog_->children(f.id, std::nullopt, 10).value()->records.size(), 2u);
}

// A real full file system: a small tmpfs where the test may mount one.
class SmallDisk : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    mount_ = folder_ / "small";
    fs::create_directory(mount_);
    // Mounting needs privileges. Where it is refused the test is skipped, and mounted_ stays false
    // so that TearDown does not unmount.
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=512k") != 0) {
      GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    catalog_ = std::make_shared<Catalog>(mount_, short_retry());
  }
  void TearDown() override {
    // The order matters: close the catalogue, detach the mount, then let the base class delete the
    // folder that contained it.
    catalog_.reset();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    CatalogTest::TearDown();
  }
  // Takes every free byte.
  void fill_disk() {
    std::ofstream out(mount_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // Flushing after each block brings a full disk to light at once and ends the loop.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, FullTmpfsIsNoSpaceAndTheCatalogueStaysAsItWas) {
  ASSERT_TRUE(catalog_->reset(Anchor{3, hash_of(3)}));
  fill_disk();
  std::vector<ItemRecord> records;
  // 300 names of 200 characters are 60,000 bytes, which cannot fit once the filler has taken the
  // space.
  for (std::uint32_t i = 0; i < 300; ++i) records.push_back(file(100 + i, ItemId::root(), fmt::format("{:0>200}", i)));
  auto r = catalog_->put_listing(ItemId::root(), hash_of(3), records);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NoSpace) << r.error().display();
  EXPECT_TRUE(copies_in(mount_).empty());
  fs::remove(mount_ / "filler");
  EXPECT_EQ(ok(catalog_->meta_get("anchor")), catalog::encode_anchor(Anchor{3, hash_of(3)}));
  EXPECT_EQ(ok(walk(*catalog_)), 0u);
  // With the filler gone, the very same write must succeed, which shows that the failure left
  // nothing broken.
  ASSERT_TRUE(catalog_->put_listing(ItemId::root(), hash_of(3), records));
  EXPECT_EQ(ok(walk(*catalog_)), 300u);
}

}  // namespace
}  // namespace store_ffi::testing

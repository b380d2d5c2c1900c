/*
 * Checks that a lock file has either one exclusive holder or several shared ones, and that locking
 * leaves its bytes alone. try_lock takes the exclusive lock in one of two forms and makes a
 * missing file; try_share needs the file to exist. A conflict is reported as Busy and a path that
 * cannot be opened as System, so a caller can tell a held lock from a bad path. Handles within one
 * process conflict too, so no test here needs a second process.
 */
#include <fstream>
#include <iterator>
#include <string>

#include "contract/contract.h"
#include "veltrane/platform/file_lock.h"

namespace veltrane::platform::contract {

namespace {

std::string content(const std::filesystem::path& p) {
  // Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty
  // string, which fails the comparison with "keep".
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* form_name(LockForm f) { return f == LockForm::Range ? "Range" : "NoSharing"; }

TEST(FileLock, OneHandleAtATimeWhateverTheForms) {
  const LockForm forms[] = {LockForm::Range, LockForm::NoSharing};
  // All four pairs run, since a Range lock must also keep out a NoSharing one and the reverse.
  // Each pair gets a folder of its own.
  for (LockForm first : forms) {
    for (LockForm second : forms) {
      SCOPED_TRACE(std::string(form_name(first)) + " then " + form_name(second));
      const auto path = fresh_dir("lock") / "x.lock";
      { std::ofstream(path, std::ios::binary) << "keep"; }

      auto held = FileLock::try_lock(path, first);
      ASSERT_TRUE(held) << held.error().debug();
      EXPECT_TRUE(held->held());
      auto other = FileLock::try_lock(path, second);
      ASSERT_FALSE(other) << "a second handle in the same process must conflict";
      EXPECT_EQ(other.error().kind(), Error::Kind::Busy) << other.error().debug();
      EXPECT_NE(other.error().code(), 0u);

      // A move hands the lock on; only the last owner's end releases it.
      FileLock moved = std::move(*held);
      EXPECT_FALSE(held->held());
      EXPECT_TRUE(moved.held());
      // The move emptied held, so this release must do nothing: the next try_lock still has to
      // meet the lock in moved.
      held->release();
      EXPECT_FALSE(FileLock::try_lock(path, second)) << "releasing a moved-from handle freed the lock";

      moved.release();
      EXPECT_FALSE(moved.held());
      auto again = FileLock::try_lock(path, second);
      ASSERT_TRUE(again) << again.error().debug();
      again->release();
      EXPECT_EQ(content(path), "keep") << "locking truncated or removed the file";
    }
  }
}

TEST(FileLock, CreatesAMissingFileAndFailsOtherwiseWithoutBusy) {
  const auto dir = fresh_dir("lock");
  {
    // The block ends this handle's life, and with it the lock, before the file is looked for.
    auto made = FileLock::try_lock(dir / "new.lock", LockForm::Range);
    ASSERT_TRUE(made) << made.error().debug();
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "new.lock")) << "the lock file is kept after release";
  for (LockForm form : {LockForm::Range, LockForm::NoSharing}) {
    SCOPED_TRACE(form_name(form));
    // The parent folder is absent, so the file cannot be made. Busy here would have a caller wait
    // for a holder that does not exist.
    auto missing = FileLock::try_lock(dir / "no" / "such.lock", form);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::System) << missing.error().debug();
    EXPECT_NE(missing.error().code(), 0u);
  }
}

// Shared holders (a reader of a folder it cannot write) sit beside each other, never beside an
// exclusive one, whichever came first.
TEST(FileLock, SharedHoldersKeepTheExclusiveOneOutAndTheReverse) {
  const LockForm forms[] = {LockForm::Range, LockForm::NoSharing};
  for (LockForm form : forms) {
    SCOPED_TRACE(form_name(form));
    const auto path = fresh_dir("lock") / "x.lock";
    { std::ofstream(path, std::ios::binary) << "keep"; }

    auto first = FileLock::try_share(path);
    ASSERT_TRUE(first) << first.error().debug();
    auto second = FileLock::try_share(path);
    ASSERT_TRUE(second) << second.error().debug();
    auto writer = FileLock::try_lock(path, form);
    ASSERT_FALSE(writer) << "an exclusive lock was taken beside shared ones";
    EXPECT_EQ(writer.error().kind(), Error::Kind::Busy) << writer.error().debug();
    first->release();
    // Two shared holders less one leaves one: the first release must not drop the lock of both.
    EXPECT_FALSE(FileLock::try_lock(path, form)) << "one shared holder left must still keep it out";
    second->release();

    auto held = FileLock::try_lock(path, form);
    ASSERT_TRUE(held) << held.error().debug();
    auto reader = FileLock::try_share(path);
    ASSERT_FALSE(reader) << "a shared lock was taken beside an exclusive one";
    EXPECT_EQ(reader.error().kind(), Error::Kind::Busy) << reader.error().debug();
    held->release();
    auto after = FileLock::try_share(path);
    ASSERT_TRUE(after) << after.error().debug();
    after->release();
    EXPECT_EQ(content(path), "keep");
  }
}

TEST(FileLock, SharingNeedsAnExistingFileAndMakesNone) {
  const auto dir = fresh_dir("lock");
  auto missing = FileLock::try_share(dir / "none.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::System) << missing.error().debug();
  EXPECT_NE(missing.error().code(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.lock"));
}

}  // namespace

}  // namespace veltrane::platform::contract

// The root-version file: its name, the lines it accepts, and that a writer killed at any point
// leaves a file that reads as an old or a new line.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "store_client/fs/file.h"
#include "store_client/data/part_file.h"
#include "store_client/state/roots.h"
#include "store_core/bytes.h"
#include "store_core/log.h"
#include "support/log_capture.h"

#include "test_dir.h"

namespace store_client {
namespace {

namespace fsys = std::filesystem;

using WarningLog = veltrane::testing::LogCapture;

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_test_dir("state");
    state_ = dir_ / "data" / "client.state";
    user_.fill(0xa5);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  void put(std::string_view text) {
    ASSERT_TRUE(fs::write_atomic(Roots::root_version_path(state_), store_core::as_bytes(text)));
  }
  std::string hex() const { return store_core::to_hex(user_); }

  fsys::path dir_, state_;
  store_proto::PublicKey user_{};
};

TEST_F(StateDir, FileLiesBesideTheStatePath) {
  EXPECT_EQ(Roots::root_version_path(state_), dir_ / "data" / "client.state.root");
  EXPECT_EQ(Roots::root_version_path("state"), fsys::path("state.root"));
}

TEST_F(StateDir, LinesThatParseAndLinesThatDoNot) {
  std::string upper = hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {hex() + " 7\n", 7},
      {hex() + " +7 extra tokens\n", 7},
      {"\n  " + hex() + "\t\t12", 12},
      // U+00A0 and U+3000 separate words like a space.
      {hex() + "\u00a0" + "13", 13},
      {hex() + "\u3000" + "14", 14},
      {hex() + " 18446744073709551615", 18446744073709551615ull},
      {std::string(64, '0') + " 7\n", 0},
      {upper + " 7\n", 0},
      {"", 0},
      {hex(), 0},
      {hex() + " seven", 0},
      {hex() + " 18446744073709551616", 0},
      {hex() + " -1", 0},
  };
  for (const auto& c : cases) {
    put(c.text);
    WarningLog log;
    EXPECT_EQ(Roots::load_root_version(state_, user_), c.want) << c.text;
    const bool warned = log.text().find("не разбирается, версия корня не восстановлена") != std::string::npos;
    EXPECT_EQ(warned, c.want == 0) << c.text;
  }
  // Missing or not UTF-8: 0 without a word.
  for (const std::string& bad : {std::string(), hex() + " 7\xff"}) {
    if (bad.empty()) fsys::remove(Roots::root_version_path(state_));
    else put(bad);
    WarningLog log;
    EXPECT_EQ(Roots::load_root_version(state_, user_), 0u);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(StateDir, KilledWriterLeavesAnOldOrANewLine) {
  std::mt19937 rng(20261215);
  std::uint64_t before = 0;
  for (int round = 0; round < 10; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Rising versions until killed; one byte to the parent after each complete write.
      for (std::uint64_t v = before + 1;; ++v) {
        if (!Roots::write_root_version(state_, user_, v)) ::_exit(2);
        const char b = 1;
        if (::write(ready[1], &b, 1) != 1) ::_exit(3);
      }
    }
    ::close(ready[1]);
    const int writes = std::uniform_int_distribution<int>(1, 40)(rng);
    char b;
    for (int i = 0; i < writes; ++i) ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(ready[0]);

    WarningLog log;
    const std::uint64_t v = Roots::load_root_version(state_, user_);
    EXPECT_EQ(log.text(), "") << "round " << round;
    // At least what the parent saw completed (the child may have gone further).
    EXPECT_GE(v, before + writes) << "round " << round;
    before = v;
  }
}

TEST_F(StateDir, PartFileReachesTheTargetOnlyWhenComplete) {
  const fsys::path target = dir_ / "file.bin";
  ASSERT_TRUE(fs::write_atomic(target, store_core::as_bytes("old")));

  auto part = fs::create_staged_part(target);
  ASSERT_TRUE(part) << part.error().display();
  const std::string name = part->path.filename().string();
  EXPECT_EQ(part->path.parent_path(), dir_);
  ASSERT_EQ(name.size(), 12 + 16 + 1 + 8u);
  EXPECT_EQ(name.rfind(".store-part-", 0), 0u);
  EXPECT_EQ(name.substr(28), "-file.bin");
  const store_core::Bytes big(fs::BufferedWriter::kBufferLen + 17, 0x42);
  ASSERT_TRUE(part->writer.write(store_core::as_bytes("new:")));
  ASSERT_TRUE(part->writer.write(big));
  // Nothing lands on the target before the rename.
  EXPECT_EQ(*fs::read_file(target), store_core::Bytes({'o', 'l', 'd'}));
  ASSERT_TRUE(part->writer.flush());
  ASSERT_TRUE(fs::rename_into(part->path, target, {}));
  auto got = fs::read_file(target);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4 + big.size());
  EXPECT_FALSE(fsys::exists(part->path));

  // A failed write leaves the target and no part file, and gives the write's error back.
  auto failed = fs::create_staged_part(target);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->writer.write(store_core::as_bytes("half")));
  ASSERT_TRUE(failed->writer.flush());
  auto r = fs::rename_into(failed->path, target, std::unexpected(ClientError::quorum(1, 11)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClientError::quorum(1, 11));
  EXPECT_FALSE(fsys::exists(failed->path));
  EXPECT_EQ(fs::read_file(target)->size(), 4 + big.size());

  // A target in a missing folder: creation fails as Io.
  auto missing = fs::create_staged_part(dir_ / "no" / "such" / "file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Io);
  // A rename that fails removes the part file too.
  auto orphan = fs::create_staged_part(target);
  ASSERT_TRUE(orphan);
  auto bad_rename = fs::rename_into(orphan->path, dir_ / "no" / "such" / "file", {});
  ASSERT_FALSE(bad_rename);
  EXPECT_EQ(bad_rename.error().kind(), ClientError::Kind::Io);
  EXPECT_FALSE(fsys::exists(orphan->path));
}

}  // namespace
}  // namespace store_client

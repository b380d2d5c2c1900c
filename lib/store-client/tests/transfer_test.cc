// Local helpers of resumable transfers: hashing a whole file and reading one from an offset.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "store_client/data/transfer.h"
#include "store_core/blake3.h"

namespace store_client {
namespace {

using store_core::Bytes;

// Checks that transfer::hash_file agrees with a one-shot BLAKE3 hash, that a missing file is
// reported as an error, and that FileSource reads from a given offset to the end. The fixture
// creates a unique folder under /tmp, fills files there and removes the folder afterwards.
class TransferFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vtr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const Bytes& data) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is flushed before a
    // test opens the returned path.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
    return p;
  }
  static Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    std::mt19937 rng(1);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }
  std::filesystem::path dir_;
};

// Sizes around the 1 MiB read piece, and the empty file.
TEST_F(TransferFiles, HashFileIsTheHashOfTheWholeContent) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{5} << 19) + 3}) {
    const Bytes data = random_bytes(n);
    auto h = transfer::hash_file(write("f" + std::to_string(n), data));
    ASSERT_TRUE(h) << n;
    EXPECT_EQ(*h, store_core::blake3::hash(data)) << n;
  }
}

TEST_F(TransferFiles, MissingFileGivesTheOpenError) {
  auto h = transfer::hash_file(dir_ / "missing");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, store_core::IoError::Kind::NotFound);
  auto s = transfer::FileSource::open(dir_ / "missing");
  ASSERT_FALSE(s);
}

TEST_F(TransferFiles, SourceStartsAtTheResumeOffset) {
  const Bytes data = random_bytes(10'000);
  auto s = transfer::FileSource::open(write("r", data), 7'000);
  ASSERT_TRUE(s);
  // Larger than the 3,000 bytes left after offset 7,000, so the span passed to read is never empty
  // and a count of 0 can only mean the end of the file.
  Bytes out(5'000);
  std::size_t got = 0;
  for (;;) {
    auto n = (*s)->read(std::span(out).subspan(got));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  ASSERT_EQ(got, 3'000u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3'000, data.begin() + 7'000));
}

}  // namespace
}  // namespace store_client

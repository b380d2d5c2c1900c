// The download's part file under the read pipeline, with a fake piece source: resume points
// from the length file, pieces that do not have their planned length, and the short first piece
// read before the others.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "store_client/data/stripes.h"
#include "store_client/net/blocking.h"
#include "store_client/data/part_file.h"
#include "session_ops.h"

namespace store_ffi {
namespace {

using store_client::ClientError;
using store_client::FilePiece;

class PartDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vpart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The pieces read four at a time on an io_context of the test's own, whose run also waits for
  // the writer's pool jobs; none when the read never finished.
  static std::optional<std::expected<std::uint64_t, ClientError>> read_all(
      std::vector<FilePiece> pieces, store_client::Stripes::PieceReader reader,
      std::shared_ptr<store_client::BlockingPool> pool, store_client::RangeWriter writer) {
    std::optional<std::expected<std::uint64_t, ClientError>> result;
    asio::io_context io;
    auto read = store_client::Stripes::read_pieces(std::move(pieces), 4, std::move(reader), std::move(pool),
                                                   std::move(writer));
    asio::co_spawn(io, std::move(read), [&](std::exception_ptr, std::expected<std::uint64_t, ClientError> r) {
      result.emplace(std::move(r));
    });
    io.run();
    return result;
  }

  std::filesystem::path dir_;
};

TEST_F(PartDownload, ResumePointIsTheSmallestOfPartLengthAndContent) {
  struct Case {
    const char* name;
    std::optional<std::size_t> part;  // bytes in the part file
    std::optional<Bytes> len;         // the length file's bytes
    std::uint64_t size;
    std::uint64_t resume;
  };
  const Bytes six{6, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<Case> cases = {
      {"nothing yet", std::nullopt, std::nullopt, 10, 0},
      {"confirmed below the part", 9, six, 10, 6},
      {"length of 7 bytes", 9, Bytes(7, 0), 10, 0},
      {"length of 9 bytes", 9, Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 0},
      {"length above the part", 4, six, 10, 4},
      {"length above the content", 9, six, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto part = dir_ / "x.part";
    const auto len = dir_ / "x.len";
    std::filesystem::remove(part);
    std::filesystem::remove(len);
    if (c.part) write(part, Bytes(*c.part, 0xAB));
    if (c.len) write(len, *c.len);
    auto opened = store_client::fs::open_part(part, store_client::fs::stored_length(len), c.size);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->resume, c.resume);
    EXPECT_EQ(std::filesystem::file_size(part), c.resume);
  }
}

TEST_F(PartDownload, APieceOfAnotherLengthThanPlannedIsNeverWritten) {
  struct Case {
    const char* name;
    std::size_t second;  // what the source gives for the second piece of 100
  };
  for (const Case c : {Case{"short", 99}, Case{"long", 101}}) {
    SCOPED_TRACE(c.name);
    const auto part_path = dir_ / (std::string(c.name) + ".part");
    const auto len_path = dir_ / (std::string(c.name) + ".len");
    auto opened = store_client::fs::open_part(part_path, store_client::fs::stored_length(len_path), 300);
    ASSERT_TRUE(opened);
    auto part = std::make_shared<store_client::fs::ResumablePart>(std::move(opened->file), len_path, 0, 300);
    auto writer = session::part_writer(part, nullptr);
    part.reset();

    std::vector<FilePiece> pieces(3);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      pieces[i].length = static_cast<std::uint32_t>(i);  // tells the fake which piece it reads
      pieces[i].end = 100;
    }
    const std::size_t second = c.second;
    store_client::Stripes::PieceReader reader = [second](FilePiece p) -> asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> {
      const Bytes bytes(p.length == 1 ? second : 100, static_cast<std::uint8_t>(p.length + 1));
      co_return store_core::ChunkBytes::copy_of(bytes);
    };
    auto pool = std::make_shared<store_client::BlockingPool>("vpart", 2);
    const auto result = read_all(std::move(pieces), reader, pool, std::move(writer));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "прочитано " + std::to_string(second) + " байт, ожидалось 100");
    EXPECT_EQ(store_client::fs::stored_length(len_path), 100u);
    EXPECT_EQ(read(part_path), Bytes(100, 1));
  }
}

// A streaming reader waits for the start of the file: a short first piece gets the links to
// itself, a long one shares them as every other piece does.
TEST_F(PartDownload, AShortFirstPieceIsReadBeforeTheOthersStart) {
  struct Case {
    const char* name;
    std::uint64_t first;  // the first piece's length
    std::size_t started;  // pieces started once the first has had a turn
  };
  for (const Case c : {Case{"one MiB", 1 << 20, 1}, Case{"a whole segment", 4 << 20, 4}}) {
    SCOPED_TRACE(c.name);
    std::vector<FilePiece> pieces(4);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      pieces[i].length = static_cast<std::uint32_t>(i);  // tells the fake which piece it reads
      pieces[i].end = i == 0 ? c.first : 100;
    }
    auto started = std::make_shared<std::size_t>(0);
    auto seen = std::make_shared<std::size_t>(0);
    store_client::Stripes::PieceReader reader =
        [started, seen](FilePiece p) -> asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> {
      ++*started;
      // A turn for every other task that is ready.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (p.length == 0) *seen = *started;
      co_return store_core::ChunkBytes::copy_of(Bytes(p.end - p.start, 1));
    };
    store_client::RangeWriter writer = [](store_core::ByteSpan) -> std::expected<void, store_core::IoError> {
      return {};
    };
    auto pool = std::make_shared<store_client::BlockingPool>("vlead", 1);
    const auto result = read_all(std::move(pieces), reader, pool, std::move(writer));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, c.first + 300);
    EXPECT_EQ(*seen, c.started);
  }
}

// The sink gets each checked piece at its place in the file, in order, from the resume point on,
// whether it runs beside the piece's write on the pool or before it on the writer's thread; a
// piece of another length than planned reaches neither the part file nor the sink.
TEST_F(PartDownload, TheSinkGetsEachCheckedPieceAtItsOffset) {
  struct Case {
    const char* name;
    bool beside;        // the sink on a pool thread beside the write
    std::size_t third;  // what the source gives for the third piece of 100
  };
  const std::vector<Case> cases = {
      {"beside the write", true, 100},
      {"before the write", false, 100},
      {"a short piece, beside", true, 99},
      {"a short piece, before", false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto part_path = dir_ / "sunk.part";
    const auto len_path = dir_ / "sunk.len";
    std::filesystem::remove(part_path);
    std::filesystem::remove(len_path);
    // 50 bytes from an earlier attempt.
    write(part_path, Bytes(50, 0xEE));
    write(len_path, Bytes{50, 0, 0, 0, 0, 0, 0, 0});
    auto opened = store_client::fs::open_part(part_path, store_client::fs::stored_length(len_path), 350);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->resume, 50u);
    auto part = std::make_shared<store_client::fs::ResumablePart>(std::move(opened->file), len_path, 50, 350);
    auto pool = std::make_shared<store_client::BlockingPool>("vsink", 4);
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, Bytes>> sunk;
    ContentSink sink = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
      std::lock_guard l(mu);
      sunk.emplace_back(offset, Bytes(bytes.begin(), bytes.end()));
    };
    auto writer = session::part_writer(part, nullptr, sink, 50, c.beside ? pool.get() : nullptr);
    part.reset();

    std::vector<FilePiece> pieces(3);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      pieces[i].length = static_cast<std::uint32_t>(i);
      pieces[i].end = 100;
    }
    const std::size_t third = c.third;
    store_client::Stripes::PieceReader reader = [third](FilePiece p) -> asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> {
      const Bytes bytes(p.length == 2 ? third : 100, static_cast<std::uint8_t>(p.length + 1));
      co_return store_core::ChunkBytes::copy_of(bytes);
    };
    const auto result = read_all(std::move(pieces), reader, pool, std::move(writer));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->has_value(), c.third == 100);
    // After the short piece the writer may still have had the one before it on its way.
    if (c.third == 100)
      ASSERT_EQ(sunk.size(), 3u);
    else
      ASSERT_LE(sunk.size(), 2u);
    Bytes on_disk(50, 0xEE);
    for (std::size_t i = 0; i < sunk.size(); ++i) {
      EXPECT_EQ(sunk[i].first, 50 + 100 * i);
      EXPECT_EQ(sunk[i].second, Bytes(100, static_cast<std::uint8_t>(i + 1)));
      on_disk.insert(on_disk.end(), sunk[i].second.begin(), sunk[i].second.end());
    }
    EXPECT_EQ(read(part_path), on_disk) << "the part file holds what the sink got";
  }
}

}  // namespace
}  // namespace store_ffi

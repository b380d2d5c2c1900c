// The blocks of a fetch cut from the pieces a download hands on: where they start and end
// whatever the pieces' sizes, the download held back by a system that does not keep up, and the
// ends a fetch can meet.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "veltrane/sync/block_feed.h"

namespace {

using veltrane::sync::filter::BlockFeed;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlockLen = 16;

Bytes feed_counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{1});
  return b;
}

template <class F>
bool feed_until(F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The blocks a fetch takes until the end, as (offset, bytes).
std::vector<std::pair<std::uint64_t, Bytes>> feed_drain(BlockFeed& feed) {
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  for (;;) {
    auto n = feed.next();
    if (n.block) {
      out.emplace_back(n.block->offset, Bytes(n.block->span().begin(), n.block->span().end()));
      feed.recycle(std::move(*n.block));
      continue;
    }
    if (n.ended) return out;
  }
}

TEST(BlockFeed, BlocksStartAtEveryBlockLengthWhateverThePiecesAre) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"one short piece", {5}},
      {"exactly one block", {16}},
      {"two blocks in one piece", {32}},
      {"pieces shorter than a block", {3, 4, 5, 6, 7}},
      {"pieces across block ends", {10, 10, 10, 3}},
      {"a piece of several blocks and a byte", {49}},
      {"a byte then whole blocks", {1, 16, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = std::accumulate(c.pieces.begin(), c.pieces.end(), std::size_t{0});
    const Bytes content = feed_counting(size);
    BlockFeed feed(4, kBlockLen);
    std::thread download([&] {
      std::size_t at = 0;
      for (auto n : c.pieces) {
        feed.put(at, std::span<const std::uint8_t>(content.data() + at, n));
        at += n;
      }
      feed.end(std::nullopt);
    });
    const auto blocks = feed_drain(feed);
    download.join();
    std::size_t expect_blocks = (size + kBlockLen - 1) / kBlockLen;
    ASSERT_EQ(blocks.size(), expect_blocks);
    Bytes joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].first, i * kBlockLen);
      EXPECT_EQ(blocks[i].second.size(), std::min(kBlockLen, size - i * kBlockLen));
      joined.insert(joined.end(), blocks[i].second.begin(), blocks[i].second.end());
    }
    EXPECT_EQ(joined, content);
  }
}

// A piece counts as downloaded before its first block is taken: the fetch's progress never shows
// more handed over than downloaded.
TEST(BlockFeed, APieceCountsAsDownloadedBeforeItsBlocks) {
  BlockFeed feed(8, kBlockLen);
  const Bytes content = feed_counting(40);
  feed.downloaded(0);
  feed.put(0, content);
  auto n = feed.next();
  EXPECT_EQ(n.downloaded, 40u);
  ASSERT_TRUE(n.block);
  EXPECT_EQ(n.block->offset, 0u);
  feed.downloaded(30);  // the session's report of what is on disk comes later and is lower
  n = feed.next();
  EXPECT_EQ(n.downloaded, 40u);
  ASSERT_TRUE(n.block);
  EXPECT_EQ(n.block->offset, kBlockLen);
}

// A system slower than the download holds it back at a bounded number of blocks, and a fetch that
// ends lets go of a download waiting for room: otherwise its pool thread would wait for ever.
TEST(BlockFeed, ADownloadAheadWaitsForRoomAndTheFetchsEndReleasesIt) {
  struct Case {
    const char* name;
    bool close;  // the fetch ends instead of taking a block
  };
  for (const Case c : {Case{"a block taken", false}, Case{"the fetch closed", true}}) {
    SCOPED_TRACE(c.name);
    BlockFeed feed(2, kBlockLen);
    const Bytes content = feed_counting(4 * kBlockLen);
    std::atomic<bool> returned{false};
    std::thread download([&] {
      feed.put(0, content);
      returned = true;
    });
    ASSERT_TRUE(feed_until([&] { return feed.waiting() == 1; })) << "two blocks wait, the third waits for room";
    EXPECT_FALSE(returned);
    if (c.close) {
      feed.close();
      ASSERT_TRUE(feed_until([&] { return returned.load(); }));
      download.join();
      feed.put(content.size(), content);  // a piece already on its way returns at once
    } else {
      auto n = feed.next();
      ASSERT_TRUE(n.block);
      EXPECT_EQ(n.block->offset, 0u);
      n = feed.next();
      ASSERT_TRUE(n.block);
      EXPECT_EQ(n.block->offset, kBlockLen);
      ASSERT_TRUE(feed_until([&] { return returned.load(); }));
      download.join();
      feed.end(std::nullopt);
      const auto rest = feed_drain(feed);
      ASSERT_EQ(rest.size(), 2u);
      EXPECT_EQ(rest[0].first, 2 * kBlockLen);
      EXPECT_EQ(rest[1].first, 3 * kBlockLen);
    }
  }
}

TEST(BlockFeed, AFailedOrMisplacedDownloadEndsTheFeedWithoutItsRest) {
  struct Case {
    const char* name;
    std::uint64_t second_at;  // where the second piece of 8 claims to start
    bool fails;
    bool out_of_order;
  };
  const std::vector<Case> cases = {
      {"the download fails", 8, true, false},
      {"a gap", 9, false, true},
      {"an overlap", 7, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockFeed feed(4, kBlockLen);
    const Bytes content = feed_counting(24);
    feed.put(0, std::span<const std::uint8_t>(content.data(), 8));
    feed.put(c.second_at, std::span<const std::uint8_t>(content.data() + 8, 16));
    if (c.fails) {
      feed.end(store_ffi::SessionError::no_network("сеть недоступна"));
      // What the writer still had on its way comes after the end.
      feed.put(24, std::span<const std::uint8_t>(content.data(), 8));
    } else {
      feed.end(std::nullopt);
    }
    auto n = feed.next();
    EXPECT_TRUE(n.ended);
    EXPECT_FALSE(n.block) << "no block after the download went wrong";
    EXPECT_EQ(n.failed.has_value(), c.fails);
    EXPECT_EQ(n.out_of_order, c.out_of_order);
  }
}

}  // namespace

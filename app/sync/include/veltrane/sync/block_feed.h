#pragma once

// The blocks of one fetch on their way from the download to the system. The download's sink
// hands over the content as it has checked it; the feed cuts it into blocks of `kBlock` from
// offset 0 (the last one shorter) and the fetch takes them in order, so no block is read back
// from a file another program could have changed since.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "store_ffi/error.h"

namespace veltrane::sync::filter {

class BlockFeed {
 public:
  // Whole blocks that may wait for the fetch: more than the longest piece a download hands on, so
  // a system that keeps up never holds the download back.
  static constexpr std::size_t kAhead = 20;

  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::span<const std::uint8_t> span() const { return {bytes.get(), length}; }
  };

  // What the fetch has to do next.
  struct Next {
    std::uint64_t downloaded = 0;  // the bytes the download has, from the start
    std::optional<Block> block;    // the next block, in order
    bool ended = false;            // nothing more comes: with `failed`, or every block was taken
    std::optional<store_ffi::SessionError> failed;
    bool out_of_order = false;     // bytes that did not follow on, or no memory for a block
  };

  explicit BlockFeed(std::size_t ahead = kAhead, std::size_t block = 0x100000);

  // The download's side, on its threads. `put` takes the content at `offset`, which must follow
  // what came before; calls never overlap. It waits while `ahead` whole blocks wait for the
  // fetch, and returns at once, dropping the bytes, once the fetch is closed.
  void put(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // The session's own progress report: the download has `done` bytes.
  void downloaded(std::uint64_t done);
  // The download returned. Without an error every byte was put: what is left is the last block.
  void end(std::optional<store_ffi::SessionError> failed);

  // The fetch's side. Waits for a block, a new figure of the download or its end.
  Next next();
  // A block the system has: its buffer serves again.
  void recycle(Block block);
  // The fetch takes nothing more: the download's calls, waiting or still to come, return at once.
  void close();

  // Calls of `put` waiting for room, for tests.
  std::size_t waiting() const;

 private:
  Block fresh_block();

  const std::size_t ahead_;
  const std::size_t block_;
  mutable std::mutex mu_;
  std::condition_variable ready_cv_;  // the fetch waits here
  std::condition_variable room_cv_;   // a put waits here
  std::deque<Block> ready_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t reported_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  bool out_of_order_ = false;
  std::optional<store_ffi::SessionError> failed_;
  std::size_t waiting_ = 0;
  // Only `put` touches these, one call at a time; `end` after the last call.
  Block carry_;
  std::uint64_t next_ = 0;
};

}  // namespace veltrane::sync::filter

#include "veltrane/sync/block_feed.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace veltrane::sync::filter {

BlockFeed::BlockFeed(std::size_t ahead, std::size_t block) : ahead_(std::max<std::size_t>(ahead, 1)), block_(block) {}

BlockFeed::Block BlockFeed::fresh_block() {
  std::unique_ptr<std::uint8_t[]> bytes;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Every byte handed over is copied in first. No memory ends the fetch, never the download's
  // pool thread.
  if (!bytes) bytes.reset(new (std::nothrow) std::uint8_t[block_]);
  Block b;
  b.bytes = std::move(bytes);
  return b;
}

void BlockFeed::put(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || ended_ || out_of_order_) return;
    // A gap or an overlap would put bytes at the wrong place in the file.
    if (offset != next_) {
      out_of_order_ = true;
      ready_cv_.notify_all();
      return;
    }
    // The whole piece is checked: it counts as downloaded before its first block is taken.
    next_ = offset + bytes.size();
    downloaded_ = std::max(downloaded_, next_);
  }
  ready_cv_.notify_all();
  while (!bytes.empty()) {
    if (!carry_.bytes) {
      carry_ = fresh_block();
      if (!carry_.bytes) {
        std::lock_guard lock(mu_);
        out_of_order_ = true;
        ready_cv_.notify_all();
        return;
      }
      carry_.offset = offset;
      carry_.length = 0;
    }
    const std::size_t n = std::min(block_ - carry_.length, bytes.size());
    std::memcpy(carry_.bytes.get() + carry_.length, bytes.data(), n);
    carry_.length += n;
    offset += n;
    bytes = bytes.subspan(n);
    if (carry_.length < block_) continue;
    std::unique_lock lock(mu_);
    ++waiting_;
    room_cv_.wait(lock, [&] { return closed_ || ready_.size() < ahead_; });
    --waiting_;
    if (closed_) {
      carry_ = Block{};
      return;
    }
    ready_.push_back(std::move(carry_));
    carry_ = Block{};
    ready_cv_.notify_all();
  }
}

void BlockFeed::downloaded(std::uint64_t done) {
  {
    std::lock_guard lock(mu_);
    if (done <= downloaded_) return;
    downloaded_ = done;
  }
  ready_cv_.notify_all();
}

void BlockFeed::end(std::optional<store_ffi::SessionError> failed) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    failed_ = std::move(failed);
    // After a success no put comes any more: the short last block joins the others. After a
    // failure a late put may still be filling it.
    if (!failed_ && !closed_ && carry_.bytes && carry_.length > 0) {
      ready_.push_back(std::move(carry_));
      carry_ = Block{};
    }
  }
  ready_cv_.notify_all();
}

BlockFeed::Next BlockFeed::next() {
  std::unique_lock lock(mu_);
  ready_cv_.wait(lock, [&] {
    return out_of_order_ || ended_ || !ready_.empty() || downloaded_ != reported_;
  });
  Next n;
  n.downloaded = reported_ = downloaded_;
  if (out_of_order_) {
    n.out_of_order = true;
    n.ended = true;
  } else if (ended_ && failed_) {
    n.ended = true;
    n.failed = failed_;
  } else if (!ready_.empty()) {
    n.block = std::move(ready_.front());
    ready_.pop_front();
    room_cv_.notify_all();
  } else if (ended_) {
    n.ended = true;
  }
  return n;
}

void BlockFeed::recycle(Block block) {
  if (!block.bytes) return;
  std::lock_guard lock(mu_);
  if (!closed_ && spare_.size() < ahead_) spare_.push_back(std::move(block.bytes));
}

void BlockFeed::close() {
  std::deque<Block> dropped;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(ready_);
    spare.swap(spare_);
  }
  room_cv_.notify_all();
}

std::size_t BlockFeed::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace veltrane::sync::filter

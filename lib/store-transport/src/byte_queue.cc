/*
 * Keeps a stream's bytes in a deque of chunks, some owned buffers filled by copying, others views
 * that a shared owner keeps alive. Bytes can enter and leave at both ends; size_ follows each
 * change, and a chunk is popped as soon as it is used up, which frees its storage or lets go of
 * its owner. peek() hands out vectors without consuming, so a sender can drop bytes later, once
 * they are acknowledged.
 */
#include "byte_queue.h"

#include <algorithm>
#include <cstring>

namespace store_transport::detail {

namespace {
constexpr std::size_t kMaxChunk = 64 * 1024;
}

void ByteQueue::append(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // On an empty queue 100 bytes open a chunk of 4096 and 5000 bytes one of 8192.
    if (chunks_.empty() || chunks_.back().end == chunks_.back().cap) {
      // Chunks grow with the queue so that small messages stay small.
      const std::size_t want = std::clamp<std::size_t>(std::bit_ceil(size_ + n), 4096, kMaxChunk);
      Chunk c;
      c.cap = want;
      c.data.reset(new std::uint8_t[want]);
      chunks_.push_back(std::move(c));
    }
    Chunk& c = chunks_.back();
    const std::size_t k = std::min(n, c.cap - c.end);
    std::memcpy(c.data.get() + c.end, p, k);
    c.end += k;
    p += k;
    n -= k;
    size_ += k;
  }
}

void ByteQueue::append_view(const std::uint8_t* p, std::size_t n, std::shared_ptr<const void> owner) {
  if (n == 0) return;
  Chunk c;
  c.view = p;
  c.owner = std::move(owner);
  // Equal end and cap mark the chunk as full, so an append right after this opens a new chunk.
  c.end = c.cap = n;
  chunks_.push_back(std::move(c));
  size_ += n;
}

std::size_t ByteQueue::read(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !chunks_.empty()) {
    Chunk& c = chunks_.front();
    const std::size_t k = std::min(n - done, c.end - c.begin);
    std::memcpy(out + done, c.bytes() + c.begin, k);
    c.begin += k;
    done += k;
    size_ -= k;
    if (c.begin == c.end) chunks_.pop_front();
  }
  return done;
}

// Gets a chunk of its own, so the bytes already queued stay where they are.
void ByteQueue::push_front(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  Chunk c;
  c.cap = n;
  c.end = n;
  c.data.reset(new std::uint8_t[n]);
  std::memcpy(c.data.get(), p, n);
  chunks_.push_front(std::move(c));
  size_ += n;
}

void ByteQueue::drop_front(std::size_t n) {
  while (n > 0 && !chunks_.empty()) {
    Chunk& c = chunks_.front();
    const std::size_t k = std::min(n, c.end - c.begin);
    c.begin += k;
    n -= k;
    size_ -= k;
    if (c.begin == c.end) chunks_.pop_front();
  }
}

void ByteQueue::drop_back(std::size_t n) {
  while (n > 0 && !chunks_.empty()) {
    Chunk& c = chunks_.back();
    const std::size_t k = std::min(n, c.end - c.begin);
    c.end -= k;
    n -= k;
    size_ -= k;
    if (c.begin == c.end) chunks_.pop_back();
  }
}

std::size_t ByteQueue::peek(std::size_t skip, ngtcp2_vec* vecs, std::size_t max_vecs, std::size_t max_bytes) const {
  std::size_t nv = 0;
  for (const Chunk& c : chunks_) {
    if (nv == max_vecs || max_bytes == 0) break;
    std::size_t len = c.end - c.begin;
    // Chunks wholly inside the skipped part are passed over. With chunks of 10 and 20 bytes and
    // skip 12, the only vector starts 2 bytes into the second and holds 18.
    if (skip >= len) {
      skip -= len;
      continue;
    }
    const std::size_t k = std::min(len - skip, max_bytes);
    vecs[nv++] = ngtcp2_vec{const_cast<std::uint8_t*>(c.bytes()) + c.begin + skip, k};
    max_bytes -= k;
    skip = 0;
  }
  return nv;
}

void ByteQueue::clear() {
  chunks_.clear();
  size_ = 0;
}

}  // namespace store_transport::detail

#pragma once

// The send and receive buffer of a QUIC stream. Strand only, like the stream it serves.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <cstdint>
#include <deque>
#include <memory>

#include <ngtcp2/ngtcp2.h>

namespace store_transport::detail {

// Bytes in chunks whose storage never moves, so ngtcp2 may keep pointing at bytes it sent until
// they are acknowledged.
class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(const std::uint8_t* p, std::size_t n);
  // Queues the bytes where they are, not a copy; `owner` keeps them alive until they leave.
  void append_view(const std::uint8_t* p, std::size_t n, std::shared_ptr<const void> owner);
  std::size_t read(std::uint8_t* out, std::size_t n);
  void push_front(const std::uint8_t* p, std::size_t n);
  void drop_front(std::size_t n);
  void drop_back(std::size_t n);
  // Vectors over the bytes after the first `skip`, at most `max_bytes` of them.
  std::size_t peek(std::size_t skip, ngtcp2_vec* vecs, std::size_t max_vecs, std::size_t max_bytes) const;
  void clear();

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    const std::uint8_t* view = nullptr;
    std::shared_ptr<const void> owner;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t cap = 0;
    const std::uint8_t* bytes() const { return view ? view : data.get(); }
  };
  std::deque<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace store_transport::detail

#pragma once

// The endpoint's UDP sockets with batched sending and receiving. Strand only.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include "store_transport/endpoint.h"
#include "store_transport/waiter.h"

namespace store_transport::detail {

struct Datagram {
  const std::uint8_t* data;
  std::size_t len;
  const sockaddr* from;
  socklen_t from_len;
};

class ConnImpl;

// One bound UDP socket. Sends are queued in slots and go out with sendmmsg, runs of equal-sized
// datagrams to one peer as a single UDP GSO send; receives come in with recvmmsg, coalesced by
// UDP GRO where the kernel offers it. Strand only.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  static constexpr std::size_t kBatch = 64;
  // Takes one receive batch; `first` begins a turn of the strand's. Returns true to read on past
  // the usual rounds of a turn (the handler only sets packets aside now, which is cheap).
  using OnBatch = std::function<bool(UdpSocket&, std::span<const Datagram>, bool first)>;

  // Sends datagrams of up to `payload_size` bytes; receives up to `rx_payload_size`.
  UdpSocket(const Strand& strand, std::size_t payload_size, std::size_t rx_payload_size);
  ~UdpSocket();
  Result<void> open(const SocketAddr& bind);

  const SocketAddr& local() const { return local_; }
  // The bound address as ngtcp2 sees the local end of every path.
  ngtcp2_addr local_addr() const;
  std::size_t payload_size() const { return payload_; }

  // The next free send slot of payload_size() bytes, or null while the queue is full.
  std::uint8_t* slot();
  void commit(std::size_t len, const ngtcp2_addr& to);
  // Sends the queued datagrams; when the kernel refuses more, the rest waits for writability.
  void send();
  // Flushes `conn` once the send queue has room again.
  void when_writable(const std::shared_ptr<ConnImpl>& conn);

  void start(OnBatch on_batch);
  void close();
  void set_send_filter(std::function<bool()> drop) { drop_ = std::move(drop); }

 private:
  void wait_read();
  void read_some();
  void wait_write();
  bool same_peer(std::size_t a, std::size_t b) const;

  Strand strand_;
  asio::ip::udp::socket socket_;
  SocketAddr local_;
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  std::size_t payload_;
  std::size_t rx_payload_;
  bool closed_ = false;
  bool gso_ = true;
  bool gro_ = false;

  // Send slots [sent_, queued_) are waiting for the kernel.
  std::unique_ptr<std::uint8_t[]> tx_buf_;
  std::array<sockaddr_storage, kBatch> tx_to_{};
  std::array<socklen_t, kBatch> tx_to_len_{};
  std::array<std::size_t, kBatch> tx_len_{};
  std::size_t sent_ = 0;
  std::size_t queued_ = 0;
  bool write_waiting_ = false;
  std::vector<std::weak_ptr<ConnImpl>> writable_waiters_;

  std::size_t rx_slot_ = 0;
  std::size_t rx_slots_ = 0;
  std::unique_ptr<std::uint8_t[]> rx_buf_;
  std::vector<sockaddr_storage> rx_from_;
  std::vector<Datagram> rx_batch_;
  OnBatch on_batch_;
  bool in_batch_ = false;
  std::function<bool()> drop_;
};

}  // namespace store_transport::detail

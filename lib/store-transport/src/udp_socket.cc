#include "conn_impl.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>

namespace store_transport::detail {

namespace {

// The kernel's buffers absorb bursts that arrive while the strand is busy; the limits of
// net.core.[rw]mem_max still apply.
constexpr int kSocketBuffer = 8 << 20;

// UDP GSO: at most this many segments, and their sum under the largest IP datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kGroSlot = 65536;
constexpr std::size_t kGroSlots = 32;
constexpr std::size_t kSegCtrl = CMSG_SPACE(sizeof(std::uint16_t));
constexpr std::size_t kGroCtrl = CMSG_SPACE(sizeof(int));
// Receive batches per turn of the strand's, and at most while the handler reads on.
constexpr int kRounds = 8;
constexpr int kMaxRounds = 64;

std::string addr_text(const SocketAddr& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

}  // namespace

UdpSocket::UdpSocket(const Strand& strand, std::size_t payload_size, std::size_t rx_payload_size)
    : strand_(strand),
      socket_(strand),
      payload_(payload_size),
      rx_payload_(rx_payload_size),
      tx_buf_(new std::uint8_t[kBatch * payload_size]) {}

UdpSocket::~UdpSocket() {
  asio::error_code ec;
  socket_.close(ec);
}

Result<void> UdpSocket::open(const SocketAddr& bind) {
  asio::error_code ec;
  auto fail = [&](std::string_view what) {
    return std::unexpected(TransportError(TransportError::Kind::Unreachable,
                                          fmt::format("UDP {} {}: {}", what, addr_text(bind), ec.message())));
  };
  // Close-on-exec from the start: a process spawned meanwhile would otherwise keep the port
  // bound after we close it, and an endpoint brought back on it could not bind.
  const int fd = ::socket(bind.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    ec = asio::error_code(errno, asio::system_category());
    return fail("сокет");
  }
  socket_.assign(bind.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("сокет");
  }
  if (bind.address().is_v6()) {
    socket_.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail("сокет");
  }
  socket_.bind(bind, ec);
  if (ec) return fail("привязка");
  socket_.non_blocking(true, ec);
  if (ec) return fail("сокет");
  asio::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  local_ = socket_.local_endpoint(ec);
  if (ec) return fail("адрес");
  // With GRO one receive slot takes a run of datagrams of up to 64 KiB.
  int one = 1;
  gro_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  rx_slot_ = gro_ ? kGroSlot : rx_payload_;
  rx_slots_ = gro_ ? kGroSlots : kBatch;
  rx_buf_.reset(new std::uint8_t[rx_slot_ * rx_slots_]);
  rx_from_.resize(rx_slots_);
  rx_batch_.resize(gro_ ? rx_slots_ * kMaxSegments : rx_slots_);
  std::memcpy(&local_sa_, local_.data(), local_.size());
  local_len_ = static_cast<socklen_t>(local_.size());
  return {};
}

ngtcp2_addr UdpSocket::local_addr() const {
  return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&local_sa_)), local_len_};
}

std::uint8_t* UdpSocket::slot() {
  if (closed_) return nullptr;
  if (queued_ == kBatch) send();
  if (queued_ == kBatch) return nullptr;
  return tx_buf_.get() + queued_ * payload_;
}

void UdpSocket::commit(std::size_t len, const ngtcp2_addr& to) {
  if (drop_ && drop_()) return;
  std::memcpy(&tx_to_[queued_], to.addr, to.addrlen);
  tx_to_len_[queued_] = to.addrlen;
  tx_len_[queued_] = len;
  ++queued_;
}

bool UdpSocket::same_peer(std::size_t a, std::size_t b) const {
  return tx_to_len_[a] == tx_to_len_[b] && std::memcmp(&tx_to_[a], &tx_to_[b], tx_to_len_[a]) == 0;
}

void UdpSocket::send() {
  if (closed_) {
    sent_ = queued_ = 0;
    return;
  }
  if (write_waiting_) return;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<std::size_t, kBatch> group{};
  alignas(cmsghdr) std::array<std::array<char, kSegCtrl>, kBatch> ctrl{};
  while (sent_ < queued_) {
    // Datagrams to one peer of one size (the last may be shorter) go as one GSO send.
    std::size_t ng = 0;
    for (std::size_t k = sent_; k < queued_; ++ng) {
      std::size_t count = 1, total = tx_len_[k];
      const std::size_t seg = tx_len_[k];
      while (gso_ && k + count < queued_ && count < kMaxSegments && same_peer(k, k + count) &&
             tx_len_[k + count] <= seg && total + tx_len_[k + count] <= kMaxGsoBytes) {
        total += tx_len_[k + count];
        const bool shorter = tx_len_[k + count] < seg;
        ++count;
        if (shorter) break;
      }
      for (std::size_t i = 0; i < count; ++i)
        iov[k - sent_ + i] = iovec{tx_buf_.get() + (k + i) * payload_, tx_len_[k + i]};
      msgs[ng] = mmsghdr{};
      auto& h = msgs[ng].msg_hdr;
      h.msg_name = &tx_to_[k];
      h.msg_namelen = tx_to_len_[k];
      h.msg_iov = &iov[k - sent_];
      h.msg_iovlen = count;
      if (count > 1) {
        h.msg_control = ctrl[ng].data();
        h.msg_controllen = kSegCtrl;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
      }
      group[ng] = count;
      k += count;
    }
    int r = ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(ng), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_write();
        return;
      }
      if (group[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        // No GSO on this path: send one by one from now on.
        gso_ = false;
        continue;
      }
      // The kernel will not take this datagram (no route, too large): it is lost like any
      // other, and QUIC recovers.
      sent_ += group[0];
      continue;
    }
    for (int i = 0; i < r; ++i) sent_ += group[static_cast<std::size_t>(i)];
  }
  sent_ = queued_ = 0;
  if (!writable_waiters_.empty()) {
    auto waiters = std::move(writable_waiters_);
    writable_waiters_.clear();
    for (auto& w : waiters)
      if (auto c = w.lock()) c->schedule_flush();
  }
}

void UdpSocket::when_writable(const std::shared_ptr<ConnImpl>& conn) { writable_waiters_.push_back(conn); }

void UdpSocket::wait_write() {
  write_waiting_ = true;
  socket_.async_wait(asio::socket_base::wait_write,
                     asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                       self->write_waiting_ = false;
                       if (ec || self->closed_) return;
                       self->send();
                     }));
}

void UdpSocket::start(OnBatch on_batch) {
  on_batch_ = std::move(on_batch);
  wait_read();
}

void UdpSocket::wait_read() {
  socket_.async_wait(asio::socket_base::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                       if (ec || self->closed_) return;
                       self->read_some();
                     }));
}

void UdpSocket::read_some() {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  alignas(cmsghdr) std::array<std::array<char, kGroCtrl>, kBatch> ctrl{};
  const std::size_t slots = std::min(rx_slots_, kBatch);
  // A few batches per turn, then the strand's other work gets its go; more while the handler only
  // sets packets aside, so that the socket's queue is read down to what arrived last.
  bool first = true;
  for (int round = 0; round < kMaxRounds; ++round) {
    for (std::size_t i = 0; i < slots; ++i) {
      iov[i] = iovec{rx_buf_.get() + i * rx_slot_, rx_slot_};
      msgs[i] = mmsghdr{};
      auto& h = msgs[i].msg_hdr;
      h.msg_name = &rx_from_[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      if (gro_) {
        h.msg_control = ctrl[i].data();
        h.msg_controllen = kGroCtrl;
      }
    }
    int n = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      wait_read();
      return;
    }
    std::size_t m = 0;
    for (int i = 0; i < n; ++i) {
      const auto& h = msgs[i].msg_hdr;
      // A datagram larger than we announced is cut short: drop it.
      if (h.msg_flags & MSG_TRUNC) continue;
      std::size_t seg = 0;
      if (gro_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            seg = v > 0 ? static_cast<std::size_t>(v) : 0;
          }
        }
      }
      const auto* data = static_cast<const std::uint8_t*>(iov[i].iov_base);
      const std::size_t len = msgs[i].msg_len;
      const auto* from = reinterpret_cast<const sockaddr*>(&rx_from_[i]);
      if (seg == 0 || seg >= len) {
        rx_batch_[m++] = Datagram{data, len, from, h.msg_namelen};
        continue;
      }
      for (std::size_t off = 0; off < len && m < rx_batch_.size(); off += seg)
        rx_batch_[m++] = Datagram{data + off, std::min(seg, len - off), from, h.msg_namelen};
    }
    bool deeper = false;
    if (m > 0 && on_batch_) {
      in_batch_ = true;
      deeper = on_batch_(*this, std::span<const Datagram>(rx_batch_.data(), m), first);
      first = false;
      in_batch_ = false;
    }
    if (closed_) {
      on_batch_ = nullptr;
      return;
    }
    if (static_cast<std::size_t>(n) < slots) {
      wait_read();
      return;
    }
    if (!deeper && round + 1 >= kRounds) break;
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->closed_) self->read_some();
  });
}

void UdpSocket::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  socket_.close(ec);
  writable_waiters_.clear();
  // on_batch_ holds the endpoint, which holds this socket: drop it now, not in posted work that
  // a stopping io_context may never run. If it is running, read_some drops it on return.
  if (!in_batch_) on_batch_ = nullptr;
}

}  // namespace store_transport::detail

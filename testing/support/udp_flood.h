#pragma once

// Hostile peers for load tests and benchmarks: ClientHellos of fresh QUIC connections that are
// never continued (or continued only past a Retry), and short-header packets for connections
// nobody has. They send to
// 127.0.0.1 only, from a loopback source address of their own. Test support only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "store_core/crypto.h"
#include "store_transport/tls.h"

namespace test_support {

// One UDP socket bound to `source` (e.g. "127.0.0.2") that sends to 127.0.0.1.
class LoopbackUdp {
 public:
  explicit LoopbackUdp(const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    local_.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local_.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0) std::abort();
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  }
  ~LoopbackUdp() { ::close(fd_); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  bool send_to(unsigned short port, std::span<const std::uint8_t> datagram) {
    sockaddr_in to = target(port);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
  }
  // Datagrams that arrive within `wait_ms`, then those already there.
  int receive_all(int wait_ms) {
    int n = 0;
    std::array<std::uint8_t, 2048> buf;
    pollfd p{fd_, POLLIN, 0};
    for (int wait = wait_ms; ::poll(&p, 1, wait) == 1; wait = 0) {
      if (::recv(fd_, buf.data(), buf.size(), 0) < 0) break;
      ++n;
    }
    return n;
  }

  static sockaddr_in target(unsigned short port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
  }
  sockaddr_in& local() { return local_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  sockaddr_in local_{};
};

// A short-header packet for a connection nobody has, as a peer that lost its state sends: to
// `dcid` (16 bytes), or to a random ID, which the endpoint never gave out.
inline std::array<std::uint8_t, 100> unknown_connection_packet(std::span<const std::uint8_t> dcid = {}) {
  std::array<std::uint8_t, 100> pkt;
  store_core::crypto::fill_random(pkt);
  pkt[0] = static_cast<std::uint8_t>(0x40 | (pkt[0] & 0x3f));
  if (dcid.size() == 16) std::copy(dcid.begin(), dcid.end(), pkt.begin() + 1);
  return pkt;
}

// One client connection of a flood: ngtcp2 and TLS state, no endpoint around it.
class FloodConn {
 public:
  FloodConn(LoopbackUdp& udp, const store_transport::tls::RawKeyContext& ctx, const std::string& alpn,
            unsigned short port)
      : to_(LoopbackUdp::target(port)) {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      store_core::crypto::fill_random(std::span<std::uint8_t>(dest, len));
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      cid->datalen = len;
      store_core::crypto::fill_random(std::span<std::uint8_t>(cid->data, len));
      store_core::crypto::fill_random(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
      return 0;
    };
    ngtcp2_cid dcid;
    dcid.datalen = scid_.datalen = 16;
    store_core::crypto::fill_random(std::span<std::uint8_t>(dcid.data, 16));
    store_core::crypto::fill_random(std::span<std::uint8_t>(scid_.data, 16));
    path_.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&udp.local()), sizeof(sockaddr_in)};
    path_.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&to_), sizeof to_};
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 100;
    params.initial_max_data = 1 << 20;
    link_ = std::make_unique<store_transport::tls::TlsLink>();
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid_, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               link_.get()) != 0) {
      conn_ = nullptr;
      return;
    }
    link_->conn = conn_;
    auto session = ctx.new_session(false);
    if (!session) return;
    session_ = *session;
    if (!store_transport::tls::prepare_session(session_, false, *link_, std::span<const std::string>(&alpn, 1))) return;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ok_ = true;
  }
  ~FloodConn() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }
  FloodConn(const FloodConn&) = delete;
  FloodConn& operator=(const FloodConn&) = delete;

  const ngtcp2_cid& scid() const { return scid_; }
  // Sends what the connection has to send now (its first Initial, or the one after a Retry).
  bool send(LoopbackUdp& udp, unsigned short port, ngtcp2_tstamp ts) {
    if (!ok_) return false;
    std::array<std::uint8_t, 1452> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf.data(), buf.size(), ts);
    return n > 0 && udp.send_to(port, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  // Takes an answer of the server (a Retry).
  bool take(std::span<const std::uint8_t> pkt, ngtcp2_tstamp ts) {
    if (!ok_) return false;
    ngtcp2_pkt_info pi{};
    return ngtcp2_conn_read_pkt(conn_, &path_, &pi, pkt.data(), pkt.size(), ts) == 0;
  }

 private:
  sockaddr_in to_;
  ngtcp2_cid scid_{};
  ngtcp2_path path_{};
  std::unique_ptr<store_transport::tls::TlsLink> link_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool ok_ = false;
};

// ClientHellos of fresh connections, each forgotten as soon as it is sent.
class HelloFlood {
 public:
  explicit HelloFlood(const char* source = "127.0.0.1", std::string alpn = "/flood/1")
      : udp_(source), alpn_(std::move(alpn)) {
    auto ctx = store_transport::tls::RawKeyContext::create(store_core::crypto::SigningKey::generate());
    if (!ctx) std::abort();
    ctx_ = *ctx;
  }

  // One ClientHello to 127.0.0.1:`port`.
  bool hello(unsigned short port) {
    FloodConn c(udp_, *ctx_, alpn_, port);
    return c.send(udp_, port, 1);
  }

 private:
  LoopbackUdp udp_;
  std::string alpn_;
  std::shared_ptr<store_transport::tls::RawKeyContext> ctx_;
};

// ClientHellos that answer the server's Retry with the Initial carrying its token, as a client
// that proves its address does, and then go silent: each costs the server a half-open
// connection with a full TLS handshake.
class RetryFlood {
 public:
  explicit RetryFlood(const char* source, std::string alpn = "/flood/1") : udp_(source), alpn_(std::move(alpn)) {
    auto ctx = store_transport::tls::RawKeyContext::create(store_core::crypto::SigningKey::generate());
    if (!ctx) std::abort();
    ctx_ = *ctx;
  }

  bool hello(unsigned short port) {
    auto c = std::make_unique<FloodConn>(udp_, *ctx_, alpn_, port);
    if (!c->send(udp_, port, ++ts_)) return false;
    const auto& id = c->scid();
    waiting_.emplace(std::string(reinterpret_cast<const char*>(id.data), id.datalen), std::move(c));
    return true;
  }
  // Answers the Retries that arrive within `wait_ms` (then those already there) and forgets
  // their connections; how many it answered. Connections whose Retry never came are dropped
  // once more than `keep` wait.
  int answer_retries(unsigned short port, int wait_ms, std::size_t keep = 4096) {
    int n = 0;
    std::array<std::uint8_t, 2048> buf;
    pollfd p{udp_.fd(), POLLIN, 0};
    for (int wait = wait_ms; ::poll(&p, 1, wait) == 1; wait = 0) {
      const auto len = ::recv(udp_.fd(), buf.data(), buf.size(), 0);
      if (len <= 0) break;
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), static_cast<std::size_t>(len), 16) != 0) continue;
      auto it = waiting_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      if (it == waiting_.end()) continue;
      if (it->second->take(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(len)), ++ts_) &&
          it->second->send(udp_, port, ++ts_))
        ++n;
      waiting_.erase(it);
    }
    if (waiting_.size() > keep) waiting_.clear();
    return n;
  }

 private:
  LoopbackUdp udp_;
  std::string alpn_;
  std::shared_ptr<store_transport::tls::RawKeyContext> ctx_;
  std::unordered_map<std::string, std::unique_ptr<FloodConn>> waiting_;
  ngtcp2_tstamp ts_ = 1;
};

}  // namespace test_support

#pragma once

// Hostile peers for load tests and benchmarks: ClientHellos of fresh QUIC connections that are
// never continued, and short-header packets for connections nobody has. They send to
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
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 16;
    store_core::crypto::fill_random(std::span<std::uint8_t>(dcid.data, 16));
    store_core::crypto::fill_random(std::span<std::uint8_t>(scid.data, 16));
    sockaddr_in to = LoopbackUdp::target(port);
    ngtcp2_path path{};
    path.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&udp_.local()), sizeof(sockaddr_in)};
    path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&to), sizeof to};
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 100;
    params.initial_max_data = 1 << 20;
    store_transport::tls::TlsLink link;
    ngtcp2_conn* conn = nullptr;
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               &link) != 0)
      return false;
    link.conn = conn;
    auto session = ctx_->new_session(false);
    bool ok = false;
    if (session && store_transport::tls::prepare_session(*session, false, link, std::span<const std::string>(&alpn_, 1))) {
      ngtcp2_conn_set_tls_native_handle(conn, *session);
      std::array<std::uint8_t, 1452> buf;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), settings.initial_ts);
      ok = n > 0 && udp_.send_to(port, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(*session);
    return ok;
  }

 private:
  LoopbackUdp udp_;
  std::string alpn_;
  std::shared_ptr<store_transport::tls::RawKeyContext> ctx_;
};

}  // namespace test_support

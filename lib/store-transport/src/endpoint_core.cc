#include "store_transport/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium/crypto_shorthash.h>

#include "store_core/debug.h"
#include "store_core/log.h"
#include "endpoint_core.h"

namespace store_transport {

namespace {

constexpr std::string_view kLogTarget = "store_transport::endpoint";

std::string_view reason_kind_name(CloseReason::Kind k) {
  switch (k) {
    case CloseReason::Kind::Local:
      return "Local";
    case CloseReason::Kind::Application:
      return "Application";
    case CloseReason::Kind::Transport:
      return "Transport";
    case CloseReason::Kind::LocalError:
      return "LocalError";
    case CloseReason::Kind::IdleTimeout:
      return "IdleTimeout";
    case CloseReason::Kind::StatelessReset:
      return "StatelessReset";
  }
  return "Local";
}

std::string tail(const std::string& reason) { return reason.empty() ? std::string() : ": " + reason; }

}  // namespace

std::string CloseReason::display() const {
  switch (kind) {
    case Kind::Local:
      return code == 0 ? "закрыто нами" + tail(reason) : fmt::format("закрыто нами, код {}{}", code, tail(reason));
    case Kind::Application:
      return fmt::format("закрыто собеседником, код {}{}", code, tail(reason));
    case Kind::Transport:
      return fmt::format("собеседник закрыл с ошибкой транспорта 0x{:x}{}", code, tail(reason));
    case Kind::LocalError:
      return fmt::format("закрыто из-за ошибки 0x{:x}{}", code, tail(reason));
    case Kind::IdleTimeout:
      return reason.empty() ? "закрыто после простоя" : reason;
    case Kind::StatelessReset:
      return "собеседник сбросил соединение";
  }
  return "закрыто";
}

std::string CloseReason::debug() const {
  store_core::DebugOut out;
  out.record(fmt::format("CloseReason::{}", reason_kind_name(kind))).field("code", code).field("reason", reason);
  return std::move(out).take();
}

namespace detail {

namespace {

TransportError err(TransportError::Kind k, std::string text = {}) { return TransportError(k, std::move(text)); }

// Endpoint-wide limits on what strangers can make us hold.
constexpr std::size_t kMaxConnections = 10000;

// The largest payload of a datagram through the loopback device to a loopback address of
// `family`, at most `bound`; 0 when the kernel does not tell the device's MTU.
std::size_t local_payload(int family, std::size_t bound) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  int r = -1;
  // Connecting a UDP socket sends nothing; it only picks the route, whose MTU it then reports.
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) r = ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9);
    a.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
      r = ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len);
  }
  ::close(fd);
  const std::size_t headers = family == AF_INET ? 20 + 8 : 40 + 8;
  if (r != 0 || mtu <= 0 || static_cast<std::size_t>(mtu) <= headers) return 0;
  // An IPv4 datagram's length field also counts its headers.
  const std::size_t largest = family == AF_INET ? 65535 - headers : bound;
  return std::min({bound, largest, static_cast<std::size_t>(mtu) - headers});
}
// Past this many connections waiting for accept(), new handshakes wait: their Initials are
// dropped and sent again by the clients.
constexpr std::size_t kMaxAcceptQueue = 256;
// Stateless resets per second, in all and to one source address: a flood from one source
// leaves the rest for genuine peers that lost their state.
constexpr unsigned kMaxResetsPerSecond = 200;
constexpr unsigned kMaxResetsPerSource = 5;
// A Retry token is good for this long.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// Handshakes waiting to begin. A known source's Initials begin at the end of their batch, a few
// per source (more wait with the strangers'); strangers' begin in slices of strand time between
// batches. Past the bounds new arrivals are dropped (their clients send them again), new
// connections' first, so that handshakes under way are not wasted.
constexpr std::size_t kKnownHellosPerSource = 4;
constexpr ngtcp2_duration kStrangerSlice = 2 * NGTCP2_MILLISECONDS;
constexpr std::size_t kMaxStrangerHellos = 1024;
constexpr std::size_t kMaxStrangerBytes = 4u << 20;
// Sources remembered for having completed a connection.
constexpr std::size_t kMaxKnownSources = 4096;
// An address holding all the completed connections it may is refused once its handshake is done;
// this many such handshakes at a time tell its dialers so, the rest are sent again later.
constexpr std::size_t kHalfOpenAtBound = 16;
// Established connections' packets: strand time a receive turn spends on them in place, and the
// bytes set aside past it, a connection holding at most its share of them (no less than the
// floor); past that they are dropped like packets the kernel could not queue.
constexpr ngtcp2_duration kRxSlice = 1 * NGTCP2_MILLISECONDS;
constexpr std::size_t kMaxRxBacklog = 8u << 20;
// Connections busy in one turn past which they compete for the strand among themselves.
constexpr std::size_t kRxCrowd = 32;
constexpr std::size_t kMinRxShare = 256u << 10;
constexpr std::size_t kRxSpare = 64;

asio::ip::address source_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    const asio::ip::address_v6 v6(b);
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  return asio::ip::address_v4(ntohl(in4->sin_addr.s_addr));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// EndpointCore

EndpointCore::EndpointCore(asio::any_io_executor ex, const EndpointBuilder& builder, store_core::crypto::SigningKey key,
                           std::shared_ptr<tls::TlsContext> tls)
    : strand_(asio::make_strand(ex)),
      settings_(builder.settings()),
      key_(std::move(key)),
      id_(PeerId(key_.public_key())),
      tls_(std::move(tls)),
      // ngtcp2 sizes its initial window by the largest datagram it may send (ten of them): a bound
      // past what path-MTU discovery can reach would only inflate that first burst.
      payload_(std::clamp<std::size_t>(settings_.mtu_upper_bound, NGTCP2_MAX_UDP_PAYLOAD_SIZE,
                                       NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE)),
      rx_payload_(std::clamp<std::size_t>(settings_.mtu_upper_bound, NGTCP2_MAX_UDP_PAYLOAD_SIZE, 65527)),
      send_filter_(builder.send_filter_),
      rx_slice_(kRxSlice),
      sweep_timer_(strand_) {
  if (rx_payload_ > payload_) {
    local_payload_v4_ = local_payload(AF_INET, rx_payload_);
    local_payload_v6_ = local_payload(AF_INET6, rx_payload_);
    local_payload_ = std::max(local_payload_v4_, local_payload_v6_);
  }
  store_core::crypto::fill_random(reset_secret_);
  store_core::crypto::fill_random(token_secret_);
  store_core::crypto::fill_random(cid_secret_);
}

EndpointCore::PathPayload EndpointCore::path_payload(const sockaddr* remote) const {
  std::size_t local = 0;
  if (remote->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(remote);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) local = local_payload_v4_;
  } else if (remote->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(remote);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) local = local_payload_v6_;
  }
  if (local > payload_) return {local, true};
  return {payload_, false};
}

Result<void> EndpointCore::open(const std::vector<SocketAddr>& addrs) {
  for (const auto& a : addrs) {
    auto s = std::make_shared<UdpSocket>(strand_, payload_size(), rx_payload_);
    if (auto r = s->open(a); !r) return r;
    if (send_filter_) s->set_send_filter(send_filter_);
    local_.push_back(s->local());
    sockets_.push_back(std::move(s));
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    for (auto& s : self->sockets_)
      s->start([self](UdpSocket& sock, std::span<const Datagram> batch, bool first) {
        return self->on_batch(sock, batch, first);
      });
    self->arm_sweep();
  });
  return {};
}

std::vector<SocketAddr> EndpointCore::local_addrs() const { return local_; }

void EndpointCore::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

void EndpointCore::fresh_cid(ngtcp2_cid& cid, std::size_t len) const {
  cid.datalen = len;
  do {
    store_core::crypto::fill_random(std::span<std::uint8_t>(cid.data, len));
    if (len == kCidLen) cid_tag(cid.data, cid.data + kCidLen - crypto_shorthash_BYTES);
  } while (by_cid_.count(CidKey(cid.data, len)) != 0);
}

void EndpointCore::cid_tag(const std::uint8_t* cid, std::uint8_t* out) const {
  static_assert(crypto_shorthash_KEYBYTES <= sizeof cid_secret_ && crypto_shorthash_BYTES < kCidLen);
  crypto_shorthash(out, cid, kCidLen - crypto_shorthash_BYTES, cid_secret_.data());
}

bool EndpointCore::issued_cid(const std::uint8_t* cid, std::size_t len) const {
  if (len != kCidLen) return false;
  std::array<std::uint8_t, crypto_shorthash_BYTES> tag{};
  cid_tag(cid, tag.data());
  return std::equal(tag.begin(), tag.end(), cid + kCidLen - crypto_shorthash_BYTES);
}

void EndpointCore::register_cid(const CidKey& key, ConnImpl* conn) { by_cid_[key] = conn; }

void EndpointCore::unregister_cid(const CidKey& key) { by_cid_.erase(key); }

void EndpointCore::remove(ConnImpl* conn) { conns_.erase(conn); }

bool EndpointCore::on_batch(UdpSocket& socket, std::span<const Datagram> batch, bool first) {
  auto ts = now_ts();
  if (first) {
    turn_start_ = ts;
    ++turn_;
    turn_conns_ = 0;
    turn_others_ = false;
  }
  // Handshakes and everything else first; established connections' data after, in the turn's time.
  established_.clear();
  for (const auto& d : batch) {
    if (auto c = established_for(d)) {
      if (c->rx_turn_ != turn_) {
        c->rx_turn_ = turn_;
        ++turn_conns_;
      }
      established_.emplace_back(std::move(c), &d);
      continue;
    }
    turn_others_ = true;
    dispatch(socket, d, ts);
  }
  serve_known_hellos();
  const bool crowded = rx_crowded();
  bool in_time = ts - turn_start_ < rx_slice_;
  unsigned n = 0;
  for (auto& [c, d] : established_) {
    if (closed_) break;
    if (!in_time || !c->rx_backlog_.empty()) {
      // Its earlier packets wait: this one goes after them.
      set_aside(socket, c, *d, crowded, ts);
      continue;
    }
    receive_now(socket, *c, *d, ts);
    if (++n % 8 == 0) {
      ts = now_ts();
      in_time = ts - turn_start_ < rx_slice_;
    }
  }
  established_.clear();
  std::vector<std::shared_ptr<ConnImpl>> touched;
  touched.swap(touched_);
  for (auto& c : touched) {
    c->in_rx_batch_ = false;
    c->after_io();
  }
  // Stateless resets and anything else queued by the batch.
  socket.send();
  if (closed_) return false;
  if (!rx_turns_.empty() && !backlog_posted_) {
    backlog_posted_ = true;
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->receive_backlog();
    });
  }
  if (!stranger_hellos_.empty() && !strangers_posted_) {
    strangers_posted_ = true;
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->serve_stranger_hellos();
    });
  }
  // Read on while packets are set aside, so that handshakes behind them are seen; with nothing
  // competing, only while the backlog has room: the socket's queue holds the rest as well.
  return !rx_turns_.empty() && (crowded || rx_backlog_ <= kMaxRxBacklog / 2);
}

bool EndpointCore::rx_crowded() const {
  return turn_others_ || half_open_ > 0 || !dials_.empty() || !known_hellos_.empty() || !stranger_hellos_.empty() ||
         turn_conns_ >= kRxCrowd || rx_turns_.size() >= kRxCrowd;
}

std::shared_ptr<ConnImpl> EndpointCore::established_for(const Datagram& d) const {
  if (d.len == 0 || (d.data[0] & 0x80)) return nullptr;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kCidLen) != 0) return nullptr;
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it == by_cid_.end()) return nullptr;
  auto found = conns_.find(it->second);
  if (found == conns_.end() || found->second->half_open_) return nullptr;
  return found->second;
}

void EndpointCore::receive_now(UdpSocket& socket, ConnImpl& c, const Datagram& d, ngtcp2_tstamp ts) {
  ngtcp2_path path{};
  path.local = socket.local_addr();
  path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr*>(d.from)), d.from_len};
  c.on_datagram(path, d.data, d.len, ts);
  if (!c.in_rx_batch_) {
    c.in_rx_batch_ = true;
    touched_.push_back(c.shared_from_this());
  }
}

void EndpointCore::set_aside(UdpSocket& socket, const std::shared_ptr<ConnImpl>& c, const Datagram& d, bool crowded,
                             ngtcp2_tstamp ts) {
  // Connections' shares bind only once the backlog is half full.
  const std::size_t share = std::max(kMinRxShare, kMaxRxBacklog / (rx_turns_.size() + 1));
  const bool fits = rx_backlog_ + d.len <= kMaxRxBacklog &&
                    (rx_backlog_ + d.len <= kMaxRxBacklog / 2 || c->rx_backlog_bytes_ + d.len <= share);
  if (!fits) {
    if (crowded) {
      // The strand is behind: this sender loses a packet, as it would in a full socket queue, but
      // the handshakes read past it do not.
      ++counters_.rx_shed;
      return;
    }
    // Nothing else wants the strand: late rather than lost, after the connection's earlier packets.
    receive_set_aside(*c, ts);
    receive_now(socket, *c, d, ts);
    return;
  }
  RxPacket p;
  p.socket = socket.shared_from_this();
  if (!rx_spare_.empty()) {
    p.bytes = std::move(rx_spare_.back());
    rx_spare_.pop_back();
  }
  p.bytes.assign(d.data, d.data + d.len);
  p.from_len = std::min<socklen_t>(d.from_len, sizeof p.from);
  std::memcpy(&p.from, d.from, p.from_len);
  c->rx_backlog_.push_back(std::move(p));
  c->rx_backlog_bytes_ += d.len;
  rx_backlog_ += d.len;
  ++counters_.rx_set_aside;
  if (!c->in_rx_turns_) {
    c->in_rx_turns_ = true;
    rx_turns_.push_back(c);
  }
}

void EndpointCore::receive_one_set_aside(ConnImpl& c, ngtcp2_tstamp ts) {
  RxPacket p = std::move(c.rx_backlog_.front());
  c.rx_backlog_.pop_front();
  c.rx_backlog_bytes_ -= p.bytes.size();
  rx_backlog_ -= p.bytes.size();
  const Datagram d{p.bytes.data(), p.bytes.size(), reinterpret_cast<const sockaddr*>(&p.from), p.from_len};
  receive_now(*p.socket, c, d, ts);
  if (rx_spare_.size() < kRxSpare) rx_spare_.push_back(std::move(p.bytes));
}

void EndpointCore::receive_set_aside(ConnImpl& c, ngtcp2_tstamp ts) {
  // It keeps its place in the turns; an empty backlog there is skipped.
  while (!c.rx_backlog_.empty() && !closed_) receive_one_set_aside(c, ts);
}

void EndpointCore::receive_backlog() {
  backlog_posted_ = false;
  if (closed_) return;
  const auto start = now_ts();
  auto ts = start;
  unsigned n = 0;
  while (!rx_turns_.empty() && !closed_) {
    auto c = std::move(rx_turns_.front());
    rx_turns_.pop_front();
    if (c->rx_backlog_.empty()) {
      c->in_rx_turns_ = false;
      continue;
    }
    receive_one_set_aside(*c, ts);
    if (c->rx_backlog_.empty())
      c->in_rx_turns_ = false;
    else
      rx_turns_.push_back(c);
    if (++n % 8 == 0) {
      ts = now_ts();
      if (ts - start >= rx_slice_) break;
    }
  }
  after_hellos();
  if (rx_turns_.empty() || closed_ || backlog_posted_) return;
  // The rest after whatever else waits for the strand, the socket's next read among it.
  backlog_posted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->receive_backlog();
  });
}

bool EndpointCore::favoured(const asio::ip::address& source) const {
  if (!known_source(source)) return false;
  // A known address that keeps many handshakes open at once is flooding, not dialling.
  const auto held = half_open_by_source_.find(source);
  return held == half_open_by_source_.end() || held->second < kKnownHellosPerSource;
}

EndpointCore::Hello EndpointCore::hello_of(UdpSocket& socket, const Datagram& d, const asio::ip::address& source) {
  Hello h{socket.shared_from_this(), std::vector<std::uint8_t>(d.data, d.data + d.len), {}, d.from_len, source};
  std::memcpy(&h.from, d.from, std::min<std::size_t>(d.from_len, sizeof h.from));
  return h;
}

void EndpointCore::queue_hello(UdpSocket& socket, const Datagram& d, const asio::ip::address& source) {
  if (favoured(source)) {
    const auto same = std::count_if(known_hellos_.begin(), known_hellos_.end(),
                                    [&](const Hello& k) { return k.source == source; });
    if (static_cast<std::size_t>(same) < kKnownHellosPerSource) {
      known_hellos_.push_back(hello_of(socket, d, source));
      return;
    }
  }
  if (stranger_fresh_ >= kMaxStrangerHellos) {
    ++counters_.hellos_shed;
    return;
  }
  queue_stranger(socket, d, source, true);
}

void EndpointCore::queue_stranger(UdpSocket& socket, const Datagram& d, const asio::ip::address& source, bool fresh) {
  if (stranger_bytes_ + d.len > kMaxStrangerBytes) {
    ++counters_.hellos_shed;
    return;
  }
  Hello h = hello_of(socket, d, source);
  h.fresh = fresh;
  stranger_bytes_ += d.len;
  if (fresh) ++stranger_fresh_;
  stranger_hellos_.push_back(std::move(h));
}

void EndpointCore::serve_hello(const Hello& h) {
  const Datagram d{h.bytes.data(), h.bytes.size(), reinterpret_cast<const sockaddr*>(&h.from), h.from_len};
  // Dispatched again: an Initial sent twice may find the connection its first one began.
  dispatch(*h.socket, d, now_ts(), true);
}

void EndpointCore::serve_known_hellos() {
  auto known = std::move(known_hellos_);
  known_hellos_.clear();
  for (const auto& h : known) {
    if (closed_) return;
    serve_hello(h);
  }
}

void EndpointCore::serve_stranger_hellos() {
  strangers_posted_ = false;
  if (closed_) return;
  const auto start = now_ts();
  do {
    Hello h = std::move(stranger_hellos_.front());
    stranger_hellos_.pop_front();
    stranger_bytes_ -= h.bytes.size();
    if (h.fresh) --stranger_fresh_;
    serve_hello(h);
  } while (!stranger_hellos_.empty() && !closed_ && now_ts() - start < kStrangerSlice);
  after_hellos();
  if (stranger_hellos_.empty() || closed_) return;
  // The rest after whatever else waits for the strand, the next receive batch among it.
  strangers_posted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->serve_stranger_hellos();
  });
}

void EndpointCore::after_hellos() {
  std::vector<std::shared_ptr<ConnImpl>> touched;
  touched.swap(touched_);
  sends_held_ = true;
  for (auto& c : touched) {
    c->in_rx_batch_ = false;
    c->after_io();
  }
  sends_held_ = false;
  // What the flushes queued, retries, and what a connection's first flight could not send
  // within its flush.
  for (auto& s : sockets_) s->send();
}

void EndpointCore::dispatch(UdpSocket& socket, const Datagram& d, ngtcp2_tstamp ts, bool queued) {
  ngtcp2_version_cid vc;
  // Only QUIC v1 is spoken; packets of other versions get no answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kCidLen) != 0) return;
  if (vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  ngtcp2_path path{};
  path.local = socket.local_addr();
  path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr*>(d.from)), d.from_len};

  auto touch = [&](const std::shared_ptr<ConnImpl>& c) {
    if (c->in_rx_batch_) return;
    c->in_rx_batch_ = true;
    touched_.push_back(c);
  };

  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    auto found = conns_.find(it->second);
    if (found == conns_.end()) return;
    auto c = found->second;
    // A stranger's handshake goes on in the strangers' time, as it began.
    if (!queued && c->half_open_ && !favoured(c->source_)) {
      queue_stranger(socket, d, c->source_, false);
      return;
    }
    c->on_datagram(path, d.data, d.len, ts);
    touch(c);
    return;
  }
  if (d.data[0] & 0x80) {
    new_connection(socket, d, path, ts, queued);
    return;
  }
  stateless_reset(socket, d, vc.dcid, vc.dcidlen, ts);
}

void EndpointCore::new_connection(UdpSocket& socket, const Datagram& d, const ngtcp2_path& path, ngtcp2_tstamp ts,
                                  bool queued) {
  // Long header with an unknown DCID: only a client's first Initial may start a connection.
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data, d.len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  if (closed_) return;
  if (conns_.size() >= kMaxConnections || accept_queue_.size() >= kMaxAcceptQueue) {
    ++counters_.initials_dropped;
    return;
  }
  ngtcp2_cid odcid;
  bool proven = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // A token that does not verify is forged, stale or from another address.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(), token_secret_.size(),
                                         hd.version, path.remote.addr, path.remote.addrlen, &hd.dcid,
                                         kRetryTokenLife, ts) != 0)
      return;
    proven = true;
  }
  // Handshakes waiting to begin count as begun: a burst gets its Retries at once.
  const std::size_t waiting = queued ? 0 : known_hellos_.size() + stranger_fresh_;
  if (!proven && half_open_ + waiting >= settings_.retry_above_half_open) {
    send_retry(socket, d, hd, ts);
    return;
  }
  const auto source = source_of(d.from);
  const auto held = half_open_by_source_.find(source);
  const std::size_t of_source = held == half_open_by_source_.end() ? 0 : held->second;
  if (of_source >= settings_.half_open_per_source || (of_source >= kHalfOpenAtBound && source_full(source))) {
    ++counters_.initials_dropped;
    return;
  }
  // Everything above is cheap; the handshake is not, so it waits its turn.
  if (!queued) {
    queue_hello(socket, d, source);
    return;
  }
  if (half_open_ >= max_half_open() && !evict_half_open(of_source)) {
    ++counters_.initials_dropped;
    return;
  }
  ++half_open_by_source_[source];
  ++half_open_;
  ++counters_.connections_started;
  auto c = std::make_shared<ConnImpl>(*this, socket.shared_from_this(), true);
  c->half_open_ = true;
  c->source_ = source;
  conns_.emplace(c.get(), c);
  half_open_order_.push_back(c);
  if (auto r = c->init_server(path, hd, proven ? &odcid : nullptr); !r) {
    store_core::log::debug(kLogTarget, "входящее соединение не создано", {{"error", r.error().display()}});
    c->finish();
    return;
  }
  c->on_datagram(path, d.data, d.len, ts);
  if (!c->in_rx_batch_) {
    c->in_rx_batch_ = true;
    touched_.push_back(c);
  }
}

std::size_t EndpointCore::max_half_open() const {
  return std::max<std::size_t>(settings_.half_open_memory / kHalfOpenCost, 1);
}

bool EndpointCore::evict_half_open(std::size_t of_source) {
  // The busiest source gives up its oldest handshake, but only to a source with clearly fewer:
  // sources of a balanced flood do not take turns evicting each other.
  const asio::ip::address* busiest = nullptr;
  std::size_t most = 0;
  for (const auto& [addr, n] : half_open_by_source_) {
    if (n > most) {
      most = n;
      busiest = &addr;
    }
  }
  if (!busiest || most <= of_source + 1) return false;
  const asio::ip::address victim_source = *busiest;
  for (auto it = half_open_order_.begin(); it != half_open_order_.end();) {
    auto c = it->lock();
    if (!c || !c->half_open_) {
      it = half_open_order_.erase(it);
      continue;
    }
    if (c->source_ != victim_source) {
      ++it;
      continue;
    }
    half_open_order_.erase(it);
    ++counters_.half_open_evicted;
    c->finish(CloseReason{CloseReason::Kind::Local, 0, "рукопожатие уступило место"});
    return true;
  }
  return false;
}

void EndpointCore::send_retry(UdpSocket& socket, const Datagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts) {
  ngtcp2_cid scid;
  fresh_cid(scid, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto* from = reinterpret_cast<const ngtcp2_sockaddr*>(d.from);
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), token_secret_.data(), token_secret_.size(),
                                                           hd.version, from, d.from_len, &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  std::uint8_t* buf = socket.slot();
  if (!buf) return;
  // Smaller than the Initial it answers (at least 1200 bytes): a Retry cannot amplify.
  const auto n = ngtcp2_crypto_write_retry(buf, socket.payload_size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                           token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  socket.commit(static_cast<std::size_t>(n),
                ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr*>(d.from)), d.from_len});
  ++counters_.retries_sent;
}

void EndpointCore::half_open_ended(const asio::ip::address& source) {
  if (half_open_ > 0) --half_open_;
  auto it = half_open_by_source_.find(source);
  if (it == half_open_by_source_.end()) return;
  if (--it->second == 0) half_open_by_source_.erase(it);
}

bool EndpointCore::source_full(const asio::ip::address& source) const {
  const auto it = conns_by_source_.find(source);
  return it != conns_by_source_.end() && it->second >= settings_.connections_per_source;
}

bool EndpointCore::take_source_slot(const asio::ip::address& source) {
  auto& n = conns_by_source_[source];
  if (n >= settings_.connections_per_source) {
    if (n == 0) conns_by_source_.erase(source);
    return false;
  }
  ++n;
  if (known_sources_.size() >= kMaxKnownSources && !known_source(source)) {
    auto oldest = std::min_element(known_sources_.begin(), known_sources_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    known_sources_.erase(oldest);
  }
  known_sources_[source] = now_ts();
  return true;
}

void EndpointCore::source_slot_freed(const asio::ip::address& source) {
  auto it = conns_by_source_.find(source);
  if (it == conns_by_source_.end()) return;
  if (--it->second == 0) conns_by_source_.erase(it);
}

std::size_t EndpointCore::take_send(ConnImpl& c, std::size_t want) {
  const std::size_t k = std::min(want, settings_.send_budget - std::min(queued_, settings_.send_budget));
  if (k == 0) return 0;
  // Holding starts now: the peer has the slow-request time to take the first of it.
  if (c.queued_ == 0) c.drained_at_ = now_ts();
  queued_ += k;
  c.queued_ += k;
  return k;
}

void EndpointCore::send_returned(ConnImpl& c, std::size_t n, bool acked) {
  if (n == 0) return;
  queued_ -= std::min(n, queued_);
  c.queued_ -= std::min(n, c.queued_);
  if (acked) c.drained_at_ = now_ts();
  if (send_waiters_.empty() || wake_posted_) return;
  // Often inside an ngtcp2 callback of `c`: the writers are served once it has returned.
  wake_posted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_senders();
  });
}

void EndpointCore::wait_send(const std::shared_ptr<ConnImpl>& c, const std::shared_ptr<StreamState>& s) {
  s->budget_wait = true;
  send_waiters_.emplace_back(c, s);
}

void EndpointCore::wake_senders() {
  wake_posted_ = false;
  auto waiting = std::move(send_waiters_);
  send_waiters_.clear();
  std::size_t i = 0;
  // In the order they began to wait; whoever cannot get all it wants waits again at the back.
  // Granting copies the writers' bytes into their buffers: a budget freed at once (connections
  // closing together) is handed out in slices of strand time, between the socket's reads.
  const auto start = now_ts();
  bool sliced = false;
  for (; i < waiting.size() && queued_ < settings_.send_budget; ++i) {
    if (i % 4 == 3 && now_ts() - start >= kRxSlice) {
      sliced = true;
      break;
    }
    auto c = waiting[i].first.lock();
    auto st = waiting[i].second.lock();
    if (!c || !st) continue;
    st->budget_wait = false;
    c->budget_granted(st);
  }
  send_waiters_.insert(send_waiters_.begin(), std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(i)),
                       std::make_move_iterator(waiting.end()));
  if (!sliced || closed_ || wake_posted_) return;
  wake_posted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_senders();
  });
}

bool EndpointCore::take_parked(ConnImpl& c, std::size_t n, bool finished) {
  // A quarter of the budget is kept for streams whose bytes end with their end: complete
  // requests still get in past a flood of unfinished ones.
  const std::size_t cap = finished ? settings_.parked_budget : settings_.parked_budget / 4 * 3;
  if (parked_ + n > cap) {
    ++counters_.parked_refused;
    return false;
  }
  parked_ += n;
  c.parked_ += n;
  return true;
}

void EndpointCore::parked_returned(ConnImpl& c, std::size_t n) {
  parked_ -= std::min(n, parked_);
  c.parked_ -= std::min(n, c.parked_);
}

void EndpointCore::arm_sweep() {
  if (closed_) return;
  const auto period = std::clamp<std::chrono::milliseconds>(settings_.stall_limit / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
  sweep_timer_.expires_after(period);
  // Weak: a pending sweep must not keep a closed endpoint alive.
  sweep_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->sweep();
      self->arm_sweep();
    }
  });
}

void EndpointCore::sweep() {
  const auto now = now_ts();
  const auto limit = static_cast<std::uint64_t>(std::chrono::nanoseconds(settings_.stall_limit).count());
  std::vector<std::shared_ptr<ConnImpl>> all;
  all.reserve(conns_.size());
  for (auto& [p, c] : conns_) all.push_back(c);
  for (auto& c : all) c->expire_parked(now, limit);
  while (!half_open_order_.empty()) {
    auto c = half_open_order_.front().lock();
    if (c && c->half_open_) break;
    half_open_order_.pop_front();
  }
  // Only while writers wait: a stalled peer costs nobody anything otherwise.
  while (!send_waiters_.empty() && queued_ + settings_.stream_send_buffer > settings_.send_budget) {
    std::shared_ptr<ConnImpl> worst;
    for (auto& c : all) {
      if (c->state() != ConnImpl::State::Established || c->queued() == 0 || now - c->drained_at() < limit) continue;
      if (!worst || c->queued() > worst->queued()) worst = c;
    }
    if (!worst) break;
    ++counters_.stalled_closed;
    store_core::log::debug(kLogTarget, "соединение закрыто: ответы не забираются", {{"queued", worst->queued()}});
    worst->close_app(kCloseStalled, "ответы не забираются");
  }
}

void EndpointCore::stateless_reset(UdpSocket& socket, const Datagram& d, const std::uint8_t* dcid, std::size_t dcidlen,
                                   ngtcp2_tstamp ts) {
  // A reset is smaller than what provoked it, so two endpoints cannot loop, and it is never
  // smaller than a genuine short packet could be.
  constexpr std::size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1 + 15;
  if (d.len <= kMinReset || dcidlen != kCidLen) return;
  // Only a peer that holds one of our connection IDs can make sense of a reset, so forged IDs get
  // none and leave the budget to genuine peers that lost their state.
  if (!issued_cid(dcid, dcidlen)) {
    ++counters_.resets_unissued;
    return;
  }
  if (ts - reset_window_ > NGTCP2_SECONDS) {
    reset_window_ = ts;
    resets_in_window_ = 0;
    resets_by_source_.clear();
  }
  // Only sources that get a reset are counted, so the table holds at most the global budget.
  if (resets_in_window_ >= kMaxResetsPerSecond) {
    ++counters_.resets_withheld;
    return;
  }
  auto& of_source = resets_by_source_[source_of(d.from)];
  if (of_source >= kMaxResetsPerSource) {
    ++counters_.resets_withheld;
    return;
  }
  ++of_source;
  ++resets_in_window_;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  reset_token(token.data(), cid);
  const std::size_t total = std::min<std::size_t>(d.len - 1, 64);
  std::array<std::uint8_t, 64> rnd{};
  const std::size_t randlen = total - NGTCP2_STATELESS_RESET_TOKENLEN;
  store_core::crypto::fill_random(std::span<std::uint8_t>(rnd.data(), randlen));
  std::uint8_t* buf = socket.slot();
  if (!buf) return;
  auto n = ngtcp2_pkt_write_stateless_reset(buf, socket.payload_size(), token.data(), rnd.data(), randlen);
  if (n > 0) {
    socket.commit(static_cast<std::size_t>(n),
                  ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr*>(d.from)), d.from_len});
    ++counters_.resets_sent;
  }
}

void EndpointCore::incoming(const std::shared_ptr<ConnImpl>& conn) {
  // Called from inside ngtcp2: a refusal waits until it has returned.
  auto refuse = [this, conn](std::string reason) {
    asio::post(strand_, [conn, reason = std::move(reason)] { conn->close_app(0, reason); });
  };
  if (closed_) {
    refuse({});
    return;
  }
  while (!acceptors_.empty()) {
    auto w = std::move(acceptors_.front());
    acceptors_.pop_front();
    if (w->done()) continue;
    w->complete(conn);
    return;
  }
  // Never refused once the handshake is done: new handshakes wait while the queue is full
  // instead, and those already under way are few.
  accept_queue_.push_back(conn);
}

void EndpointCore::accept(const WaiterPtr<std::shared_ptr<ConnImpl>>& w) {
  if (closed_) {
    w->complete(std::unexpected(err(TransportError::Kind::Closed, "узел закрыт")));
    return;
  }
  while (!accept_queue_.empty()) {
    auto c = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (c->state() != ConnImpl::State::Established) continue;
    w->complete(std::move(c));
    return;
  }
  acceptors_.push_back(w);
}

void EndpointCore::cancel_accept(const WaiterPtr<std::shared_ptr<ConnImpl>>& w) {
  acceptors_.erase(std::remove(acceptors_.begin(), acceptors_.end(), w), acceptors_.end());
  w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
}

// One dial: an attempt per address, the first confirmed handshake wins.
struct DialState {
  DialState(EndpointCore& c, const Strand& strand) : core(&c), timer(strand) {}

  EndpointCore* core;
  WaiterPtr<std::shared_ptr<ConnImpl>> waiter;
  std::vector<std::weak_ptr<ConnImpl>> attempts;
  std::size_t pending = 0;
  std::optional<TransportError> error;
  asio::steady_timer timer;
  bool done = false;

  void conclude() {
    done = true;
    timer.cancel();
    core->forget_dial(waiter.get());
  }
  void abandon() {
    auto list = attempts;
    for (auto& a : list)
      if (auto c = a.lock()) c->close_app(0, {});
  }
  // Runs inside the winner's ngtcp2 callback: the winner itself is not touched here.
  void succeed(const std::shared_ptr<ConnImpl>& conn) {
    if (done) {
      asio::post(conn->strand(), [conn] { conn->close_app(0, {}); });
      return;
    }
    conclude();
    auto list = attempts;
    for (auto& a : list)
      if (auto c = a.lock(); c && c != conn) c->close_app(0, {});
    waiter->complete(conn);
  }
  void fail(TransportError e) {
    // A peer that answered and refused says more than an address that did not answer.
    if (!error || (e.kind() == TransportError::Kind::Refused && error->kind() != TransportError::Kind::Refused))
      error = std::move(e);
    if (pending > 0) --pending;
    if (pending == 0 && !done) {
      conclude();
      waiter->complete(std::unexpected(*error));
    }
  }
  void stop(TransportError e) {
    if (done) return;
    conclude();
    abandon();
    waiter->complete(std::unexpected(std::move(e)));
  }
};

void EndpointCore::dial(const PeerAddr& peer, std::string alpn, std::chrono::nanoseconds limit,
                        const WaiterPtr<std::shared_ptr<ConnImpl>>& w) {
  if (closed_) {
    w->complete(std::unexpected(err(TransportError::Kind::Closed, "узел закрыт")));
    return;
  }
  auto st = std::make_shared<DialState>(*this, strand_);
  st->waiter = w;
  std::vector<std::shared_ptr<ConnImpl>> started;
  for (const auto& addr : peer.addrs) {
    std::shared_ptr<UdpSocket> sock;
    for (auto& s : sockets_)
      if (s->local().address().is_v4() == addr.address().is_v4()) sock = s;
    if (!sock) continue;
    auto c = std::make_shared<ConnImpl>(*this, sock, false);
    conns_.emplace(c.get(), c);
    std::weak_ptr<ConnImpl> weak = c;
    auto r = c->init_client(addr, peer.id, alpn, limit, [st, weak](Result<void> res) {
      auto conn = weak.lock();
      if (res && conn) {
        st->succeed(conn);
      } else {
        st->fail(res ? err(TransportError::Kind::Closed) : res.error());
      }
    });
    if (!r) {
      st->error = r.error();
      c->finish();
      continue;
    }
    st->attempts.push_back(c);
    started.push_back(c);
  }
  if (started.empty()) {
    w->complete(std::unexpected(
        st->error ? *st->error : err(TransportError::Kind::Unreachable, "нет адреса, по которому можно подключиться")));
    return;
  }
  st->pending = started.size();
  dials_[w.get()] = st;
  // A deadline beyond the clock's range is no deadline.
  const auto now = std::chrono::steady_clock::now();
  if (limit < std::chrono::steady_clock::time_point::max() - now) {
    st->timer.expires_at(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    st->timer.async_wait([st](const asio::error_code& ec) {
      if (!ec) st->stop(err(TransportError::Kind::Timeout));
    });
  }
  for (auto& c : started) c->flush();
}

void EndpointCore::cancel_dial(const WaiterPtr<std::shared_ptr<ConnImpl>>& w) {
  auto it = dials_.find(w.get());
  if (it == dials_.end()) {
    w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
    return;
  }
  auto st = it->second;
  st->stop(err(TransportError::Kind::Cancelled));
}

void EndpointCore::close() {
  if (closed_) return;
  closed_ = true;
  closed_flag_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<ConnImpl>> all;
  all.reserve(conns_.size());
  for (auto& [p, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    c->close_app(0, "узел закрывается");
    c->finish();
  }
  dials_.clear();
  accept_queue_.clear();
  send_waiters_.clear();
  half_open_order_.clear();
  known_hellos_.clear();
  stranger_hellos_.clear();
  stranger_bytes_ = stranger_fresh_ = 0;
  for (auto& c : rx_turns_) {
    c->rx_backlog_.clear();
    c->rx_backlog_bytes_ = 0;
    c->in_rx_turns_ = false;
  }
  rx_turns_.clear();
  rx_backlog_ = 0;
  rx_spare_.clear();
  sweep_timer_.cancel();
  auto acceptors = std::move(acceptors_);
  acceptors_.clear();
  for (auto& w : acceptors) w->complete(std::unexpected(err(TransportError::Kind::Closed, "узел закрыт")));
  for (auto& s : sockets_) {
    s->send();
    s->close();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Endpoint

using detail::ConnImpl;
using detail::WaiterPtr;

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
  asio::post(core_->strand(), [core = core_] { core->close(); });
}

const PeerId& Endpoint::id() const { return core_->id(); }

std::vector<SocketAddr> Endpoint::local_addrs() const { return core_->local_addrs(); }

asio::any_io_executor Endpoint::executor() const { return core_->strand().get_inner_executor(); }

// The awaitables are made by plain functions: g++ 12 mishandles lambdas built inside coroutine
// bodies.
namespace {

using ConnWaiter = WaiterPtr<std::shared_ptr<ConnImpl>>;

asio::awaitable<Result<std::shared_ptr<ConnImpl>>> start_dial(std::shared_ptr<detail::EndpointCore> core, PeerAddr peer,
                                                              std::string alpn, std::chrono::nanoseconds limit) {
  const auto strand = core->strand();
  return detail::suspend<std::shared_ptr<ConnImpl>>(
      strand,
      [core, peer = std::move(peer), alpn = std::move(alpn), limit](ConnWaiter w) { core->dial(peer, alpn, limit, w); },
      [core](ConnWaiter w) { core->cancel_dial(w); });
}

asio::awaitable<Result<std::shared_ptr<ConnImpl>>> start_accept(std::shared_ptr<detail::EndpointCore> core) {
  const auto strand = core->strand();
  return detail::suspend<std::shared_ptr<ConnImpl>>(
      strand, [core](ConnWaiter w) { core->accept(w); }, [core](ConnWaiter w) { core->cancel_accept(w); });
}

asio::awaitable<Result<void>> start_close(std::shared_ptr<detail::EndpointCore> core) {
  const auto strand = core->strand();
  return detail::on_strand<void>(strand, [core] {
    core->close();
    return Result<void>{};
  });
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> Endpoint::dial(PeerAddr peer, std::string alpn) {
  return dial(std::move(peer), std::move(alpn), core_->settings().handshake_timeout);
}

asio::awaitable<Result<ConnectionPtr>> Endpoint::dial(PeerAddr peer, std::string alpn, std::chrono::nanoseconds limit) {
  auto core = core_;
  auto r = co_await start_dial(core, std::move(peer), std::move(alpn), limit);
  if (!r) co_return std::unexpected(r.error());
  co_return ConnectionPtr(new Connection(core, std::move(*r)));
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
  core_->set_alpns(std::move(alpns));
}

asio::awaitable<Result<ConnectionPtr>> Endpoint::accept() {
  auto core = core_;
  auto r = co_await start_accept(core);
  if (!r) co_return std::unexpected(r.error());
  co_return ConnectionPtr(new Connection(core, std::move(*r)));
}

asio::awaitable<void> Endpoint::close() {
  auto core = core_;
  co_await start_close(core);
}

bool Endpoint::is_closed() const { return core_->is_closed(); }

// ---------------------------------------------------------------------------------------------
// EndpointBuilder

namespace {

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || p != port.data() + port.size() || port.empty() || value > 65535) return std::nullopt;
  asio::error_code aec;
  auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  if (text.front() == '[' && !addr.is_v6()) return std::nullopt;
  return SocketAddr(addr, static_cast<unsigned short>(value));
}

}  // namespace

EndpointBuilder::EndpointBuilder(TransportSettings settings, std::vector<std::string> relay_urls)
    : settings_(std::move(settings)), relays_(std::move(relay_urls)) {
  bind_addrs_ = {SocketAddr(asio::ip::address_v4::any(), 0), SocketAddr(asio::ip::address_v6::any(), 0)};
  default_addrs_ = true;
}

EndpointBuilder& EndpointBuilder::clear_bind_addrs() {
  bind_addrs_.clear();
  default_addrs_ = false;
  return *this;
}

Result<void> EndpointBuilder::add_bind_addr(std::string_view text) {
  auto a = parse_socket_addr(text);
  if (!a)
    return std::unexpected(
        TransportError(TransportError::Kind::Unreachable, fmt::format("адрес привязки не разобран: {}", text)));
  if (default_addrs_) {
    bind_addrs_.clear();
    default_addrs_ = false;
  }
  if (std::find(bind_addrs_.begin(), bind_addrs_.end(), *a) == bind_addrs_.end()) bind_addrs_.push_back(*a);
  return {};
}

EndpointBuilder& EndpointBuilder::secret_key(const store_core::crypto::SigningKey& key) {
  key_ = key;
  return *this;
}

void set_tls_context(EndpointBuilder& builder, std::shared_ptr<tls::TlsContext> context) {
  builder.tls_ = std::move(context);
}

void set_send_filter(EndpointBuilder& builder, std::function<bool()> drop) { builder.send_filter_ = std::move(drop); }

Result<EndpointPtr> EndpointBuilder::bind(asio::any_io_executor ex) const {
  if (bind_addrs_.empty())
    return std::unexpected(TransportError(TransportError::Kind::Unreachable, "нет адреса привязки"));
  auto key = key_ ? *key_ : store_core::crypto::SigningKey::generate();
  std::shared_ptr<tls::TlsContext> context = tls_;
  if (!context) {
    auto raw = tls::RawKeyContext::create(key);
    if (!raw) return std::unexpected(raw.error());
    context = std::move(*raw);
  }
  std::vector<SocketAddr> addrs = bind_addrs_;
  auto core = std::make_shared<detail::EndpointCore>(ex, *this, key, std::move(context));
  auto r = core->open(addrs);
  if (!r && default_addrs_) {
    // A host without IPv6 still gets its IPv4 socket from the defaults.
    addrs = {SocketAddr(asio::ip::address_v4::any(), 0)};
    core = std::make_shared<detail::EndpointCore>(ex, *this, key, core->tls_context());
    r = core->open(addrs);
  }
  if (!r) return std::unexpected(r.error());
  if (!relays_.empty())
    store_core::log::warn(kLogTarget, "relay-серверы недоступны, узлы достигаются только напрямую",
                          {{"relays", relays_.size()}});
  return EndpointPtr(new Endpoint(std::move(core)));
}

asio::awaitable<Result<EndpointPtr>> EndpointBuilder::bind() const {
  auto ex = co_await asio::this_coro::executor;
  co_return bind(ex);
}

// ---------------------------------------------------------------------------------------------
// Router

struct Router::State {
  explicit State(detail::Strand s) : strand(std::move(s)) {}
  detail::Strand strand;
  EndpointPtr endpoint;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  asio::cancellation_signal stop;
  bool closing = false;
  bool done = false;
  // Why the accept loop ended other than by shutdown: an exception escaped it.
  std::optional<std::string> failure;
  std::vector<WaiterPtr<void>> done_waiters;
};

Router::Builder::Builder(EndpointPtr endpoint) : endpoint_(std::move(endpoint)) {}

Router::Builder& Router::Builder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

std::shared_ptr<Router> Router::Builder::spawn() {
  auto st = std::make_shared<State>(asio::make_strand(endpoint_->executor()));
  st->endpoint = endpoint_;
  st->handlers = handlers_;
  std::vector<std::string> alpns;
  for (const auto& [a, h] : handlers_) alpns.push_back(a);
  endpoint_->set_alpns(std::move(alpns));
  // On the strand: the loop's end and a failure are recorded where shutdown looks for them.
  asio::co_spawn(st->strand, accept_loop(st), asio::bind_cancellation_slot(st->stop.slot(), [st](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     st->failure = x.what();
                   } catch (...) {
                     st->failure = "неизвестное исключение";
                   }
                   finish(*st);
                 }));
  return std::shared_ptr<Router>(new Router(endpoint_, st));
}

Router::Router(EndpointPtr endpoint, std::shared_ptr<State> state)
    : endpoint_(std::move(endpoint)), state_(std::move(state)) {}

Router::~Router() {
  asio::post(state_->strand, [st = state_] {
    if (!st->done) st->stop.emit(asio::cancellation_type::terminal);
  });
}

namespace {

asio::awaitable<void> run_handler(std::shared_ptr<ProtocolHandler> handler, ConnectionPtr conn) {
  try {
    co_await handler->accept(std::move(conn));
  } catch (const std::exception& e) {
    store_core::log::error("store_transport::router", "обработчик протокола завершился исключением",
                           {{"error", e.what()}});
  }
}

}  // namespace

asio::awaitable<void> Router::accept_loop(std::shared_ptr<State> st) {
  auto ep = st->endpoint;
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) break;
    auto it = st->handlers.find((*conn)->alpn());
    if (it == st->handlers.end()) {
      (*conn)->close(0, "протокол не принимается");
      continue;
    }
    asio::co_spawn(ep->executor(), run_handler(it->second, std::move(*conn)), asio::detached);
  }
  co_await asio::this_coro::reset_cancellation_state();
  for (auto& [alpn, handler] : st->handlers) {
    try {
      co_await handler->shutdown();
    } catch (const std::exception& e) {
      store_core::log::error("store_transport::router", "обработчик протокола не остановился", {{"error", e.what()}});
    }
  }
  if (st->closing) {
    co_await ep->close();
  } else {
    ep->set_alpns({});
  }
  finish(*st);
}

void Router::finish(State& st) {
  st.done = true;
  auto waiters = std::move(st.done_waiters);
  st.done_waiters.clear();
  for (auto& w : waiters) w->complete({});
  st.endpoint.reset();
}

namespace {

asio::awaitable<Result<void>> mark_closing(std::shared_ptr<Router::State> st) {
  const auto strand = st->strand;
  return detail::on_strand<void>(strand, [st] {
    st->closing = true;
    return Result<void>{};
  });
}

asio::awaitable<Result<std::optional<std::string>>> read_failure(std::shared_ptr<Router::State> st) {
  const auto strand = st->strand;
  return detail::on_strand<std::optional<std::string>>(strand, [st] { return Result<std::optional<std::string>>(st->failure); });
}

asio::awaitable<Result<void>> wait_done(std::shared_ptr<Router::State> st) {
  const auto strand = st->strand;
  return detail::suspend<void>(
      strand,
      [st](WaiterPtr<void> w) {
        if (st->done) {
          w->complete({});
        } else {
          st->done_waiters.push_back(w);
        }
      },
      [st](WaiterPtr<void> w) {
        auto& q = st->done_waiters;
        q.erase(std::remove(q.begin(), q.end(), w), q.end());
        w->complete(std::unexpected(TransportError(TransportError::Kind::Cancelled)));
      });
}

}  // namespace

asio::awaitable<Result<void>> Router::shutdown() {
  auto st = state_;
  co_await mark_closing(st);
  co_await endpoint_->close();
  co_await wait_done(st);
  // Read on the strand, where the loop's end wrote it.
  auto failure = co_await read_failure(st);
  if (failure && *failure)
    co_return std::unexpected(TransportError(TransportError::Kind::Internal, fmt::format("маршрутизатор: {}", **failure)));
  co_return Result<void>{};
}

}  // namespace store_transport

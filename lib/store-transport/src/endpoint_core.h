#pragma once

// The inside of the QUIC endpoint: its sockets, the connections keyed by connection ID, the
// handshake admission and the send budget. Everything here runs on the endpoint's strand unless
// a comment says otherwise. Protocol code uses endpoint.h, not this header.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include "conn_impl.h"
#include "store_transport/endpoint.h"
#include "store_transport/tls.h"
#include "store_transport/waiter.h"
#include "udp_socket.h"

namespace store_transport::detail {

struct DialState;

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  static constexpr std::size_t kCidLen = 16;
  // What one half-open accepted connection holds, about: its TLS session, ngtcp2 state and
  // buffers (measured under a handshake flood).
  static constexpr std::size_t kHalfOpenCost = 96 << 10;

  EndpointCore(asio::any_io_executor ex, const EndpointBuilder& builder, store_core::crypto::SigningKey key,
               std::shared_ptr<tls::TlsContext> tls);
  Result<void> open(const std::vector<SocketAddr>& addrs);

  // Thread-safe.
  const PeerId& id() const { return id_; }
  const Strand& strand() const { return strand_; }
  const TransportSettings& settings() const { return settings_; }
  std::vector<SocketAddr> local_addrs() const;
  bool is_closed() const { return closed_flag_.load(std::memory_order_acquire); }

  // Thread-safe: a router registers its protocols before anyone can learn the address, so the
  // first handshakes must already see them (a posted update could come after them).
  std::vector<std::string> alpns() const {
    std::lock_guard lock(alpns_mu_);
    return alpns_;
  }
  void set_alpns(std::vector<std::string> alpns) {
    std::lock_guard lock(alpns_mu_);
    alpns_ = std::move(alpns);
  }

  // Strand only.
  // While the connections a receive batch touched flush in turn, their datagrams wait in the
  // sockets' queues and go out in one sendmmsg after the last of them.
  bool sends_held() const { return sends_held_; }
  const tls::TlsContext& tls() const { return *tls_; }
  const std::shared_ptr<tls::TlsContext>& tls_context() const { return tls_; }
  // The largest datagram we send on any path (the socket's slot size) and the largest we accept
  // (the configured bound).
  std::size_t payload_size() const { return std::max(payload_, local_payload_); }
  std::size_t rx_payload_size() const { return rx_payload_; }
  // The largest datagram we send to `remote`, and whether that path is this host's loopback
  // device (known MTU, no probing) rather than one that ngtcp2 probes (up to 1452 bytes).
  struct PathPayload {
    std::size_t size;
    bool local;
  };
  PathPayload path_payload(const sockaddr* remote) const;
  void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
  // Fills `cid` with `len` random bytes that no connection of this endpoint uses. An ID of
  // kCidLen bytes ends in a keyed hash of the rest, so that the endpoint can tell its own.
  void fresh_cid(ngtcp2_cid& cid, std::size_t len) const;
  bool issued_cid(const std::uint8_t* cid, std::size_t len) const;
  void register_cid(const CidKey& key, ConnImpl* conn);
  void unregister_cid(const CidKey& key);
  void remove(ConnImpl* conn);
  void incoming(const std::shared_ptr<ConnImpl>& conn);
  // Whether a completed handshake can still be handed to accept().
  bool can_take_incoming() const { return !closed_; }
  void half_open_ended(const asio::ip::address& source);
  void closing_ended(bool held_state) {
    ++counters_.closings_ended;
    if (held_state) ++counters_.closings_held_state;
  }
  // Completed incoming connections of one source address: false when it holds its share.
  // Counts the connection and remembers the source as one that completes its handshakes.
  bool take_source_slot(const asio::ip::address& source);
  bool source_full(const asio::ip::address& source) const;
  void source_slot_freed(const asio::ip::address& source);

  // The send budget: up to `want` bytes for `c` (fewer, or none, once it is used up); their
  // return, `acked` when the peer acknowledged them; a writer waiting for budget.
  std::size_t take_send(ConnImpl& c, std::size_t want);
  std::size_t send_free() const { return settings_.send_budget - std::min(queued_, settings_.send_budget); }
  void send_returned(ConnImpl& c, std::size_t n, bool acked);
  void wait_send(const std::shared_ptr<ConnImpl>& c, const std::shared_ptr<StreamState>& s);
  // The parked budget: false when `n` more bytes on a stream not accepted yet do not fit.
  bool take_parked(ConnImpl& c, std::size_t n, bool finished);
  void parked_returned(ConnImpl& c, std::size_t n);
  void parked_expired() { ++counters_.parked_expired; }

  void dial(const PeerAddr& peer, std::string alpn, std::chrono::nanoseconds limit,
            const WaiterPtr<std::shared_ptr<ConnImpl>>& w);
  void cancel_dial(const WaiterPtr<std::shared_ptr<ConnImpl>>& w);
  void forget_dial(const void* key) { dials_.erase(key); }
  void accept(const WaiterPtr<std::shared_ptr<ConnImpl>>& w);
  void cancel_accept(const WaiterPtr<std::shared_ptr<ConnImpl>>& w);
  void close();

 private:
  // A client's first Initial whose handshake has not begun yet, or a later packet of a stranger's
  // handshake, copied out of the receive batch.
  struct Hello {
    std::shared_ptr<UdpSocket> socket;
    std::vector<std::uint8_t> bytes;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    asio::ip::address source;
    bool fresh = false;  // begins a connection
  };

  friend struct EndpointProbe;

  bool on_batch(UdpSocket& socket, std::span<const Datagram> batch, bool first);
  // The connection a short-header packet is for, when its handshake is done.
  std::shared_ptr<ConnImpl> established_for(const Datagram& d) const;
  void receive_now(UdpSocket& socket, ConnImpl& c, const Datagram& d, ngtcp2_tstamp ts);
  // Handshakes under way or waiting, packets other than established connections' this turn, or
  // many connections busy at once: then the strand's time is shared out and the overflow shed.
  bool rx_crowded() const;
  // Sets `d` aside; past the backlog's bound or (once it is half full) the connection's share,
  // drops it when `crowded`, else receives it now after the connection's earlier packets.
  void set_aside(UdpSocket& socket, const std::shared_ptr<ConnImpl>& c, const Datagram& d, bool crowded,
                 ngtcp2_tstamp ts);
  void receive_one_set_aside(ConnImpl& c, ngtcp2_tstamp ts);
  void receive_set_aside(ConnImpl& c, ngtcp2_tstamp ts);
  // Set-aside packets, one per connection in turn, for one slice of strand time.
  void receive_backlog();
  void dispatch(UdpSocket& socket, const Datagram& d, ngtcp2_tstamp ts, bool queued = false);
  // `queued`: the Initial comes out of a hello queue and its handshake begins now; otherwise it
  // is queued by its source (known sources first, strangers within a budget of strand time).
  void new_connection(UdpSocket& socket, const Datagram& d, const ngtcp2_path& path, ngtcp2_tstamp ts, bool queued);
  void queue_hello(UdpSocket& socket, const Datagram& d, const asio::ip::address& source);
  void queue_stranger(UdpSocket& socket, const Datagram& d, const asio::ip::address& source, bool fresh);
  Hello hello_of(UdpSocket& socket, const Datagram& d, const asio::ip::address& source);
  void serve_hello(const Hello& h);
  void serve_known_hellos();
  void serve_stranger_hellos();
  // What queued hellos touched: their connections' sends, then the sockets'.
  void after_hellos();
  bool sends_held_ = false;
  // Sources that completed a connection with us; favoured among them while they hold few
  // handshakes open.
  bool known_source(const asio::ip::address& source) const { return known_sources_.count(source) != 0; }
  bool favoured(const asio::ip::address& source) const;
  void stateless_reset(UdpSocket& socket, const Datagram& d, const std::uint8_t* dcid, std::size_t dcidlen,
                       ngtcp2_tstamp ts);
  void send_retry(UdpSocket& socket, const Datagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts);
  void cid_tag(const std::uint8_t* cid, std::uint8_t* out) const;
  std::size_t max_half_open() const;
  // Ends the oldest handshake of the source with most of them, when it has clearly more than
  // `of_source`; false when none is ended.
  bool evict_half_open(std::size_t of_source);
  void arm_sweep();
  // Every so often: queued streams past the slow-request time, and stalled connections while
  // writers wait for send budget.
  void sweep();
  void wake_senders();

  Strand strand_;
  TransportSettings settings_;
  store_core::crypto::SigningKey key_;
  PeerId id_;
  std::shared_ptr<tls::TlsContext> tls_;
  std::size_t payload_;
  std::size_t rx_payload_;
  // To loopback addresses (IPv4, IPv6); 0 where the device's MTU could not be read.
  std::size_t local_payload_v4_ = 0;
  std::size_t local_payload_v6_ = 0;
  std::size_t local_payload_ = 0;
  std::function<bool()> send_filter_;
  std::vector<std::shared_ptr<UdpSocket>> sockets_;
  std::vector<SocketAddr> local_;
  std::array<std::uint8_t, 32> reset_secret_{};
  mutable std::mutex alpns_mu_;
  std::vector<std::string> alpns_;

  std::unordered_map<CidKey, ConnImpl*, CidHash> by_cid_;
  std::unordered_map<ConnImpl*, std::shared_ptr<ConnImpl>> conns_;
  std::vector<std::shared_ptr<ConnImpl>> touched_;
  // Receiving: a turn spends up to rx_slice_ on established connections' packets in place, from
  // its start; past that they are set aside (up to a bound, each connection its share) and
  // received in slices between the socket's reads, connections taking turns, so that the socket
  // is read on and handshakes do not wait behind a flood of data on connections already open.
  ngtcp2_duration rx_slice_;
  ngtcp2_tstamp turn_start_ = 0;
  std::uint64_t turn_ = 0;
  std::size_t turn_conns_ = 0;  // established connections with packets in this turn
  bool turn_others_ = false;
  std::vector<std::pair<std::shared_ptr<ConnImpl>, const Datagram*>> established_;
  std::deque<std::shared_ptr<ConnImpl>> rx_turns_;
  std::size_t rx_backlog_ = 0;
  bool backlog_posted_ = false;
  std::vector<std::vector<std::uint8_t>> rx_spare_;
  std::deque<std::shared_ptr<ConnImpl>> accept_queue_;
  std::deque<WaiterPtr<std::shared_ptr<ConnImpl>>> acceptors_;
  std::unordered_map<const void*, std::shared_ptr<DialState>> dials_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  std::array<std::uint8_t, 32> token_secret_{};
  std::array<std::uint8_t, 32> cid_secret_{};

  // Half-open accepted connections, in all and by source address.
  std::size_t half_open_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> half_open_by_source_;
  // Accepted connections in the order their handshakes began (some have completed or ended since).
  std::deque<std::weak_ptr<ConnImpl>> half_open_order_;
  // Completed incoming connections by source address.
  std::unordered_map<asio::ip::address, std::size_t> conns_by_source_;
  // Sources that completed a connection, with when they last did (a bounded set: the oldest go).
  std::unordered_map<asio::ip::address, ngtcp2_tstamp> known_sources_;
  // Initials waiting for their handshakes to begin: those of known sources begin at the end of
  // the batch that brought them, strangers' (with the later packets of their handshakes) in
  // slices of strand time between the batches, so that a flood of handshakes from unknown
  // addresses cannot hold up anyone else's packets.
  std::deque<Hello> known_hellos_;
  std::deque<Hello> stranger_hellos_;
  std::size_t stranger_bytes_ = 0;
  std::size_t stranger_fresh_ = 0;
  bool strangers_posted_ = false;

  // The endpoint's budgets: bytes queued to send, writers waiting for them, bytes parked.
  std::size_t queued_ = 0;
  std::deque<std::pair<std::weak_ptr<ConnImpl>, std::weak_ptr<StreamState>>> send_waiters_;
  bool wake_posted_ = false;
  std::size_t parked_ = 0;
  asio::steady_timer sweep_timer_;

  // Stateless resets sent in the current second, in all and by source address.
  ngtcp2_tstamp reset_window_ = 0;
  unsigned resets_in_window_ = 0;
  std::unordered_map<asio::ip::address, unsigned> resets_by_source_;

 public:
  // What tests and benchmarks count. Strand only.
  struct Counters {
    std::uint64_t connections_started = 0;  // by a client's Initial
    std::uint64_t retries_sent = 0;
    std::uint64_t initials_dropped = 0;
    std::uint64_t resets_sent = 0;
    std::uint64_t resets_withheld = 0;  // over the budget
    std::uint64_t resets_unissued = 0;  // for connection IDs we never gave out
    std::uint64_t stalled_closed = 0;   // connections closed for holding send budget undrained
    std::uint64_t parked_refused = 0;   // streams reset past the parked budget
    std::uint64_t parked_expired = 0;   // queued streams reset past the slow-request time
    std::uint64_t half_open_evicted = 0;  // handshakes ended for a lighter source's
    std::uint64_t hellos_shed = 0;        // strangers' handshake packets dropped, their queue full
    std::uint64_t closings_ended = 0;     // connections that waited out a closing period
    std::uint64_t closings_held_state = 0;  // ...still holding their QUIC and TLS state then
    std::uint64_t rx_set_aside = 0;  // established connections' packets received after the socket's next reads
    std::uint64_t rx_shed = 0;       // ...dropped instead, the backlog or the connection's share full
  };
  const Counters& counters() const { return counters_; }
  std::size_t half_open() const { return half_open_; }
  std::size_t queued() const { return queued_; }
  std::size_t parked() const { return parked_; }

 private:
  Counters counters_;
};

// What tests look at inside an endpoint.
struct EndpointProbe {
  static const std::shared_ptr<EndpointCore>& core(const Endpoint& e) { return e.core_; }
  // Strand only: 0 sets every established connection's packet aside.
  static void set_rx_slice(EndpointCore& core, ngtcp2_duration slice) { core.rx_slice_ = slice; }
};

}  // namespace store_transport::detail

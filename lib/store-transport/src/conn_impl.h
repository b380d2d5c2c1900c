#pragma once

// One ngtcp2 connection with its streams: the state behind a public Connection and its
// Streams. Everything here runs on the endpoint's strand unless a comment says otherwise.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include "byte_queue.h"
#include "store_transport/endpoint.h"
#include "store_transport/tls.h"
#include "store_transport/waiter.h"
#include "udp_socket.h"

namespace store_transport::detail {

// ngtcp2 timestamps: nanoseconds of the steady clock.
ngtcp2_tstamp now_ts();

// A connection ID as a hash key.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;

  CidKey() = default;
  CidKey(const std::uint8_t* data, std::size_t n);
  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.len == b.len && std::equal(a.bytes.begin(), a.bytes.begin() + a.len, b.bytes.begin());
  }
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept;
};

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}

  std::int64_t id;
  bool remote = false;    // opened by the peer
  bool counted = false;   // announced by stream_open: its slot of the peer's limit is ours to return
  bool closed = false;    // ngtcp2 is done with it
  bool detached = false;  // the user's Stream is gone
  bool accepted = false;  // handed to accept_bi

  // Receiving.
  ByteQueue rx;
  std::size_t rx_credited = 0;  // leading bytes of rx whose credit the peer already has
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  WaiterPtr<std::size_t> reader;
  // A read fills read_parts in turn (read_one alone for a plain read): read_buf is the part being
  // filled, read_filled its bytes so far, read_before the bytes of the parts already full.
  std::span<std::uint8_t> read_one;
  std::span<const std::span<std::uint8_t>> read_parts;
  std::size_t read_part = 0;
  std::span<std::uint8_t> read_buf;
  std::size_t read_filled = 0;
  std::size_t read_before = 0;
  bool read_exact = false;

  // Sending: `tx` holds the bytes from offset tx_acked up to tx_end; ngtcp2 took those below
  // tx_sent and may resend them until they are acknowledged.
  ByteQueue tx;
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> tx_reset;
  WaiterPtr<void> writer;
  // The writer's bytes not yet queued: the rest of its current run, then the runs after it.
  ByteSpan write_rest;
  std::span<const ByteSpan> write_more;
  std::size_t write_more_len = 0;
  std::shared_ptr<const void> write_owner;  // keeps the runs alive: queued as views
  std::shared_ptr<const void> copy_owner;   // keeps a write_copy's bytes alive until they are copied
  WaiterPtr<void> drainer;
  std::uint64_t drain_below = 0;
  bool ready = false;
  bool blocked = false;
  bool budget_wait = false;  // a writer or a reserver waits for the endpoint's send budget
  // Send budget taken ahead by reserve_send, used by the next writes before their own; and a
  // reserver waiting for at least `reserve_least` of `reserve_want` bytes.
  std::size_t reserved = 0;
  WaiterPtr<std::size_t> reserver;
  std::size_t reserve_want = 0;
  std::size_t reserve_least = 0;

  // Received bytes counted against the endpoint's parked budget (the stream is not accepted yet)
  // and since when it waits.
  std::size_t parked = 0;
  std::uint64_t parked_at = 0;

  bool has_output() const { return !tx_reset && (tx_sent < tx_end || (fin_wanted && !fin_sent)); }
  std::size_t write_left() const { return write_rest.size() + write_more_len; }
  void drop_write() {
    write_rest = {};
    write_more = {};
    write_more_len = 0;
    write_owner.reset();
    copy_owner.reset();
  }
};

class EndpointCore;

// A received datagram copied out of the socket's batch.
struct RxPacket {
  std::shared_ptr<UdpSocket> socket;
  std::vector<std::uint8_t> bytes;
  sockaddr_storage from{};
  socklen_t from_len = 0;
};

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class State : std::uint8_t { Handshaking, Established, Closing, Draining, Closed };
  using HandshakeDone = std::function<void(Result<void>)>;

  ConnImpl(EndpointCore& core, const std::shared_ptr<UdpSocket>& socket, bool server);
  ~ConnImpl();
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  Result<void> init_client(const SocketAddr& remote, const PeerId& expected, std::string alpn,
                           std::chrono::nanoseconds handshake_limit, HandshakeDone done);
  // `odcid`: the client's first DCID when its Initial carried our Retry token.
  Result<void> init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);

  // Thread-safe: fixed once the handshake is done, or guarded.
  const PeerId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  // Where the peer's packets come from now: ngtcp2 follows a peer whose source port or address
  // changed.
  SocketAddr remote_addr() const;
  std::optional<CloseReason> close_reason() const;

  // Strand only from here on.
  State state() const { return state_; }
  const Strand& strand() const { return strand_; }
  bool is_server() const { return server_; }
  UdpSocket& socket() { return *socket_; }

  void on_datagram(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  // Work that must wait until ngtcp2 returns (credit, stream limits, waking waiters), then sending.
  void after_io();
  void flush();
  void schedule_flush();

  // Closes with an application code (the peer is told) and fails every waiter.
  void close_app(std::uint64_t code, std::string_view reason);
  // The last handle is gone: close once every stream is done (or the idle timeout comes first).
  void release();
  // Ends the connection without a word to the peer (the endpoint is closing, or the dial gave up).
  void finish(std::optional<CloseReason> reason = std::nullopt);

  // Operations of the public API.
  void open_bi(const WaiterPtr<std::shared_ptr<StreamState>>& w);
  void accept_bi(const WaiterPtr<std::shared_ptr<StreamState>>& w);
  void wait_closed(const WaiterPtr<CloseReason>& w);
  void cancel(const WaiterPtr<std::shared_ptr<StreamState>>& w);
  void cancel(const WaiterPtr<CloseReason>& w);

  // `owner`, when set, keeps `data` alive: it is queued as it lies, not copied.
  // `copy`: the bytes are copied and `owner` is let go once they are, not queued as views.
  void write(const std::shared_ptr<StreamState>& s, ByteSpan data, std::shared_ptr<const void> owner,
             const WaiterPtr<void>& w, bool copy = false);
  // The same for the runs in turn; `owner` keeps them alive.
  void write_runs(const std::shared_ptr<StreamState>& s, std::span<const ByteSpan> runs,
                  std::shared_ptr<const void> owner, const WaiterPtr<void>& w, bool copy = false);
  void finish_stream(const std::shared_ptr<StreamState>& s, const WaiterPtr<void>& w);
  void read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> out, bool exact,
            const WaiterPtr<std::size_t>& w);
  // Fills every one of `parts` (which the caller keeps) in turn.
  void read_parts(const std::shared_ptr<StreamState>& s, std::span<const std::span<std::uint8_t>> parts,
                  const WaiterPtr<std::size_t>& w);
  void cancel_read(const std::shared_ptr<StreamState>& s, const WaiterPtr<std::size_t>& w);
  void cancel_write(const std::shared_ptr<StreamState>& s, const WaiterPtr<void>& w);
  void drained(const std::shared_ptr<StreamState>& s, std::size_t below, const WaiterPtr<void>& w);
  void cancel_drained(const std::shared_ptr<StreamState>& s, const WaiterPtr<void>& w);
  void reserve_send(const std::shared_ptr<StreamState>& s, std::size_t want, std::size_t least,
                    const WaiterPtr<std::size_t>& w);
  void cancel_reserve(const std::shared_ptr<StreamState>& s, const WaiterPtr<std::size_t>& w);
  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void detach_stream(const std::shared_ptr<StreamState>& s);

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_extend_max_local_bidi();
  int on_extend_max_stream_data(std::int64_t id);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  void on_stateless_reset() { stateless_reset_ = true; }

  // The endpoint's budgets. Bytes queued to send on all streams and since when none of them was
  // acknowledged; bytes parked on streams not accepted yet.
  std::size_t queued() const { return queued_; }
  std::uint64_t drained_at() const { return drained_at_; }
  // Send budget came free for a writer that waited for it.
  void budget_granted(const std::shared_ptr<StreamState>& s);
  // Resets the streams waiting to be accepted that the peer has not finished within `limit`.
  void expire_parked(std::uint64_t now, std::uint64_t limit);

  // An accepted connection counts as half-open from its first Initial until its handshake
  // completes or it ends, and among its source's connections from then until it closes.
  void leave_half_open();

 private:
  // From the remote address: the datagram size and whether the path is local.
  void set_path_payload();
  // Takes the remote address from ngtcp2's current path once it has moved.
  void follow_path();
  ngtcp2_settings make_settings(ngtcp2_tstamp ts, std::chrono::nanoseconds handshake_limit) const;
  ngtcp2_transport_params make_params() const;
  Result<void> start_tls(std::span<const std::string> alpns);
  void add_cid(const std::uint8_t* data, std::size_t len);

  std::shared_ptr<StreamState> find_stream(std::int64_t id);
  std::shared_ptr<StreamState> remote_stream(std::int64_t id, bool announced);
  void mark_ready(const std::shared_ptr<StreamState>& s);
  std::shared_ptr<StreamState> next_ready();
  void consumed(StreamState& s, std::size_t n);
  // Unread bytes of a stream nobody will read: their credit goes back at once.
  void drop_unread(StreamState& s);
  void deliver(StreamState& s, const std::uint8_t* data, std::size_t len);
  void start_reading(const std::shared_ptr<StreamState>& s, std::span<const std::span<std::uint8_t>> parts, bool exact,
                     const WaiterPtr<std::size_t>& w);
  void settle_reader(StreamState& s);
  void settle_writer(StreamState& s);
  void settle_drainer(StreamState& s);
  void settle_write(StreamState& s);
  void settle_reserver(StreamState& s);
  // Budget a stream had taken ahead and will not write now goes back.
  void unreserve(StreamState& s);
  // Send bytes leave the queue (acknowledged, or dropped with the stream or the connection).
  void tx_drop(StreamState& s, std::size_t n);
  void tx_clear(StreamState& s);
  void tx_abandon(StreamState& s);
  void tx_clear_all();
  // The stream's parked bytes go back to the endpoint (accepted, dropped, or the stream ended).
  void unpark(StreamState& s);
  void accept_queue_push(const std::shared_ptr<StreamState>& s);
  void serve_openers();
  void check_release();

  void on_error(int liberr);
  void close_with(const ngtcp2_connection_close_error& ccerr, CloseReason local_reason);
  void enter_draining();
  // Frees the QUIC and TLS state of a connection that only waits out its closing period.
  void shed_later();
  void fail_all(const TransportError& e);
  void set_reason(CloseReason r);
  TransportError closed_error() const;
  void handshake_result(Result<void> r);
  TransportError refusal_from(const CloseReason& r) const;
  void arm_timer();
  void on_timer();
  void send_close_again();

  EndpointCore* core_;
  Strand strand_;
  std::shared_ptr<UdpSocket> socket_;
  bool server_;
  // The largest datagram this connection sends; on a local path ngtcp2 is told to use it as it is.
  std::size_t tx_payload_ = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  bool local_path_ = false;
  State state_ = State::Handshaking;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  tls::TlsLink link_;
  std::vector<CidKey> cids_;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  mutable std::mutex remote_mu_;
  SocketAddr remote_;
  // The source address the endpoint counted this connection under.
  asio::ip::address source_;
  PeerId remote_id_;
  std::string alpn_;
  HandshakeDone handshake_done_;

  mutable std::mutex reason_mu_;
  std::optional<CloseReason> reason_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> ready_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<WaiterPtr<std::shared_ptr<StreamState>>> acceptors_;
  std::deque<WaiterPtr<std::shared_ptr<StreamState>>> openers_;
  std::vector<WaiterPtr<CloseReason>> close_waiters_;

  // Deferred until ngtcp2 returns: connection credit, per-stream credit, streams to return.
  std::uint64_t credit_ = 0;
  std::uint64_t credit_given_ = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> stream_credit_;
  std::size_t bidi_credit_ = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> to_shutdown_;
  bool can_open_ = false;
  std::optional<ngtcp2_connection_close_error> pending_close_;
  std::string pending_close_text_;
  CloseReason pending_reason_;
  bool stateless_reset_ = false;

  bool released_ = false;
  bool flush_posted_ = false;
  bool expiry_posted_ = false;
  unsigned fruitless_ = 0;
  std::uint64_t pkts_sent_ = 0;
  std::size_t largest_sent_ = 0;
  bool in_rx_batch_ = false;
  bool half_open_ = false;
  // Packets set aside by the endpoint's receive turns, received in its later slices.
  std::deque<RxPacket> rx_backlog_;
  std::size_t rx_backlog_bytes_ = 0;
  bool in_rx_turns_ = false;
  std::uint64_t rx_turn_ = 0;  // the endpoint's receive turn that last brought it packets
  std::size_t queued_ = 0;
  std::uint64_t drained_at_ = 0;
  std::size_t parked_ = 0;
  // Counted among its source address's completed connections.
  bool counted_source_ = false;
  friend class EndpointCore;
  friend struct ConnectionProbe;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_at_ = UINT64_MAX;
  ngtcp2_tstamp close_deadline_ = 0;
  std::uint64_t timer_gen_ = 0;
  std::vector<std::uint8_t> close_pkt_;
  sockaddr_storage close_to_{};
  socklen_t close_to_len_ = 0;
  std::uint64_t close_pkts_seen_ = 0;
};

// What tests look at inside a connection. Strand only.
struct ConnectionProbe {
  static const std::shared_ptr<ConnImpl>& impl(const Connection& c) { return c.impl_; }
  // Connection-level receive credit handed to the peer so far, with what is about to be.
  static std::uint64_t credit_given(const ConnImpl& c) { return c.credit_given_ + c.credit_; }
  // The largest datagram it has sent.
  static std::size_t largest_sent(const ConnImpl& c) { return c.largest_sent_; }
  // Streams ngtcp2 has not closed yet.
  static std::size_t open_streams(const ConnImpl& c) { return c.streams_.size(); }
};

}  // namespace store_transport::detail

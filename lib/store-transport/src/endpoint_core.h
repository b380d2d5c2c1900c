#pragma once

// The inside of the QUIC endpoint: waiters that suspend a coroutine until the endpoint's strand
// completes them, the UDP sockets with batched sending and receiving, and the ngtcp2 connection
// with its streams. Everything here runs on the endpoint's strand unless a comment says
// otherwise. Protocol code uses endpoint.h, not this header.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include "store_transport/endpoint.h"
#include "store_transport/tls.h"

namespace store_transport::detail {

using Strand = asio::strand<asio::any_io_executor>;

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

// ---------------------------------------------------------------------------------------------
// Waiters

class WaiterBase;

// The waiters still pending whose awaiting coroutines run on one execution context. When the
// context shuts down, the handler of each is destroyed unrun, as Asio does with its own pending
// operations, and the coroutine it would have resumed goes with it. Otherwise a waiter kept by
// an object that its own coroutine holds (a latch in the coroutine's queue, a connection of the
// client it runs on) keeps the coroutine, the object and all they hold alive for good. Any thread.
class PendingWaiters {
 public:
  // The list of `ctx`, made with its first waiter; it outlives the context for the waiters
  // that do.
  static std::shared_ptr<PendingWaiters> of(asio::execution_context& ctx);
  // Nothing is listed once the context has shut down: no coroutine of it runs any more.
  void add(WaiterBase* w);
  void remove(WaiterBase* w);
  // Abandons every waiter listed, outside the lock.
  void shutdown();

 private:
  std::mutex mu_;
  bool shut_ = false;
  WaiterBase* head_ = nullptr;
};

class WaiterBase {
 public:
  virtual ~WaiterBase() { leave(); }

 protected:
  // Joins the list of the context whose executor `ex` is; `self` owns this waiter.
  template <class Executor>
  void enlist(const Executor& ex, std::weak_ptr<WaiterBase> self) {
    self_ = std::move(self);
    list_ = PendingWaiters::of(asio::query(ex, asio::execution::context));
    list_->add(this);
  }
  void leave() {
    if (list_) list_->remove(this);
  }

 private:
  friend class PendingWaiters;
  // Destroys the handler unrun unless the waiter has completed; called once its context is gone.
  virtual void abandon() = 0;

  std::shared_ptr<PendingWaiters> list_;
  std::weak_ptr<WaiterBase> self_;
  // Under the list's lock.
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  bool listed_ = false;
};

// The pending completion of one await. Completes at most once, from any thread; the awaiting
// coroutine resumes on its own executor.
template <class T>
class Waiter : public WaiterBase {
 public:
  bool complete(Result<T> r) {
    if (!claim()) return false;
    leave();
    deliver(std::move(r));
    return true;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 protected:
  // True for the one caller that may end the waiter: its completion or its abandonment.
  bool claim() { return !done_.exchange(true, std::memory_order_acq_rel); }

 private:
  virtual void deliver(Result<T> r) = 0;
  std::atomic<bool> done_{false};
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

template <class T, class Handler>
class WaiterImpl final : public Waiter<T> {
 public:
  explicit WaiterImpl(Handler h) : slot_(asio::get_associated_cancellation_slot(h)), handler_(std::move(h)) {}

  // Lists the waiter with the awaiting coroutine's context and routes a cancellation of the
  // coroutine to `cancel(waiter)` on the strand.
  template <class Cancel>
  void arm(const std::shared_ptr<WaiterImpl>& self, const Strand& strand, Cancel cancel) {
    this->enlist(asio::get_associated_executor(*handler_), self);
    if (!slot_.is_connected()) return;
    std::weak_ptr<WaiterImpl> weak = self;
    slot_.assign([weak, strand, cancel](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      asio::post(strand, [weak, cancel]() {
        if (auto w = weak.lock(); w && !w->done()) cancel(WaiterPtr<T>(w));
      });
    });
  }

 private:
  void deliver(Result<T> r) override {
    auto ex = asio::get_associated_executor(*handler_);
    Handler h = std::move(*handler_);
    handler_.reset();
    // The slot is cleared where it was assigned: on the awaiting coroutine's executor. Deferred,
    // not posted: the resumption continues the strand's current work on this thread instead of
    // waking another one, which on a request/answer path costs more than the work itself.
    asio::defer(ex, [h = std::move(h), slot = slot_, r = std::move(r)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(r));
    });
  }

  void abandon() override {
    if (!this->claim()) return;
    // Nothing runs on the context any more; the slot lives in the coroutine the handler owns.
    if (slot_.is_connected()) slot_.clear();
    handler_.reset();
  }

  asio::cancellation_slot slot_;
  std::optional<Handler> handler_;
};

// Suspends the awaiting coroutine: `start(waiter)` runs on `strand` and arranges for the waiter
// to be completed; a cancellation runs `cancel(waiter)` there, which must complete it.
template <class T, class Start, class Cancel>
asio::awaitable<Result<T>> suspend(const Strand& strand, Start start, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [](auto handler, Strand strand, Start start, Cancel cancel) {
        using Impl = WaiterImpl<T, std::decay_t<decltype(handler)>>;
        auto w = std::make_shared<Impl>(std::move(handler));
        w->arm(w, strand, std::move(cancel));
        // The awaiting coroutine is about to suspend: its thread may as well run the start.
        asio::defer(strand, [w, start = std::move(start)]() mutable { start(WaiterPtr<T>(w)); });
      },
      asio::use_awaitable, strand, std::move(start), std::move(cancel));
}

// Runs `fn` on the strand and returns its result.
template <class T, class Fn>
asio::awaitable<Result<T>> on_strand(const Strand& strand, Fn fn) {
  return suspend<T>(
      strand, [fn = std::move(fn)](WaiterPtr<T> w) mutable { w->complete(fn()); }, [](WaiterPtr<T>) {});
}

// ---------------------------------------------------------------------------------------------
// Buffers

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

// ---------------------------------------------------------------------------------------------
// UDP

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

// ---------------------------------------------------------------------------------------------
// Streams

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

// ---------------------------------------------------------------------------------------------
// Connections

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

// ---------------------------------------------------------------------------------------------
// Endpoint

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

// What tests look at inside a connection. Strand only.
struct ConnectionProbe {
  static const std::shared_ptr<ConnImpl>& impl(const Connection& c) { return c.impl_; }
  // Connection-level receive credit handed to the peer so far, with what is about to be.
  static std::uint64_t credit_given(const ConnImpl& c) { return c.credit_given_ + c.credit_; }
  // The largest datagram it has sent.
  static std::size_t largest_sent(const ConnImpl& c) { return c.largest_sent_; }
};

// The Stream of a QUIC bidirectional stream; it keeps its connection open.
class QuicStream final : public Stream {
 public:
  QuicStream(ConnectionPtr conn, std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> state);
  ~QuicStream() override;

  asio::awaitable<Result<void>> write_all(ByteSpan data) override;
  asio::awaitable<Result<void>> write_held(std::shared_ptr<const void> owner, ByteSpan data) override;
  asio::awaitable<Result<void>> write_copy(std::shared_ptr<const void> owner, ByteSpan data) override;
  asio::awaitable<Result<void>> write_held_runs(std::shared_ptr<const void> owner,
                                                std::span<const ByteSpan> runs) override;
  asio::awaitable<Result<void>> drained(std::size_t below) override;
  asio::awaitable<Result<std::size_t>> reserve_send(std::size_t want, std::size_t least) override;
  asio::awaitable<Result<void>> finish() override;
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) override;
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  asio::awaitable<Result<void>> read_parts(std::span<const std::span<std::uint8_t>> parts) override;
  void reset(std::uint64_t code) override;

  std::int64_t id() const { return state_->id; }

 private:
  ConnectionPtr conn_;
  std::shared_ptr<ConnImpl> impl_;
  std::shared_ptr<StreamState> state_;
  Strand strand_;
};

}  // namespace store_transport::detail

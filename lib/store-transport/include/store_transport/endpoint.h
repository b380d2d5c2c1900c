#pragma once

// The peer-to-peer QUIC endpoint: one UDP socket per bind address shared by dialling and
// accepting, peers named by their Ed25519 public key (the TLS 1.3 raw public key of both sides),
// ALPN routing of incoming connections, and bidirectional streams that implement `Stream`.
//
// Threading: every endpoint keeps its state on its own strand of the executor it was bound on,
// so one io_context may be run by several threads. All public calls may be made from any
// thread and any coroutine; awaits resume on the awaiting coroutine's executor. Every await
// honours Asio cancellation (e.g. `op || timer`): a cancelled operation completes with
// `Cancelled` and leaves the stream and the connection usable. Race operations against time
// with `until`/`within` (deadline.h), which keep the race on a strand: a plain `||` on a
// multi-threaded executor can cancel an operation on one thread while it completes on another.
//
// Lifetimes: the last `EndpointPtr` released closes the endpoint; the last `ConnectionPtr`
// released (streams hold one too) closes the connection once its streams have ended, so that
// written data is delivered first; a connection nobody uses closes after the idle timeout. The
// executor must keep running until an endpoint has closed.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "store_core/crypto.h"
#include "store_core/ids.h"
#include "store_transport/stream.h"

namespace store_transport {

using store_core::PeerId;
using SocketAddr = asio::ip::udp::endpoint;

namespace detail {
class ConnImpl;
class EndpointCore;
struct ConnectionProbe;
struct EndpointProbe;
}  // namespace detail
namespace tls {
class TlsContext;
}

// A peer as it is dialled: its key and its direct socket addresses, without duplicates.
struct PeerAddr {
  PeerId id;
  std::set<SocketAddr> addrs;
};

// Transport settings of every connection of an endpoint.
struct TransportSettings {
  // Largest UDP payload accepted and the bound of path-MTU discovery, capped at 65527. ngtcp2 0.12
  // sends and probes no more than 1452 bytes whatever the bound; its initial window is ten
  // datagrams of that size (14,520 bytes). A peer at a loopback address is reached through the
  // loopback device, whose MTU the kernel tells: there datagrams take the bound (within that MTU
  // and what the peer accepts) from the first packet, without probing.
  std::uint16_t mtu_upper_bound = 1452;
  // BBR congestion control (ngtcp2 0.12 has BBR v2, not v3); off selects CUBIC.
  bool bbr = true;
  // A connection without packets for this long is closed (the smaller of both sides' values).
  std::chrono::milliseconds idle_timeout{30'000};
  // Dial limit when the caller gives none.
  std::chrono::milliseconds handshake_timeout{10'000};
  // The RTT estimate before the first sample; none keeps ngtcp2's 333 ms. A low guess makes a
  // client on a slow path resend its handshake several times before the first answer.
  std::optional<std::chrono::microseconds> initial_rtt;
  // Bidirectional streams the peer may have open at once; raised again as they close.
  std::uint64_t max_bidi_streams = 1000;
  // Receive windows: the initial values and the ceilings of ngtcp2's auto-tuning.
  std::uint64_t stream_window = 1u << 20;
  std::uint64_t max_stream_window = 16u << 20;
  std::uint64_t connection_window = 4u << 20;
  std::uint64_t max_connection_window = 32u << 20;
  // Bytes written to a stream and not yet acknowledged before `write_all` waits.
  std::size_t stream_send_buffer = 2u << 20;
  // The same over every stream of every connection of the endpoint: past it writers wait. While
  // some wait, a connection whose peer has acknowledged nothing of what it holds for
  // `stall_limit` is closed, the one holding most first; a peer that reads, however slowly,
  // keeps its connection.
  std::size_t send_budget = 64u << 20;
  // Bytes received on streams the application has not accepted yet, over every connection. Past
  // it a stream's further bytes are refused (the stream is reset); a stream whose bytes end with
  // its end may use the whole budget, others three quarters of it, so that complete requests
  // still get in.
  std::size_t parked_budget = 64u << 20;
  // The slow-request time of the endpoint: for the two budgets above, and a stream the peer has
  // not finished while it waits to be accepted is reset after it.
  std::chrono::milliseconds stall_limit{5'000};
  // The accepting side under a handshake flood. Past this many half-open connections (handshake
  // not completed) a new one must first prove its address with a Retry token.
  std::size_t retry_above_half_open = 64;
  // Half-open connections one source address may hold; its further Initials are dropped, so that
  // its clients send them again later.
  std::size_t half_open_per_source = 1024;
  // What all half-open connections together may hold (about 96 KiB each, so 1,024 of them by
  // default). Past it a source with clearly fewer than the busiest one takes the place of the
  // busiest's oldest handshake; other Initials are dropped.
  std::size_t half_open_memory = 96u << 20;
  // Completed incoming connections one source address may hold; the next is refused in its
  // handshake. Generous: peers behind one NAT or relay share an address.
  std::size_t connections_per_source = 1024;
  // The accepting side's handshake limit: a half-open connection is dropped after it.
  std::chrono::milliseconds accept_handshake_timeout{5'000};
};

// Application code of a connection the endpoint closed for holding send budget that its peer
// did not drain.
inline constexpr std::uint64_t kCloseStalled = 0x53;

// Why a connection ended.
struct CloseReason {
  enum class Kind : std::uint8_t {
    Local,        // closed by us: close(), the last handle, or the endpoint closing
    Application,  // the peer closed with an application code
    Transport,    // the peer closed with a transport or TLS error code
    LocalError,   // we closed because the peer broke the protocol or TLS refused it
    IdleTimeout,  // no packets within the idle timeout
    StatelessReset,
  };

  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

class Connection;
class Endpoint;
using ConnectionPtr = std::shared_ptr<Connection>;
using EndpointPtr = std::shared_ptr<Endpoint>;

// One QUIC connection to an authenticated peer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The peer's verified key and the negotiated protocol.
  const PeerId& remote_id() const;
  const std::string& alpn() const;
  SocketAddr remote_addr() const;
  // None while the connection is open.
  std::optional<CloseReason> close_reason() const;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached. The peer
  // sees the stream once something is written to it.
  asio::awaitable<Result<StreamPtr>> open_bi();
  // The next stream the peer opened (on connections of either direction).
  asio::awaitable<Result<StreamPtr>> accept_bi();
  // Closes at once with an application code and reason; unsent data is dropped.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has closed.
  asio::awaitable<Result<CloseReason>> closed();

 private:
  friend class detail::EndpointCore;
  friend class Endpoint;
  friend struct detail::ConnectionProbe;
  Connection(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::ConnImpl> impl);

  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::ConnImpl> impl_;
};

// A bound endpoint.
class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Our key.
  const PeerId& id() const;
  // The bound socket addresses (a port chosen by the system is filled in).
  std::vector<SocketAddr> local_addrs() const;
  // The executor the endpoint was bound on.
  asio::any_io_executor executor() const;

  // Dials a peer for one protocol under a time limit (the settings' handshake limit by default).
  // Succeeds only once the peer has confirmed the handshake; fails with Timeout when the limit
  // passes, Refused when either side refuses the key or the protocol, Unreachable without a
  // usable address. Several addresses are tried at once and the first to succeed is kept.
  asio::awaitable<Result<ConnectionPtr>> dial(PeerAddr peer, std::string alpn);
  asio::awaitable<Result<ConnectionPtr>> dial(PeerAddr peer, std::string alpn, std::chrono::nanoseconds limit);

  // The protocols incoming connections may negotiate; others are refused in the handshake.
  // Empty (the default) refuses every incoming connection.
  void set_alpns(std::vector<std::string> alpns);
  // The next incoming connection whose handshake completed.
  asio::awaitable<Result<ConnectionPtr>> accept();

  // Closes every connection (the peers are told) and the sockets. Later calls fail with Closed.
  asio::awaitable<void> close();
  bool is_closed() const;

 private:
  friend class EndpointBuilder;
  friend struct detail::EndpointProbe;
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

// Builds an endpoint: bind addresses (by default "0.0.0.0:0" and "[::]:0"), the secret key,
// the transport settings and relay URLs.
class EndpointBuilder {
 public:
  explicit EndpointBuilder(TransportSettings settings = {}, std::vector<std::string> relay_urls = {});

  // Drops every bind address, the defaults included.
  EndpointBuilder& clear_bind_addrs();
  // Adds a bind address such as "0.0.0.0:0" or "[::1]:4433"; a text that does not parse fails.
  Result<void> add_bind_addr(std::string_view text);
  // The endpoint's identity; its public key is the endpoint's PeerId.
  EndpointBuilder& secret_key(const store_core::crypto::SigningKey& key);

  const std::vector<SocketAddr>& bind_addrs() const { return bind_addrs_; }
  const TransportSettings& settings() const { return settings_; }
  const std::vector<std::string>& relay_urls() const { return relays_; }

  // Binds the sockets on `ex` (or the awaiting coroutine's executor). Without a secret key a
  // fresh one is made. Relays are not available: given relay URLs, the endpoint logs so and
  // reaches peers directly.
  Result<EndpointPtr> bind(asio::any_io_executor ex) const;
  asio::awaitable<Result<EndpointPtr>> bind() const;

 private:
  friend class detail::EndpointCore;
  friend void set_tls_context(EndpointBuilder&, std::shared_ptr<tls::TlsContext>);
  friend void set_send_filter(EndpointBuilder&, std::function<bool()>);
  TransportSettings settings_;
  std::vector<std::string> relays_;
  std::vector<SocketAddr> bind_addrs_;
  bool default_addrs_ = true;
  std::optional<store_core::crypto::SigningKey> key_;
  std::shared_ptr<tls::TlsContext> tls_;
  std::function<bool()> send_filter_;
};

// Replaces the TLS credentials and priorities of a builder (tests build odd peers with it).
void set_tls_context(EndpointBuilder& builder, std::shared_ptr<tls::TlsContext> context);
// Asked before each datagram is sent, on the endpoint's strand; true drops it (tests simulate
// loss with it).
void set_send_filter(EndpointBuilder& builder, std::function<bool()> drop);

// Serves incoming connections of one protocol. `accept` runs as a task of its own for each
// connection; `shutdown` runs once when the router stops.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual asio::awaitable<void> accept(ConnectionPtr connection) = 0;
  virtual asio::awaitable<void> shutdown() { co_return; }
};

// Hands incoming connections to the handler registered for their ALPN; connections of other
// protocols are refused in the handshake.
class Router {
 public:
  class Builder {
   public:
    explicit Builder(EndpointPtr endpoint);
    Builder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Registers the protocols with the endpoint and starts the accept loop on its executor.
    std::shared_ptr<Router> spawn();

   private:
    EndpointPtr endpoint_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  };

  // Stops the accept loop; the endpoint stays open for its other handles.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const EndpointPtr& endpoint() const { return endpoint_; }
  // Stops accepting, closes the endpoint, and waits until the accept loop has shut the handlers
  // down and ended. Fails (Internal) when the loop had ended by an exception.
  asio::awaitable<Result<void>> shutdown();

  // The accept loop's state (opaque).
  struct State;

 private:
  Router(EndpointPtr endpoint, std::shared_ptr<State> state);
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state);
  static void finish(State& state);

  EndpointPtr endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace store_transport

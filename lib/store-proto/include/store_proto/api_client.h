#pragma once

// The control-plane client: one request frame and one answer frame per stream on
// "/store/ctl-api/1", the call loop over the connection set's nodes (leader hint, redirects,
// failure marks, back-off, deadline), the typed calls, and the node-control exchange on
// "/store/ctl/1" that shares the frame steps.
//
// Threading: one ApiClient is shared by any number of concurrent calls from any executor. Its
// leader hint, connection cache and failure marks each sit behind their own mutex, held for one
// lookup or change and never across an await.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store_proto/api.h"
#include "store_proto/api_error.h"
#include "store_proto/api_settings.h"
#include "store_proto/bundle.h"
#include "store_proto/ctl.h"
#include "store_proto/frame.h"
#include "store_transport/endpoint.h"
#include "store_transport/stream.h"

namespace store_proto {

inline constexpr std::string_view kCtlAlpn = "/store/ctl/1";
inline constexpr std::string_view kCtlApiAlpn = "/store/ctl-api/1";
// NotLeader redirects one pass of a call follows at most.
inline constexpr std::size_t kMaxRedirects = 8;

// The result of cas_root: Done when the control plane now holds exactly the proposed root,
// Conflict with the root it holds instead (absent when the answer named none).
struct CasOutcome {
  enum class Kind : std::uint8_t { Done, Conflict };
  Kind kind = Kind::Done;
  std::optional<Root> current;

  static CasOutcome done() { return {}; }
  static CasOutcome conflict(std::optional<Root> current) { return {Kind::Conflict, std::move(current)}; }
  friend bool operator==(const CasOutcome&, const CasOutcome&) = default;
};

// The frame steps shared by both control protocols: a 4-byte little-endian length, then the
// versioned record; a record longer than the cap is refused.
namespace frame {

// Writes an encoded record under the cap; nothing is written when it is too long.
asio::awaitable<FrameResult<void>> write_frame(store_transport::Stream& stream, store_core::ByteSpan record,
                                               std::size_t cap);
// Reads one record (its version byte first); an announced length above the cap is refused before
// the body is read. Bytes after the record are not read.
asio::awaitable<FrameResult<Bytes>> read_frame(store_transport::Stream& stream, std::size_t cap);

}  // namespace frame

namespace ctl {

// One node-control exchange on a new stream of `connection`, both frames capped at 1 MiB.
asio::awaitable<FrameResult<CtlResponse>> exchange(store_transport::Connection& connection,
                                                   const CtlRequest& request);

}  // namespace ctl

// A monotonic clock and its sleep; tests drive a fake one to check back-off and the order of
// recently failed nodes without waiting.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds d) = 0;
};

// The steady clock and an Asio timer.
std::shared_ptr<MonotonicClock> system_monotonic_clock();

// The sleep after `passes` finished passes.
std::chrono::nanoseconds backoff_delay(const ApiClientSettings& settings, std::uint32_t passes);

// Whether the node that answered a request becomes the leader hint.
bool pins_leader(const ApiRequest& request);

// A node in texts: the first 5 bytes of its id as 10 lower-case hex digits.
std::string short_form(const PeerId& id);

// Stable order of a pass's candidates: nodes marked failed less than `recent` before `now` (or
// after it) go last, each group keeping its order.
void order_by_failures(std::vector<store_transport::PeerAddr>& candidates,
                       const std::map<PeerId, MonotonicClock::time_point>& marks, MonotonicClock::time_point now,
                       std::chrono::nanoseconds recent);

// The transport form of a peer address from the wire: its IP addresses; relay and custom
// addresses are dropped.
store_transport::PeerAddr to_transport(const PeerAddr& addr);

namespace api_client {

// A port text: decimal digits for 1 to 65535; nullopt for anything else, never wrapped.
std::optional<std::uint16_t> parse_port(std::string_view text);

// A literal "a.b.c.d:port" or "[v6]:port"; nullopt for anything else.
std::optional<store_transport::SocketAddr> parse_socket_addr(std::string_view text);

// The node's peer address from its "host:port" texts: literals are taken as they are, others
// resolved (both families) on the awaiting executor. A text that does not resolve, or whose
// resolution is still running at `deadline`, is logged and skipped; the set may end up empty.
asio::awaitable<store_transport::PeerAddr> resolve_peer_addr(
    const PeerId& id, const std::vector<std::string>& addrs,
    std::optional<MonotonicClock::time_point> deadline = std::nullopt,
    std::shared_ptr<MonotonicClock> clock = nullptr);

}  // namespace api_client

class ApiClient {
 public:
  // Dials nothing; the node list is the connection set's control-plane nodes, in order.
  ApiClient(store_transport::EndpointPtr endpoint, std::vector<ControlNode> nodes, ApiClientSettings settings = {},
            std::shared_ptr<MonotonicClock> clock = nullptr);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // One exchange on a stream the caller opened and keeps: failures up to and including the
  // write are Unavailable, from finishing the send side on Uncertain. A peer that stops our side
  // once it has the request does not fail it: the answer decides.
  static asio::awaitable<ApiResult<ApiResponse>> exchange(store_transport::Stream& stream, const ApiRequest& request);

  // Delivers the request to the control plane and yields the first answer other than
  // NotLeader. The caller keeps `request` alive until the call ends.
  asio::awaitable<ApiResult<ApiResponse>> call(const ApiRequest& request);

  asio::awaitable<TypedResult<std::optional<Root>>> get_root(PublicKey user, std::optional<std::uint64_t> seen_version);
  asio::awaitable<TypedResult<CasOutcome>> cas_root(std::uint64_t expected_version, Root root);
  asio::awaitable<TypedResult<std::optional<Account>>> get_account(PublicKey user);

  // Sets the node's failure mark to now and empties the leader hint if it names the node.
  void mark_failed(const PeerId& id);
  // Removes the node's cached connection; closes it (code 0, "timeout") when `close` is set.
  void evict_connection(const PeerId& id, bool close);
  // Closes every cached connection (code 0, empty reason); the client stays usable.
  void close_all();

  // Observers for tests and diagnostics.
  std::optional<store_transport::PeerAddr> leader_hint() const;
  std::optional<MonotonicClock::time_point> failure_mark(const PeerId& id) const;
  std::size_t cached_connections() const;
  const ApiClientSettings& settings() const { return settings_; }

 private:
  struct Attempt;
  asio::awaitable<ApiResult<ApiResponse>> call_steps(const ApiRequest& request);
  asio::awaitable<Attempt> attempt(const store_transport::PeerAddr& addr, const ApiRequest& request,
                                   MonotonicClock::time_point deadline);
  // Nullopt when the deadline passed while resolving.
  asio::awaitable<std::optional<std::vector<store_transport::PeerAddr>>> build_candidates(
      MonotonicClock::time_point deadline);

  const std::vector<ControlNode> nodes_;
  const ApiClientSettings settings_;
  const store_transport::EndpointPtr endpoint_;
  const std::shared_ptr<MonotonicClock> clock_;

  mutable std::mutex hint_mu_;
  std::optional<store_transport::PeerAddr> hint_;
  mutable std::mutex cache_mu_;
  std::map<PeerId, store_transport::ConnectionPtr> cache_;
  mutable std::mutex marks_mu_;
  std::map<PeerId, MonotonicClock::time_point> marks_;
};

}  // namespace store_proto

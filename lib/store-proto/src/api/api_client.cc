// A standard header first: see endpoint.h.
#include <cstddef>

#include "store_proto/api_client.h"

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "store_core/debug.h"
#include "store_core/log.h"
#include "store_proto/lib.h"
#include "store_transport/deadline.h"

namespace store_proto {

using store_transport::within;
using store_transport::ConnectionPtr;
using store_transport::StreamPtr;
using store_transport::TransportError;
using MClock = MonotonicClock;

namespace {

constexpr std::string_view kTarget = "store_proto::api_client";

// A server that has read the whole request may stop our side before our end of it arrives, and
// answer at once: ending our side then fails with a reset, and only the answer tells.
bool stopped_after_request(const TransportError& e) { return e.kind() == TransportError::Kind::Reset; }

// The room left is compared before adding, so a huge limit becomes the latest time point instead
// of overflowing. A negative duration leaves `t` unchanged.
MClock::time_point saturating_add(MClock::time_point t, std::chrono::nanoseconds d) {
  if (d.count() < 0) return t;
  if (MClock::time_point::max() - t < d) return MClock::time_point::max();
  return t + std::chrono::duration_cast<MClock::duration>(d);
}

// Never negative: a deadline already reached gives zero, which callers can pass on as a limit.
std::chrono::nanoseconds remaining(const MClock& clock, MClock::time_point deadline) {
  auto now = clock.now();
  if (now >= deadline) return std::chrono::nanoseconds::zero();
  auto left = deadline - now;
  // The cap keeps the cast below from overflowing if the clock counts in units coarser than a
  // nanosecond.
  if (left > std::chrono::duration_cast<MClock::duration>(std::chrono::nanoseconds::max()))
    return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    std::error_code ec;
    // The wait's error goes into `ec`, so a wait that is cut short ends the sleep instead of
    // throwing from here.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

void log_unresolved(std::string_view why, const std::string& text) {
  store_core::log::debug(kTarget, fmt::format("адрес не разрешился: {}", why), {{"addr", text}});
}

// Goes through FrameError so that a failed finish reads the same as a failed frame read or write.
std::string stream_text(const TransportError& e) { return FrameError::stream(e.display()).display(); }

}  // namespace

// ---- frames ----

namespace frame {

// Compared with the record alone, so the largest joined write is this plus the four header bytes.
constexpr std::size_t kOneWrite = 16 * 1024;

// Sends a four-byte little-endian length, then the record: 300 bytes are announced as 2C 01 00 00.
// The length is checked before the first write, so a refused record leaves nothing on the stream.
asio::awaitable<FrameResult<void>> write_frame(store_transport::Stream& stream, store_core::ByteSpan record,
                                               std::size_t cap) {
  if (auto c = check_frame_len(record.size(), cap); !c) co_return std::unexpected(c.error());
  const auto n = static_cast<std::uint32_t>(record.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  // A small record goes out with its header in one write, so a request fits one packet; a large
  // one is not copied.
  if (record.size() <= kOneWrite) {
    Bytes frame(len, len + 4);
    frame.insert(frame.end(), record.begin(), record.end());
    if (auto w = co_await stream.write_all(frame); !w)
      co_return std::unexpected(FrameError::stream(w.error().display()));
    co_return FrameResult<void>{};
  }
  if (auto w = co_await stream.write_all(len); !w) co_return std::unexpected(FrameError::stream(w.error().display()));
  if (auto w = co_await stream.write_all(record); !w)
    co_return std::unexpected(FrameError::stream(w.error().display()));
  co_return FrameResult<void>{};
}

// Reads the length, checks it against `cap`, and only then allocates, so the peer's number alone
// cannot force a large buffer.
asio::awaitable<FrameResult<Bytes>> read_frame(store_transport::Stream& stream, std::size_t cap) {
  std::uint8_t len[4] = {};
  if (auto r = co_await stream.read_exact(len); !r) co_return std::unexpected(FrameError::stream(r.error().display()));
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit. 2C 01 00 00 gives 44 + 256 = 300.
  const std::size_t n = std::size_t{len[0]} | std::size_t{len[1]} << 8 | std::size_t{len[2]} << 16 |
                        std::size_t{len[3]} << 24;
  if (auto c = check_frame_len(n, cap); !c) co_return std::unexpected(c.error());
  Bytes body(n);
  if (n > 0) {
    if (auto r = co_await stream.read_exact(body); !r)
      co_return std::unexpected(FrameError::stream(r.error().display()));
  }
  co_return body;
}

}  // namespace frame

namespace ctl {

// One request and one answer on a fresh stream of the given connection. It sets no time limit of
// its own and returns failures as frame errors, without telling whether the request was applied.
asio::awaitable<FrameResult<CtlResponse>> exchange(store_transport::Connection& connection,
                                                   const CtlRequest& request) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::unexpected(FrameError::stream(opened.error().display()));
  StreamPtr stream = std::move(*opened);
  const Bytes record = lib::encode_ctl_request(request);
  if (auto w = co_await frame::write_frame(*stream, record, kCtlFrameLimit); !w) co_return std::unexpected(w.error());
  // Ending our side marks the end of the request. A reset here is not yet a failure, so the answer
  // is still read.
  if (auto f = co_await stream->finish(); !f && !stopped_after_request(f.error()))
    co_return std::unexpected(FrameError::stream(f.error().display()));
  auto body = co_await frame::read_frame(*stream, kCtlFrameLimit);
  if (!body) co_return std::unexpected(body.error());
  co_return lib::decode_ctl_response(*body);
}

}  // namespace ctl

// ---- helpers ----

std::shared_ptr<MonotonicClock> system_monotonic_clock() {
  // Created on first use and then shared; initialization of a local static is thread-safe.
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

// Grows linearly up to a ceiling: with a step of 100 ms and at most 5 steps, pass 3 waits 300 ms
// and pass 9 waits 500 ms.
std::chrono::nanoseconds backoff_delay(const ApiClientSettings& settings, std::uint32_t passes) {
  return settings.backoff_step * std::min(passes, settings.backoff_max_steps);
}

// Tells call_steps whether the node that answered should be remembered as the leader. A GetRoot
// that carries a seen version does not pin; one without it does.
bool pins_leader(const ApiRequest& request) {
  if (const auto* g = request.get_if<ApiRequest::GetRoot>()) return !g->seen_version.has_value();
  switch (request.index()) {
    // These are positions in the request variant, the same as in kRequestNames: 1 is CasRoot, 10
    // is RunCommand, 21 is ListRootChanges. Inserting or moving an alternative means renumbering
    // them.
    case 1: case 3: case 4: case 5: case 7: case 10: case 14: case 15: case 16: case 17: case 18: case 21:
      return true;
    default:
      return false;
  }
}

// Five bytes, so ten hex digits: enough to tell nodes apart in an error text.
std::string short_form(const PeerId& id) { return store_core::to_hex(id.span().first(5)); }

// Moves recently failed nodes to the back but drops none, so they are still tried when the others
// fail. Order within both groups is kept: A, B, C with A marked becomes B, C, A.
void order_by_failures(std::vector<store_transport::PeerAddr>& candidates,
                       const std::map<PeerId, MClock::time_point>& marks, MClock::time_point now,
                       std::chrono::nanoseconds recent) {
  auto is_recent = [&](const store_transport::PeerAddr& a) {
    auto it = marks.find(a.id);
    if (it == marks.end()) return false;
    // A mark later than `now` counts as recent too.
    return it->second > now || now - it->second < recent;
  };
  std::stable_partition(candidates.begin(), candidates.end(), [&](const auto& a) { return !is_recent(a); });
}

// Keeps IP addresses only and skips other kinds, so the result may have an id and no address;
// call_steps handles that case for a redirect.
store_transport::PeerAddr to_transport(const PeerAddr& addr) {
  store_transport::PeerAddr out;
  out.id = addr.id;
  for (const auto& d : addr.addrs) {
    const auto* ip = d.get_if<DialAddr::Ip>();
    if (!ip) continue;
    if (const auto* v4 = ip->addr.get_if<SocketAddrV4>()) {
      out.addrs.insert(store_transport::SocketAddr(asio::ip::address_v4(v4->ip), v4->port));
    } else if (const auto* v6 = ip->addr.get_if<SocketAddrV6>()) {
      out.addrs.insert(store_transport::SocketAddr(asio::ip::address_v6(v6->ip), v6->port));
    }
  }
  return out;
}

namespace api_client {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  // Five digits at most fit an unsigned int, so the range check sees the true value. The whole
  // text must be consumed: "80x", "+80", "0" and "65536" are all refused.
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Accepts only literal addresses with a port. An empty result does not mean bad input:
// resolve_peer_addr goes on to treat the text as a host name.
std::optional<store_transport::SocketAddr> parse_socket_addr(std::string_view text) {
  std::error_code ec;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:443" the match is at 4, so the address is the three characters from 1 and the
    // port starts at 6.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    auto ip = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec || !port) return std::nullopt;
    return store_transport::SocketAddr(ip, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return store_transport::SocketAddr(ip, *port);
}

// Collects the addresses of one node from literals and name lookups. An entry that fails is logged
// and skipped, so the result may be partial or have no addresses at all. Without a deadline,
// lookups are not cut short here.
asio::awaitable<store_transport::PeerAddr> resolve_peer_addr(const PeerId& id, const std::vector<std::string>& addrs,
                                                             std::optional<MClock::time_point> deadline,
                                                             std::shared_ptr<MonotonicClock> clock) {
  if (!clock) clock = system_monotonic_clock();
  store_transport::PeerAddr out;
  out.id = id;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& text : addrs) {
    if (auto literal = parse_socket_addr(text)) {
      out.addrs.insert(*literal);
      continue;
    }
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      log_unresolved("нет порта", text);
      continue;
    }
    std::string host = text.substr(0, colon);
    // Brackets left at this point belong to text that was not a literal with a port; the resolver
    // gets the bare host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Checked before the lookup, because the resolver would also accept a service name in place of
    // a number.
    if (!parse_port(std::string_view(text).substr(colon + 1))) {
      log_unresolved("неверный порт", text);
      continue;
    }
    // The resolver is cancelled by hand at the deadline: its cancellation is not per operation.
    auto resolver = std::make_shared<asio::ip::udp::resolver>(ex);
    asio::steady_timer timer(ex);
    if (deadline) {
      timer.expires_after(remaining(*clock, *deadline));
      // The handler shares ownership of the resolver, since it may run after this loop step has
      // ended. A cancelled timer arrives with an error and leaves the resolver alone.
      timer.async_wait([resolver](std::error_code ec) {
        if (!ec) resolver->cancel();
      });
    }
    std::error_code ec;
    auto results =
        co_await resolver->async_resolve(host, text.substr(colon + 1), asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (ec) {
      log_unresolved(ec == asio::error::operation_aborted ? "таймаут" : ec.message(), text);
      // Past the deadline the remaining entries are given up, but addresses found so far are still
      // returned. Any other failure moves on to the next entry.
      if (deadline && clock->now() >= *deadline) break;
      continue;
    }
    for (const auto& r : results) out.addrs.insert(r.endpoint());
  }
  co_return out;
}

}  // namespace api_client

// ---- the client ----

ApiClient::ApiClient(store_transport::EndpointPtr endpoint, std::vector<ControlNode> nodes, ApiClientSettings settings,
                     std::shared_ptr<MonotonicClock> clock)
    : nodes_(std::move(nodes)),
      settings_(settings),
      endpoint_(std::move(endpoint)),
      clock_(clock ? std::move(clock) : system_monotonic_clock()) {}

// The kind of error tells the caller whether the server may have acted: a failed write is
// Unavailable, and every failure after it is Uncertain, including an answer that does not decode.
// attempt() turns this into its `unknown` flag.
asio::awaitable<ApiResult<ApiResponse>> ApiClient::exchange(store_transport::Stream& stream,
                                                            const ApiRequest& request) {
  const Bytes record = lib::encode_api_request(request);
  // Up to the last byte written the request has not arrived whole.
  if (auto w = co_await frame::write_frame(stream, record, kApiFrameLimit); !w)
    co_return std::unexpected(ApiError::unavailable(w.error().display()));
  if (auto f = co_await stream.finish(); !f && !stopped_after_request(f.error()))
    co_return std::unexpected(ApiError::uncertain(stream_text(f.error())));
  auto body = co_await frame::read_frame(stream, kApiFrameLimit);
  if (!body) co_return std::unexpected(ApiError::uncertain(body.error().display()));
  auto answer = lib::decode_api_response(*body);
  if (!answer) co_return std::unexpected(ApiError::uncertain(answer.error().display()));
  co_return std::move(*answer);
}

// Records the failure time used for ordering candidates and forgets the leader hint if it names
// this node. The two locks are taken one after the other, never together.
void ApiClient::mark_failed(const PeerId& id) {
  const auto now = clock_->now();
  {
    std::lock_guard lock(marks_mu_);
    marks_[id] = now;
  }
  std::lock_guard lock(hint_mu_);
  if (hint_ && hint_->id == id) hint_.reset();
}

// Removes the cached connection so that the next attempt dials again. With `close` false only the
// cache's reference goes; attempt() passes true after a timeout, when the connection has reported
// no error itself.
void ApiClient::evict_connection(const PeerId& id, bool close) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return;
  ConnectionPtr conn = std::move(it->second);
  cache_.erase(it);
  if (close && conn) conn->close(0, "timeout");
}

void ApiClient::close_all() {
  std::lock_guard lock(cache_mu_);
  auto all = std::move(cache_);
  // A moved-from map is left in an unspecified state, so it is emptied explicitly before the lock
  // ends.
  cache_.clear();
  for (auto& [id, conn] : all) {
    if (conn) conn->close(0, "");
  }
}

std::optional<store_transport::PeerAddr> ApiClient::leader_hint() const {
  std::lock_guard lock(hint_mu_);
  return hint_;
}

std::optional<MClock::time_point> ApiClient::failure_mark(const PeerId& id) const {
  std::lock_guard lock(marks_mu_);
  auto it = marks_.find(id);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

// Counts entries, including connections that have closed since: attempt() replaces those only
// after a new dial succeeds.
std::size_t ApiClient::cached_connections() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

// The result of trying one node. Either `answer` is set, or `failure` says why not and `unknown`
// decides whether another try is allowed.
struct ApiClient::Attempt {
  std::optional<ApiResponse> answer;
  std::string failure;
  // The request may have been applied.
  bool unknown = false;
};

// Puts the leader hint first, then the configured nodes, then moves recent failures back. An empty
// optional means the deadline passed while resolving; an empty list means there are no nodes.
asio::awaitable<std::optional<std::vector<store_transport::PeerAddr>>> ApiClient::build_candidates(
    MClock::time_point deadline) {
  std::vector<store_transport::PeerAddr> out;
  {
    // The lock ends before the first co_await: a mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another. The other locks here follow the same rule.
    std::lock_guard lock(hint_mu_);
    if (hint_) out.push_back(*hint_);
  }
  for (const auto& node : nodes_) {
    // A configured node that is also the hint keeps the hint's addresses and is not resolved
    // again.
    if (std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.id == node.id; })) continue;
    out.push_back(co_await api_client::resolve_peer_addr(node.id, node.addrs, deadline, clock_));
    if (clock_->now() >= deadline) co_return std::nullopt;
  }
  {
    std::lock_guard lock(marks_mu_);
    order_by_failures(out, marks_, clock_->now(), settings_.recent_failure);
  }
  co_return out;
}

// Gets a connection, opens a stream and exchanges one request, each step under its own limit.
// Failures before the exchange leave `unknown` false, because nothing of the request has been
// sent.
asio::awaitable<ApiClient::Attempt> ApiClient::attempt(const store_transport::PeerAddr& addr,
                                                       const ApiRequest& request, MClock::time_point deadline) {
  ConnectionPtr conn;
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(addr.id); it != cache_.end()) conn = it->second;
  }
  // A cached connection that has closed is not used; the dial below overwrites its entry.
  if (conn && conn->close_reason()) conn.reset();

  if (!conn) {
    // The call's deadline also bounds the dial, so a call never outlives it by a whole dial.
    const auto limit = std::min(settings_.connect_limit, remaining(*clock_, deadline));
    auto dialled = co_await within(endpoint_->dial(addr, std::string(kCtlApiAlpn), limit), limit);
    // The outer level is empty when the limit ran out, the inner one holds the dial's own result.
    // Either side may notice the timeout first, so both give one message.
    if (!dialled || (!*dialled && dialled->error().kind() == TransportError::Kind::Timeout))
      co_return Attempt{std::nullopt, "подключение: таймаут", false};
    if (!*dialled) co_return Attempt{std::nullopt, dialled->error().display(), false};
    conn = std::move(**dialled);
    std::lock_guard lock(cache_mu_);
    cache_[addr.id] = conn;
  }

  const auto open_limit = std::min(settings_.stream_limit, remaining(*clock_, deadline));
  auto opened = co_await within(conn->open_bi(), open_limit);
  if (!opened) {
    // A stream that does not open in time makes the whole connection suspect, so it is closed, not
    // just forgotten.
    evict_connection(addr.id, true);
    co_return Attempt{std::nullopt, "поток: таймаут", false};
  }
  if (!*opened) {
    evict_connection(addr.id, false);
    co_return Attempt{std::nullopt, opened->error().display(), false};
  }
  StreamPtr stream = std::move(**opened);

  // The answer gets its whole limit: the request may be on its way already.
  auto answered = co_await within(exchange(*stream, request), settings_.stream_limit);
  if (!answered) {
    evict_connection(addr.id, true);
    // A timeout cannot tell how far the exchange got, so the request counts as possibly applied.
    co_return Attempt{std::nullopt, "ответ: таймаут", true};
  }
  if (!*answered) {
    evict_connection(addr.id, false);
    // Only Uncertain carries the doubt on; a failed write leaves the request free to go to another
    // node.
    const bool unknown = answered->error().kind() == ApiError::Kind::Uncertain;
    co_return Attempt{std::nullopt, answered->error().text(), unknown};
  }
  co_return Attempt{std::move(**answered), {}, false};
}

// Not a coroutine itself: `request` is held by reference, so the caller must keep it alive until
// the returned awaitable finishes.
asio::awaitable<ApiResult<ApiResponse>> ApiClient::call(const ApiRequest& request) {
  // Every step below races a limit; on a strand they race where they are.
  auto steps = call_steps(request);
  return store_transport::on_a_strand(std::move(steps));
}

// Tries candidates in passes, with a growing pause between passes, until a node other than a
// non-leader answers, the deadline passes, or a request that may not be repeated ends in doubt.
// Only the last of these is reported as uncertain; running out of time gives Unavailable with the
// latest error.
asio::awaitable<ApiResult<ApiResponse>> ApiClient::call_steps(const ApiRequest& request) {
  const auto start = clock_->now();
  const auto deadline = saturating_add(start, settings_.call_deadline);
  std::string last_error = "нет узлов";
  std::uint32_t passes = 0;
  const bool retry_safe = request.may_send_again();

  for (;;) {
    auto built = co_await build_candidates(deadline);
    // On the first pass the text is still the initial one, since no node has been tried.
    if (!built) co_return std::unexpected(ApiError::unavailable(last_error));
    auto candidates = std::move(*built);
    // Without any node there is nothing to wait for.
    if (candidates.empty()) co_return std::unexpected(ApiError::unavailable(last_error));
    std::set<PeerId> tried;
    std::size_t index = 0;
    std::size_t redirects = 0;
    while (index < candidates.size()) {
      // Checked before each attempt only; an exchange already started may run past the deadline by
      // up to its stream limit.
      if (clock_->now() - start > settings_.call_deadline) co_return std::unexpected(ApiError::unavailable(last_error));
      const store_transport::PeerAddr a = candidates[index++];
      // A redirect can put a node ahead of its own later entry: A, B, C with A naming C becomes A,
      // C, B, C, and the second C is skipped here.
      if (!tried.insert(a.id).second) continue;

      Attempt outcome = co_await attempt(a, request, deadline);
      if (!outcome.answer) {
        mark_failed(a.id);
        std::string message = fmt::format("{}: {}", short_form(a.id), outcome.failure);
        // Sending again could apply the request twice, so the doubt is returned to the caller at
        // once.
        if (outcome.unknown && !retry_safe) co_return std::unexpected(ApiError::uncertain(std::move(message)));
        last_error = std::move(message);
        continue;
      }
      if (const auto* nl = outcome.answer->get_if<ApiResponse::NotLeader>()) {
        {
          std::lock_guard lock(hint_mu_);
          // Whatever the hint named, this answer puts it in doubt. The node itself is not marked
          // as failed, since it did respond.
          hint_.reset();
        }
        // The answer comes from an authenticated control-plane node and the leader is dialled by
        // its key, so a leader outside the connection set is followed too. A node already tried
        // in this pass ends a cycle; kMaxRedirects ends a chain that keeps naming new nodes.
        if (nl->leader && !tried.contains(nl->leader->id) && redirects < kMaxRedirects) {
          ++redirects;
          auto next = to_transport(*nl->leader);
          // A leader named without a usable address borrows the addresses of the same node from
          // the list.
          if (next.addrs.empty()) {
            for (const auto& c : candidates)
              if (c.id == next.id) next.addrs = c.addrs;
          }
          // `index` already points past the node that answered, so the leader becomes the very
          // next one tried.
          candidates.insert(candidates.begin() + static_cast<std::ptrdiff_t>(index), std::move(next));
        }
        last_error = fmt::format("{} не лидер", short_form(a.id));
        continue;
      }
      {
        std::lock_guard lock(marks_mu_);
        // A node that answers loses its failure mark and returns to its normal place in later
        // orderings.
        marks_.erase(a.id);
      }
      if (pins_leader(request)) {
        std::lock_guard lock(hint_mu_);
        // Requests that do not pin leave the existing hint as it is.
        hint_ = a;
      }
      co_return std::move(*outcome.answer);
    }
    // Counted before the pause, so the first wait is one step, not zero. The next pass rebuilds
    // the candidates with fresh lookups and failure marks.
    ++passes;
    co_await clock_->sleep(backoff_delay(settings_, passes));
  }
}

// ---- typed calls ----

namespace {
template <class A>
TypedCallError unexpected_answer(std::string_view name, const A& answer) {
  return TypedCallError::message(fmt::format("{}: {}", name, store_core::debug_text(answer)));
}
}  // namespace

asio::awaitable<TypedResult<std::optional<Root>>> ApiClient::get_root(PublicKey user,
                                                                      std::optional<std::uint64_t> seen_version) {
  // Without a seen version, an answer to this request also sets the leader hint, as pins_leader
  // decides.
  const ApiRequest request = ApiRequest::GetRoot{user, seen_version};
  auto answer = co_await call(request);
  if (!answer) co_return std::unexpected(TypedCallError(answer.error()));
  if (auto* r = answer->get_if<ApiResponse::Root>()) co_return std::move(r->value);
  co_return std::unexpected(unexpected_answer("GetRoot", *answer));
}

asio::awaitable<TypedResult<CasOutcome>> ApiClient::cas_root(std::uint64_t expected_version, Root root) {
  // Copied before `root` moves into the request. CasRoot may be sent again after a lost answer,
  // and this copy is what recognizes our own earlier write in a conflict.
  const Root proposed = root;
  TypedResult<CasOutcome> result = std::unexpected(TypedCallError::message({}));
  {
    const ApiRequest request = ApiRequest::CasRoot{expected_version, std::move(root)};
    auto answer = co_await call(request);
    if (!answer) co_return std::unexpected(TypedCallError(answer.error()));
    if (answer->is<ApiResponse::CasOk>()) co_return CasOutcome::done();
    if (auto* c = answer->get_if<ApiResponse::CasConflict>()) {
      // The same CasRoot sent again after an answer was lost meets its own root.
      if (c->current && *c->current == proposed) co_return CasOutcome::done();
      // The conflict hands over the root the server holds, which may be absent, so the caller can
      // decide on its next step.
      co_return CasOutcome::conflict(std::move(c->current));
    }
    result = std::unexpected(unexpected_answer("CasRoot", *answer));
  }
  co_return result;
}

asio::awaitable<TypedResult<std::optional<Account>>> ApiClient::get_account(PublicKey user) {
  // A local of this coroutine, so it outlives the call that refers to it.
  const ApiRequest request = ApiRequest::GetAccount{user};
  auto answer = co_await call(request);
  if (!answer) co_return std::unexpected(TypedCallError(answer.error()));
  if (auto* a = answer->get_if<ApiResponse::Account>()) co_return std::move(a->value);
  co_return std::unexpected(unexpected_answer("GetAccount", *answer));
}

}  // namespace store_proto

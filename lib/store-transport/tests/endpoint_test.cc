#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include "endpoint_test_util.h"
#include "store_transport/deadline.h"
#include "support/udp_flood.h"

namespace store_transport {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "/test/echo/1";

std::uint8_t pattern(std::size_t seed, std::size_t i) { return static_cast<std::uint8_t>((seed * 131 + i * 7) & 0xff); }

Bytes make_pattern(std::size_t seed, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = pattern(seed, i);
  return b;
}

// A connected pair: the client's and the server's end of one connection.
struct Pair {
  EndpointPtr server, client;
  ConnectionPtr dialled, accepted;
};

// The client is bound from a builder the test has set up.
asio::awaitable<std::optional<Pair>> connect_from(asio::any_io_executor ex, EndpointBuilder& client_builder,
                                                  TransportSettings server_settings = {}) {
  auto server = bind_loopback(ex, server_settings);
  auto client = client_builder.bind(ex);
  EXPECT_TRUE(server && client);
  if (!server || !client) co_return std::nullopt;
  (*server)->set_alpns({kAlpn});
  auto [d, a] = co_await ((*client)->dial(addr_of(**server), kAlpn) && (*server)->accept());
  EXPECT_TRUE(d) << (d ? "" : d.error().display());
  EXPECT_TRUE(a) << (a ? "" : a.error().display());
  if (!d || !a) co_return std::nullopt;
  co_return Pair{*server, *client, *d, *a};
}

asio::awaitable<std::optional<Pair>> connect_pair(asio::any_io_executor ex, TransportSettings server_settings = {},
                                                  TransportSettings client_settings = {}) {
  EndpointBuilder b(client_settings);
  b.clear_bind_addrs();
  EXPECT_TRUE(b.add_bind_addr("127.0.0.1:0"));
  auto connecting = connect_from(ex, b, server_settings);
  co_return co_await std::move(connecting);
}

asio::awaitable<void> close_pair(Pair& p) {
  p.dialled.reset();
  p.accepted.reset();
  co_await p.client->close();
  co_await p.server->close();
}

// Reads until the peer finishes its side.
asio::awaitable<Result<Bytes>> read_to_end(Stream& s) {
  Bytes out;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> echo_stream(StreamPtr s) {
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write_all(ByteSpan(buf.data(), *n))) co_return;
  }
  co_await s->finish();
}

// Echoes every stream the peer opens until the connection ends.
asio::awaitable<void> echo_streams(ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}

// One stream: send a pattern, finish, read the echo to the end, compare.
asio::awaitable<void> round_trip(ConnectionPtr c, std::size_t seed, std::size_t size,
                                 std::shared_ptr<std::atomic<int>> failures, Latch* latch) {
  auto fail = [&] { failures->fetch_add(1); };
  auto s = co_await c->open_bi();
  if (!s) {
    fail();
  } else {
    const Bytes data = make_pattern(seed, size);
    bool ok = false;
    auto w = co_await (*s)->write_all(data);
    if (w) w = co_await (*s)->finish();
    if (w) {
      auto back = co_await read_to_end(**s);
      ok = back && *back == data;
    }
    if (!ok) fail();
  }
  if (latch) latch->count_down();
}

TEST(Endpoint, DialsByKeyAndBothSidesSeeEachOther) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    if (!p) co_return;
    EXPECT_EQ(p->dialled->remote_id(), p->server->id());
    EXPECT_EQ(p->accepted->remote_id(), p->client->id());
    EXPECT_EQ(p->dialled->alpn(), kAlpn);
    EXPECT_EQ(p->accepted->alpn(), kAlpn);
    EXPECT_EQ(p->dialled->remote_addr().port(), p->server->local_addrs().at(0).port());
    EXPECT_FALSE(p->dialled->close_reason());
    EXPECT_FALSE(p->accepted->close_reason());
    co_await close_pair(*p);
  });
}

TEST(Endpoint, TwoHundredConcurrentStreamsBothWays) {
  run_async(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        if (!p) co_return;
        // Each side echoes what the other opens: the server's streams run on the connection the
        // client dialled.
        asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
        asio::co_spawn(ex, echo_streams(p->dialled), asio::detached);
        constexpr std::size_t kStreams = 200;
        auto failures = std::make_shared<std::atomic<int>>(0);
        Latch latch(ex, 2 * kStreams);
        for (std::size_t i = 0; i < kStreams; ++i) {
          asio::co_spawn(ex, round_trip(p->dialled, i, 20000 + i, failures, &latch), asio::detached);
          asio::co_spawn(ex, round_trip(p->accepted, 1000 + i, 20000 + i, failures, &latch), asio::detached);
        }
        co_await latch.wait();
        EXPECT_EQ(failures->load(), 0);
        co_await close_pair(*p);
      },
      4);
}

// A pending operation raced against a 200 ms timer loses, and the same connection then works.
asio::awaitable<void> race_read_exact(asio::any_io_executor ex) {
  auto p = co_await connect_pair(ex);
  if (!p) co_return;
  auto cs = co_await p->dialled->open_bi();
  EXPECT_TRUE(cs);
  if (!cs) co_return;
  EXPECT_TRUE(co_await (*cs)->write_all(store_core::as_bytes("h")));
  auto ss = co_await p->accepted->accept_bi();
  EXPECT_TRUE(ss);
  if (!ss) co_return;
  std::array<std::uint8_t, 1> one{};
  EXPECT_TRUE(co_await (*ss)->read_exact(one));
  // Part of what the read waits for arrives before the timer; none of it may be lost.
  EXPECT_TRUE(co_await (*ss)->write_all(store_core::as_bytes("abc")));
  std::array<std::uint8_t, 10> buf{};
  asio::steady_timer timer(ex, 200ms);
  auto r = co_await ((*cs)->read_exact(buf) || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(co_await (*ss)->write_all(store_core::as_bytes("defghij")));
  auto again = co_await (*cs)->read_exact(buf);
  EXPECT_TRUE(again);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abcdefghij");
  EXPECT_FALSE(p->dialled->close_reason());
  co_await close_pair(*p);
}

asio::awaitable<void> race_read_some(asio::any_io_executor ex) {
  auto p = co_await connect_pair(ex);
  if (!p) co_return;
  auto cs = co_await p->dialled->open_bi();
  EXPECT_TRUE(cs);
  if (!cs) co_return;
  EXPECT_TRUE(co_await (*cs)->write_all(store_core::as_bytes("h")));
  auto ss = co_await p->accepted->accept_bi();
  EXPECT_TRUE(ss);
  if (!ss) co_return;
  std::array<std::uint8_t, 10> buf{};
  asio::steady_timer timer(ex, 200ms);
  auto r = co_await ((*cs)->read_some(buf) || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(co_await (*ss)->write_all(store_core::as_bytes("xyz")));
  auto n = co_await (*cs)->read_some(buf);
  EXPECT_TRUE(n && *n >= 1);
  co_await close_pair(*p);
}

asio::awaitable<void> race_accept_bi(asio::any_io_executor ex) {
  auto p = co_await connect_pair(ex);
  if (!p) co_return;
  asio::steady_timer timer(ex, 200ms);
  auto r = co_await (p->accepted->accept_bi() || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(r.index(), 1u);
  auto cs = co_await p->dialled->open_bi();
  EXPECT_TRUE(cs);
  if (!cs) co_return;
  EXPECT_TRUE(co_await (*cs)->write_all(store_core::as_bytes("hello")));
  auto ss = co_await p->accepted->accept_bi();
  EXPECT_TRUE(ss);
  std::array<std::uint8_t, 5> buf{};
  if (ss) {
    EXPECT_TRUE(co_await (*ss)->read_exact(buf));
  }
  co_await close_pair(*p);
}

asio::awaitable<void> race_closed(asio::any_io_executor ex) {
  auto p = co_await connect_pair(ex);
  if (!p) co_return;
  asio::steady_timer timer(ex, 200ms);
  auto r = co_await (p->dialled->closed() || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(r.index(), 1u);
  p->accepted->close(5, "done");
  auto why = co_await p->dialled->closed();
  EXPECT_TRUE(why);
  if (why) {
    EXPECT_EQ(*why, (CloseReason{CloseReason::Kind::Application, 5, "done"}));
  }
  co_await close_pair(*p);
}

TEST(Endpoint, OperationRacedAgainstTimerTimesOutAndConnectionStaysUsable) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*body)(asio::any_io_executor);
  };
  const Case cases[] = {
      {"read_exact", race_read_exact},
      {"read_some", race_read_some},
      {"accept_bi", race_accept_bi},
      {"closed", race_closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c](asio::any_io_executor ex) { return c.body(ex); });
  }
}

enum class Peer { FinishAfterFive, ResetSeven, CloseConnection };

asio::awaitable<void> stream_end_case(asio::any_io_executor ex, Peer peer, bool exact, TransportError::Kind kind,
                                      std::uint64_t value) {
  auto p = co_await connect_pair(ex);
  if (!p) co_return;
  auto cs = co_await p->dialled->open_bi();
  EXPECT_TRUE(cs);
  if (cs) {
    EXPECT_TRUE(co_await (*cs)->write_all(store_core::as_bytes("?")));
  }
  auto ss = co_await p->accepted->accept_bi();
  EXPECT_TRUE(ss);
  if (!cs || !ss) co_return;
  std::array<std::uint8_t, 1> one{};
  EXPECT_TRUE(co_await (*ss)->read_exact(one));
  switch (peer) {
    case Peer::FinishAfterFive:
      EXPECT_TRUE(co_await (*ss)->write_all(store_core::as_bytes("12345")));
      EXPECT_TRUE(co_await (*ss)->finish());
      break;
    case Peer::ResetSeven:
      (*ss)->reset(7);
      break;
    case Peer::CloseConnection:
      p->accepted->close(9, "bye");
      break;
  }
  std::array<std::uint8_t, 10> buf{};
  Result<void> r;
  if (exact) {
    r = co_await (*cs)->read_exact(buf);
  } else {
    auto n = co_await (*cs)->read_some(buf);
    r = n ? Result<void>{} : Result<void>(std::unexpected(n.error()));
  }
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().kind(), kind) << r.error().display();
    if (kind != TransportError::Kind::Closed) {
      EXPECT_EQ(r.error().value(), value);
    }
  }
  if (peer == Peer::CloseConnection) {
    auto why = co_await p->dialled->closed();
    EXPECT_TRUE(why && *why == (CloseReason{CloseReason::Kind::Application, 9, "bye"}));
  }
  if (peer == Peer::FinishAfterFive) {
    // The end stays the end.
    auto n = co_await (*cs)->read_some(buf);
    EXPECT_TRUE(n && *n == 0);
  }
  co_await close_pair(*p);
}

// The end of a stream, a reset and a closed connection each reach a waiting reader.
TEST(Endpoint, StreamEndsReachTheReader) {
  struct Case {
    const char* name;
    Peer peer;
    bool exact;
    TransportError::Kind kind;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"finish, read_exact", Peer::FinishAfterFive, true, TransportError::Kind::EarlyEnd, 5},
      {"reset, read_exact", Peer::ResetSeven, true, TransportError::Kind::Reset, 7},
      {"reset, read_some", Peer::ResetSeven, false, TransportError::Kind::Reset, 7},
      {"connection closed", Peer::CloseConnection, true, TransportError::Kind::Closed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c](asio::any_io_executor ex) { return stream_end_case(ex, c.peer, c.exact, c.kind, c.value); });
  }
}

asio::awaitable<void> serve_once_and_drop(ConnectionPtr conn, std::size_t size) {
  auto s = co_await conn->accept_bi();
  if (!s) co_return;
  std::array<std::uint8_t, 1> one{};
  if (!co_await (*s)->read_exact(one)) co_return;
  const Bytes data = make_pattern(3, size);
  if (!co_await (*s)->write_all(data)) co_return;
  co_await (*s)->finish();
  // The stream and the connection go out of scope with the data still in flight.
}

asio::awaitable<void> last_handle_case(asio::any_io_executor ex, std::uint16_t mtu_bound) {
  TransportSettings s;
  s.mtu_upper_bound = mtu_bound;
  auto p = co_await connect_pair(ex, s, s);
  if (!p) co_return;
  constexpr std::size_t kSize = 3 << 20;
  asio::co_spawn(ex, serve_once_and_drop(std::move(p->accepted), kSize), asio::detached);
  auto cs = co_await p->dialled->open_bi();
  EXPECT_TRUE(cs);
  if (!cs) co_return;
  EXPECT_TRUE(co_await (*cs)->write_all(store_core::as_bytes("?")));
  auto got = co_await read_to_end(**cs);
  EXPECT_TRUE(got);
  if (got) {
    EXPECT_EQ(*got, make_pattern(3, kSize));
  }
  cs->reset();
  auto why = co_await p->dialled->closed();
  EXPECT_TRUE(why);
  if (why) {
    EXPECT_EQ(why->kind, CloseReason::Kind::Application);
  }
  co_await close_pair(*p);
}

// The server writes 3 MiB, finishes and drops everything at once; the client still gets it all.
// Path-MTU bounds: the default, the network handle's 9000, and the u16 maximum (capped at 65527).
TEST(Endpoint, LastHandleClosesOnlyAfterTheWrittenDataArrived) {
  for (std::uint16_t mtu : {std::uint16_t{1452}, std::uint16_t{9000}, std::uint16_t{65535}}) {
    SCOPED_TRACE(mtu);
    run_async([mtu](asio::any_io_executor ex) { return last_handle_case(ex, mtu); });
  }
}

// Loss on both sides, the handshake's first flights included: ngtcp2's timers must drive the
// retransmissions, and every byte still arrives intact.
asio::awaitable<void> lossy_case(asio::any_io_executor ex, unsigned every, unsigned first, std::size_t size) {
  auto make = [&](std::shared_ptr<unsigned> count) -> Result<EndpointPtr> {
    EndpointBuilder b;
    b.clear_bind_addrs();
    if (auto r = b.add_bind_addr("127.0.0.1:0"); !r) return std::unexpected(r.error());
    // Runs on the endpoint's strand: a plain counter will do.
    set_send_filter(b, [count, every, first] {
      const unsigned n = (*count)++;
      return n < first || (every != 0 && n % every == every - 1);
    });
    return b.bind(ex);
  };
  auto server = make(std::make_shared<unsigned>(0));
  auto client = make(std::make_shared<unsigned>(0));
  EXPECT_TRUE(server && client);
  if (!server || !client) co_return;
  (*server)->set_alpns({kAlpn});
  auto [d, a] = co_await ((*client)->dial(addr_of(**server), kAlpn, 30s) && (*server)->accept());
  EXPECT_TRUE(d && a);
  if (!d || !a) co_return;
  asio::co_spawn(ex, echo_streams(*a), asio::detached);
  auto failures = std::make_shared<std::atomic<int>>(0);
  Latch latch(ex, 8);
  for (std::size_t i = 0; i < 8; ++i) asio::co_spawn(ex, round_trip(*d, i, size, failures, &latch), asio::detached);
  co_await latch.wait();
  EXPECT_EQ(failures->load(), 0);
  co_await (*client)->close();
  co_await (*server)->close();
}

TEST(Endpoint, LossyPathStillDeliversEverything) {
  struct Case {
    const char* name;
    unsigned every;  // drop every n-th datagram
    unsigned first;  // and the first ones of each side
    std::size_t size;
  };
  const Case cases[] = {
      {"lost handshake flights", 0, 3, 256 << 10},
      {"every 10th datagram", 10, 0, 256 << 10},
      {"every 4th datagram and the first two", 4, 2, 32 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c](asio::any_io_executor ex) { return lossy_case(ex, c.every, c.first, c.size); });
  }
}

TEST(Endpoint, IdleConnectionCloses) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TransportSettings s;
    s.idle_timeout = 300ms;
    auto p = co_await connect_pair(ex, s, s);
    if (!p) co_return;
    auto [a, b] = co_await (p->dialled->closed() && p->accepted->closed());
    EXPECT_TRUE(a && b);
    if (a) {
      EXPECT_EQ(a->kind, CloseReason::Kind::IdleTimeout);
    }
    if (b) {
      EXPECT_EQ(b->kind, CloseReason::Kind::IdleTimeout);
    }
    auto s2 = co_await p->dialled->open_bi();
    EXPECT_FALSE(s2);
    if (!s2) {
      EXPECT_EQ(s2.error().kind(), TransportError::Kind::Closed);
    }
    co_await close_pair(*p);
  });
}

// Windows of a few stream chunks: a connection stalls within one transfer unless read bytes
// hand their credit back.
TransportSettings endpoint_small_windows() {
  TransportSettings s;
  s.stream_window = s.max_stream_window = 16 << 10;
  s.connection_window = s.max_connection_window = 32 << 10;
  return s;
}

// Small windows: a large transfer finishes only if read bytes hand their credit back.
TEST(Endpoint, FlowControlCreditIsHandedBack) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const TransportSettings s = endpoint_small_windows();
    auto p = co_await connect_pair(ex, s, s);
    if (!p) co_return;
    asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
    auto failures = std::make_shared<std::atomic<int>>(0);
    Latch latch(ex, 4);
    for (std::size_t i = 0; i < 4; ++i)
      asio::co_spawn(ex, round_trip(p->dialled, i, 1 << 20, failures, &latch), asio::detached);
    asio::steady_timer timer(ex, 30s);
    auto r = co_await (latch.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 0u) << "the transfer stalled";
    EXPECT_EQ(failures->load(), 0);
    co_await close_pair(*p);
  });
}

// What `read` gives of the connection's state, read on its strand (0 when that fails).
template <class T>
asio::awaitable<T> on_conn_strand(ConnectionPtr c, T (*read)(const detail::ConnImpl&)) {
  auto impl = detail::ConnectionProbe::impl(*c);
  auto probe = [impl, read] { return Result<T>(read(*impl)); };
  auto asking = detail::on_strand<T>(impl->strand(), std::move(probe));
  auto r = co_await std::move(asking);
  co_return r ? *r : T{};
}

asio::awaitable<std::uint64_t> credit_given(ConnectionPtr c) {
  return on_conn_strand<std::uint64_t>(std::move(c), &detail::ConnectionProbe::credit_given);
}

// A read cancelled after it had copied some bytes puts them back; reading them again must not
// give their credit a second time.
TEST(Endpoint, CreditAfterACancelledReadEqualsTheBytesConsumed) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    if (!p) co_return;
    struct Case {
      std::size_t first;  // bytes that arrive before the read is cancelled
      std::size_t total;
      bool exact_after;  // read again with read_exact, or with read_some to the end
    };
    const Case cases[] = {{1, 100, true}, {3000, 10000, true}, {3000, 10000, false}, {60000, 70000, false}};
    std::size_t seed = 0;
    for (const auto& c : cases) {
      const Bytes data = make_pattern(++seed, c.total);
      const std::uint64_t before = co_await credit_given(p->accepted);
      auto out = co_await p->dialled->open_bi();
      EXPECT_TRUE(out);
      if (!out) co_return;
      EXPECT_TRUE(co_await (*out)->write_all(ByteSpan(data).first(c.first)));
      auto in = co_await p->accepted->accept_bi();
      EXPECT_TRUE(in);
      if (!in) co_return;
      Bytes got(c.total);
      auto reading = (*in)->read_exact(got);
      auto cancelled = co_await within(std::move(reading), 50ms);
      EXPECT_FALSE(cancelled);
      EXPECT_TRUE(co_await (*out)->write_all(ByteSpan(data).subspan(c.first)));
      EXPECT_TRUE(co_await (*out)->finish());
      if (c.exact_after) {
        EXPECT_TRUE(co_await (*in)->read_exact(got));
      } else {
        auto all = co_await read_to_end(**in);
        EXPECT_TRUE(all);
        if (all) got = *all;
      }
      EXPECT_EQ(got, data) << c.first;
      const std::uint64_t after = co_await credit_given(p->accepted);
      EXPECT_EQ(after - before, c.total) << c.first;
    }
    co_await close_pair(*p);
  });
}

asio::awaitable<Result<void>> write_then_finish(Stream& s, ByteSpan data) {
  auto w = co_await s.write_all(data);
  if (!w) co_return w;
  co_return co_await s.finish();
}

asio::awaitable<std::size_t> open_streams(ConnectionPtr c) {
  return on_conn_strand<std::size_t>(std::move(c), &detail::ConnectionProbe::open_streams);
}

// Asks `done` every millisecond until it holds or `limit` passes; false then.
asio::awaitable<bool> holds_within(const std::function<asio::awaitable<bool>()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (co_await done()) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    tick.expires_after(1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// ngtcp2 closes a stream once the peer's end has arrived and its own end is acknowledged, read
// or not. A reader that then drops it with bytes unread (a fetch stopped after its answer came)
// must still hand their credit back: with the connection's window half gone the peer is never
// told it may send more, and every later stream of the connection waits until it idles out.
TEST(Endpoint, StreamDroppedUnreadAfterItClosedHandsItsCreditBack) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const TransportSettings s = endpoint_small_windows();
    auto p = co_await connect_pair(ex, s, s);
    if (!p) co_return;
    asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
    constexpr std::size_t kAnswer = 12 << 10;
    const std::size_t read_first[] = {0, 1, 5000, kAnswer - 1, 0, 0, 0, 0};
    std::size_t seed = 60;
    for (const std::size_t first : read_first) {
      const Bytes data = make_pattern(++seed, kAnswer);
      const std::uint64_t before = co_await credit_given(p->dialled);
      auto out = co_await p->dialled->open_bi();
      EXPECT_TRUE(out) << first;
      if (!out) co_return;
      EXPECT_TRUE(co_await write_then_finish(**out, data)) << first;
      Bytes got(first);
      if (first > 0) {
        EXPECT_TRUE(co_await (*out)->read_exact(got)) << first;
      }
      const auto none_open = [&]() -> asio::awaitable<bool> { co_return co_await open_streams(p->dialled) == 0; };
      const bool closed = co_await holds_within(none_open, 5s);
      EXPECT_TRUE(closed) << "the echo of " << first << " stalled";
      if (!closed) break;
      out->reset();
      const auto credited = [&]() -> asio::awaitable<bool> {
        co_return co_await credit_given(p->dialled) - before == kAnswer;
      };
      const bool handed_back = co_await holds_within(credited, 5s);
      EXPECT_TRUE(handed_back) << "the unread bytes of " << first << " kept their credit";
      if (!handed_back) break;
    }
    auto failures = std::make_shared<std::atomic<int>>(0);
    Latch latch(ex, 1);
    asio::co_spawn(ex, round_trip(p->dialled, 99, 1 << 20, failures, &latch), asio::detached);
    asio::steady_timer timer(ex, 20s);
    auto r = co_await (latch.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 0u) << "the transfer after the dropped streams stalled";
    EXPECT_EQ(failures->load(), 0);
    co_await close_pair(*p);
  });
}

// A read into parts fills them in turn from what was buffered before it and what arrives while
// it waits; cancelled, it gives back every byte in order with its credit; cut short by the
// peer's end, it counts what came over all the parts.
TEST(Endpoint, ReadsIntoPartsFillThemInOrder) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    if (!p) co_return;
    const std::size_t sizes[] = {5, 64, 16384, 1, 0, 64, 30000, 7};
    std::size_t total = 0;
    for (const std::size_t n : sizes) total += n;
    struct Case {
      std::size_t first;  // bytes written before the read starts
      bool cancel;        // the read is cancelled before the rest is written
      std::size_t sent;   // bytes written in all before the peer finishes
    };
    const Case cases[] = {
        {1, false, total}, {100, false, total}, {20000, false, total}, {total, false, total},
        {3000, true, total}, {16450, true, total}, {10, false, 16449}, {20000, false, 20001},
    };
    std::size_t seed = 40;
    for (const auto& c : cases) {
      // The body resumes on any thread of the pool: no SCOPED_TRACE, the case goes with each check.
      const std::string name = fmt::format("first {}, cancelled {}, sent {}", c.first, c.cancel, c.sent);
      const Bytes data = make_pattern(++seed, total);
      const std::uint64_t before = co_await credit_given(p->accepted);
      auto out = co_await p->dialled->open_bi();
      EXPECT_TRUE(out) << name;
      if (!out) co_return;
      EXPECT_TRUE(co_await (*out)->write_all(ByteSpan(data).first(c.first))) << name;
      auto in = co_await p->accepted->accept_bi();
      EXPECT_TRUE(in) << name;
      if (!in) co_return;
      Bytes got(total, 0);
      std::vector<std::span<std::uint8_t>> parts;
      std::size_t at = 0;
      for (const std::size_t n : sizes) {
        parts.push_back(std::span(got).subspan(at, n));
        at += n;
      }
      const std::span<const std::span<std::uint8_t>> all(parts);
      const ByteSpan rest = ByteSpan(data).subspan(c.first, c.sent - c.first);
      if (c.cancel) {
        auto reading = (*in)->read_parts(all);
        auto cancelled = co_await within(std::move(reading), 50ms);
        EXPECT_FALSE(cancelled) << name;
        EXPECT_TRUE(co_await write_then_finish(**out, rest)) << name;
        EXPECT_TRUE(co_await (*in)->read_exact(got)) << name;
      } else {
        auto reading = (*in)->read_parts(all);
        auto writing = write_then_finish(**out, rest);
        auto [r, w] = co_await (std::move(reading) && std::move(writing));
        EXPECT_TRUE(w) << name;
        if (c.sent == total) {
          EXPECT_TRUE(r) << r.error().display() << name;
        } else {
          EXPECT_FALSE(r) << name;
          if (!r) {
            EXPECT_EQ(r.error().kind(), TransportError::Kind::EarlyEnd) << name;
            EXPECT_EQ(r.error().value(), c.sent) << name;
          }
        }
      }
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.sent), data.begin())) << name;
      if (c.sent == total) {
        const std::uint64_t after = co_await credit_given(p->accepted);
        EXPECT_EQ(after - before, total) << name;
      }
    }
    co_await close_pair(*p);
  });
}

asio::awaitable<std::size_t> largest_sent(ConnectionPtr c) {
  return on_conn_strand<std::size_t>(std::move(c), &detail::ConnectionProbe::largest_sent);
}

// Reads one stream to its end, then sends it all back in one write.
asio::awaitable<void> return_whole(ConnectionPtr c) {
  auto s = co_await c->accept_bi();
  if (!s) co_return;
  auto all = co_await read_to_end(**s);
  if (!all) co_return;
  if (!co_await (*s)->write_all(*all)) co_return;
  co_await (*s)->finish();
  co_await (*s)->drained(0);
}

// Peers at 127.0.0.1 are reached through the loopback device: datagrams take the smaller of
// the two bounds from the start (past the 1452 bytes ngtcp2 would probe), and a peer that
// accepts less still gets everything, in datagrams it takes.
TEST(Endpoint, LoopbackDatagramsTakeTheBoundBothEndsAccept) {
  struct Case {
    std::uint16_t client_bound, server_bound;
    std::size_t min_largest, max_largest;  // of the datagrams each end sent
  };
  const Case cases[] = {
      {1452, 1452, 1200, 1452},
      {9000, 9000, 8000, 9000},
      {9000, 1452, 1200, 1452},
      {1452, 9000, 1200, 1452},
      // Capped at the largest IPv4 UDP payload (and the loopback MTU).
      {65535, 65535, 16000, 65507},
  };
  for (const auto& c : cases) {
    run_async([c](asio::any_io_executor ex) -> asio::awaitable<void> {
      TransportSettings cs, ss;
      cs.mtu_upper_bound = c.client_bound;
      ss.mtu_upper_bound = c.server_bound;
      auto p = co_await connect_pair(ex, ss, cs);
      if (!p) co_return;
      asio::co_spawn(ex, return_whole(p->accepted), asio::detached);
      const Bytes data = make_pattern(7, 1 << 20);
      auto s = co_await p->dialled->open_bi();
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await (*s)->write_all(data));
      EXPECT_TRUE(co_await (*s)->finish());
      auto back = co_await read_to_end(**s);
      EXPECT_TRUE(back && *back == data);
      for (const ConnectionPtr& end : {p->dialled, p->accepted}) {
        const std::size_t largest = co_await largest_sent(end);
        EXPECT_GE(largest, c.min_largest) << c.client_bound << " to " << c.server_bound;
        EXPECT_LE(largest, c.max_largest) << c.client_bound << " to " << c.server_bound;
      }
      co_await close_pair(*p);
    });
  }
}

// A peer limit of three streams: many more come and go, a few at a time.
TEST(Endpoint, StreamLimitIsRaisedAsStreamsClose) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TransportSettings s;
    s.max_bidi_streams = 3;
    auto p = co_await connect_pair(ex, s, s);
    if (!p) co_return;
    asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
    auto failures = std::make_shared<std::atomic<int>>(0);
    for (std::size_t i = 0; i < 10; ++i) co_await round_trip(p->dialled, i, 100, failures, nullptr);
    Latch latch(ex, 30);
    for (std::size_t i = 0; i < 30; ++i)
      asio::co_spawn(ex, round_trip(p->dialled, 100 + i, 5000, failures, &latch), asio::detached);
    co_await latch.wait();
    EXPECT_EQ(failures->load(), 0);
    co_await close_pair(*p);
  });
}

struct Holder final : ProtocolHandler {
  explicit Holder(Latch& l) : latch(l) {}
  asio::awaitable<void> accept(ConnectionPtr conn) override {
    latch.count_down();
    co_await conn->closed();
  }
  asio::awaitable<void> shutdown() override {
    shut = true;
    co_return;
  }
  Latch& latch;
  std::atomic<bool> shut{false};
};

TEST(Router, HandsConnectionsToTheirHandlerAndShutdownClosesTheEndpoint) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = bind_loopback(ex);
    auto client = bind_loopback(ex);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    Latch got(ex, 1);
    auto holder = std::make_shared<Holder>(got);
    auto router = Router::Builder(*server).accept(kAlpn, holder).spawn();
    auto conn = co_await (*client)->dial(addr_of(**server), kAlpn);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
    if (!conn) co_return;
    co_await got.wait();
    co_await router->shutdown();
    EXPECT_TRUE((*server)->is_closed());
    EXPECT_TRUE(holder->shut.load());
    auto why = co_await (*conn)->closed();
    EXPECT_TRUE(why);
    if (why) {
      EXPECT_EQ(why->kind, CloseReason::Kind::Application);
    }
    auto again = co_await (*client)->dial(addr_of(**server), kAlpn, 300ms);
    EXPECT_FALSE(again);
    router.reset();
    server->reset();
    co_await (*client)->close();
  });
}

// A dial into silence sends its first flight and resends only after the default first RTT
// estimate (333 ms) has passed; a low estimate would resend it several times within 600 ms.
TEST(Endpoint, UnansweredHandshakeIsNotResentAtOnce) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = bind_loopback(ex);
    EXPECT_TRUE(client);
    if (!client) co_return;
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto absent = bind_loopback(ex);
    EXPECT_TRUE(absent);
    if (!absent) co_return;
    PeerAddr peer;
    peer.id = (*absent)->id();
    co_await (*absent)->close();
    peer.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), silent.local_endpoint().port()));
    auto conn = co_await (*client)->dial(peer, kAlpn, 600ms);
    EXPECT_FALSE(conn);
    silent.non_blocking(true);
    std::size_t datagrams = 0;
    std::array<std::uint8_t, 65536> buf{};
    asio::error_code ec;
    for (;;) {
      silent.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      ++datagrams;
    }
    EXPECT_GE(datagrams, 1u);
    EXPECT_LE(datagrams, 2u);
    co_await (*client)->close();
  });
}

// A handler that fails in a way the loop does not expect (not a std::exception).
struct Breaking final : ProtocolHandler {
  asio::awaitable<void> accept(ConnectionPtr conn) override { co_await conn->closed(); }
  asio::awaitable<void> shutdown() override {
    throw 7;
    co_return;
  }
};

TEST(Router, ShutdownReportsAFailedAcceptLoop) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = bind_loopback(ex);
    EXPECT_TRUE(server);
    if (!server) co_return;
    auto router = Router::Builder(*server).accept(kAlpn, std::make_shared<Breaking>()).spawn();
    auto r = co_await router->shutdown();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), TransportError::Kind::Internal);
    }
    EXPECT_TRUE((*server)->is_closed());

    auto fine = bind_loopback(ex);
    EXPECT_TRUE(fine);
    if (!fine) co_return;
    Latch unused(ex, 1);
    auto good = Router::Builder(*fine).accept(kAlpn, std::make_shared<Holder>(unused)).spawn();
    auto ok = co_await good->shutdown();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  });
}

// ---- Under load: bursts, floods, strangers ----

// Answers one byte on the first stream, then keeps the connection.
struct EchoOnce final : ProtocolHandler {
  asio::awaitable<void> accept(ConnectionPtr conn) override {
    auto s = co_await conn->accept_bi();
    if (s) {
      std::array<std::uint8_t, 1> b{};
      if (co_await (*s)->read_exact(b)) {
        (void)co_await (*s)->write_all(b);
        (void)co_await (*s)->finish();
      }
    }
    (void)co_await conn->closed();
  }
};

// Dials and checks that the connection answers: a refusal after the dial fails here too.
asio::awaitable<void> dial_and_ask_on(ConnectionPtr conn, std::shared_ptr<std::atomic<int>> ok, Latch* latch) {
  auto s = co_await conn->open_bi();
  std::array<std::uint8_t, 1> b{7};
  if (s && co_await (*s)->write_all(b) && co_await (*s)->finish()) {
    b[0] = 0;
    if (co_await (*s)->read_exact(b) && b[0] == 7) ok->fetch_add(1);
  }
  latch->count_down();
}

asio::awaitable<void> dial_and_ask(EndpointPtr client, PeerAddr to, std::shared_ptr<std::atomic<int>> ok,
                                   Latch* latch) {
  auto conn = co_await client->dial(to, kAlpn, 60s);
  if (conn) {
    co_await dial_and_ask_on(*conn, ok, latch);
  } else {
    latch->count_down();
  }
}

TEST(Router, AThousandDialsAtOnceAllSucceed) {
  run_async(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = bind_loopback(ex);
        EXPECT_TRUE(server);
        if (!server) co_return;
        auto router = Router::Builder(*server).accept(kAlpn, std::make_shared<EchoOnce>()).spawn();
        std::vector<EndpointPtr> clients;
        for (int i = 0; i < 4; ++i) {
          auto c = bind_loopback(ex);
          EXPECT_TRUE(c);
          if (!c) co_return;
          clients.push_back(*c);
        }
#if defined(__SANITIZE_ADDRESS__)
        // A handshake costs several times as much under the sanitizers, and the run beside the
        // other tests can then starve the last ones past the handshake limit: a quarter of the
        // dials still checks that a burst is taken whole.
        constexpr int kDials = 250;
#else
        constexpr int kDials = 1000;
#endif
        auto ok = std::make_shared<std::atomic<int>>(0);
        Latch latch(ex, kDials);
        for (int i = 0; i < kDials; ++i)
          asio::co_spawn(ex, dial_and_ask(clients[i % 4], addr_of(**server), ok, &latch), asio::detached);
        co_await latch.wait();
        EXPECT_EQ(ok->load(), kDials);
        for (auto& c : clients) co_await c->close();
        co_await router->shutdown();
      },
      2, 180s);
}

struct Seen {
  detail::EndpointCore::Counters counters;
  std::size_t half_open = 0;
  std::size_t queued = 0;
  std::size_t parked = 0;
};

asio::awaitable<Seen> seen(EndpointPtr ep) {
  auto core = detail::EndpointProbe::core(*ep);
  auto probe = [core] {
    return Result<Seen>(Seen{core->counters(), core->half_open(), core->queued(), core->parked()});
  };
  auto asking = detail::on_strand<Seen>(core->strand(), std::move(probe));
  auto r = co_await std::move(asking);
  co_return r ? *r : Seen{};
}

// Looks every few milliseconds until `done` holds or `limit` passes; what it saw last.
template <class Done>
asio::awaitable<Seen> seen_when(EndpointPtr ep, Done done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Seen s = co_await seen(ep);
    if (done(s) || std::chrono::steady_clock::now() >= end) co_return s;
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::uint64_t initials_taken(const Seen& s) {
  return s.counters.connections_started + s.counters.retries_sent + s.counters.initials_dropped;
}

// Bytes written as held go out from where they lie: they arrive intact and in the order of the
// writes and their runs (the send buffer fills partway through a later run), and the transport
// lets their owner go once the peer has them all.
TEST(Endpoint, HeldBytesArriveIntactInTheirRunsAndTheirOwnerIsLetGo) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    if (!p) co_return;
    auto held = std::make_shared<const Bytes>(make_pattern(5, 3u << 20));
    auto s = co_await p->dialled->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    const ByteSpan all(*held);
    // Two writes: the second's views follow the first's in the same queue.
    auto first = (*s)->write_held(held, all.first(1000));
    EXPECT_TRUE(co_await std::move(first));
    const std::vector<ByteSpan> runs{all.subspan(2u << 20), ByteSpan{}, all.subspan(1000, 1000),
                                     all.subspan(2000, (2u << 20) - 2000)};
    auto second = (*s)->write_held_runs(held, runs);
    EXPECT_TRUE(co_await std::move(second));
    EXPECT_TRUE(co_await (*s)->finish());
    Bytes want(all.begin(), all.begin() + 1000);
    for (const ByteSpan r : runs) want.insert(want.end(), r.begin(), r.end());
    auto in = co_await p->accepted->accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto got = co_await read_to_end(**in);
    EXPECT_TRUE(got && *got == want);
    asio::steady_timer timer(ex);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (held.use_count() > 1 && std::chrono::steady_clock::now() < end) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(held.use_count(), 1);
    s->reset();
    in->reset();
    co_await close_pair(*p);
  });
}

// A stream reset while the datagrams with its bytes are lost: the QUIC library may still resend
// frames it had sent before the reset, so those bytes stay alive until the stream is done (the
// sanitizer build sees a resend from freed memory), and their owner is let go after that. Held
// and copied bytes alike, and the connection goes on working.
TEST(Endpoint, AResetStreamKeepsTheBytesItHadSentUntilItIsDone) {
  for (const bool held_write : {true, false}) {
    SCOPED_TRACE(held_write ? "held bytes" : "copied bytes");
    run_async([held_write](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto dropping = std::make_shared<std::atomic<bool>>(false);
      EndpointBuilder b;
      b.clear_bind_addrs();
      EXPECT_TRUE(b.add_bind_addr("127.0.0.1:0"));
      set_send_filter(b, [dropping] { return dropping->load(); });
      auto connecting = connect_from(ex, b);
      auto p = co_await std::move(connecting);
      if (!p) co_return;
      asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
      auto s = co_await p->dialled->open_bi();
      EXPECT_TRUE(s);
      if (!s) co_return;

      dropping->store(true);
      auto held = std::make_shared<Bytes>(make_pattern(11, 256u << 10));
      std::weak_ptr<Bytes> watch = held;
      auto writing = held_write ? (*s)->write_held(held, *held) : (*s)->write_all(*held);
      EXPECT_TRUE(co_await std::move(writing));
      asio::steady_timer timer(ex);
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
      (*s)->reset(7);
      // What the caller had is gone: scribbled over, then freed.
      std::fill(held->begin(), held->end(), std::uint8_t{0xee});
      held.reset();
      // Probe timeouts resend what was lost, still into the void, then the path heals.
      timer.expires_after(400ms);
      co_await timer.async_wait(asio::use_awaitable);
      dropping->store(false);

      auto failures = std::make_shared<std::atomic<int>>(0);
      co_await round_trip(p->dialled, 12, 64u << 10, failures, nullptr);
      EXPECT_EQ(failures->load(), 0);
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (!watch.expired() && std::chrono::steady_clock::now() < end) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(watch.expired());
      s->reset();
      co_await close_pair(*p);
    });
  }
}

asio::awaitable<void> set_rx_slice(EndpointPtr ep, ngtcp2_duration slice) {
  auto core = detail::EndpointProbe::core(*ep);
  auto setting = [core, slice] {
    detail::EndpointProbe::set_rx_slice(*core, slice);
    return Result<bool>(true);
  };
  auto set = detail::on_strand<bool>(core->strand(), std::move(setting));
  (void)co_await std::move(set);
}

// With no strand time for packets of open connections in place, each side receives them all from
// its backlog, connections taking turns: streams on several connections still arrive intact both
// ways, and a dial made meanwhile completes.
TEST(Endpoint, PacketsSetAsideArriveIntactAcrossConnections) {
  run_async(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = bind_loopback(ex);
        auto client = bind_loopback(ex);
        EXPECT_TRUE(server && client);
        if (!server || !client) co_return;
        (*server)->set_alpns({kAlpn});
        co_await set_rx_slice(*server, 0);
        co_await set_rx_slice(*client, 0);
        std::vector<ConnectionPtr> dialled;
        for (int i = 0; i < 3; ++i) {
          auto [d, a] = co_await ((*client)->dial(addr_of(**server), kAlpn) && (*server)->accept());
          EXPECT_TRUE(d && a);
          if (!d || !a) co_return;
          asio::co_spawn(ex, echo_streams(*a), asio::detached);
          dialled.push_back(*d);
        }
        auto failures = std::make_shared<std::atomic<int>>(0);
        Latch latch(ex, 9);
        for (std::size_t i = 0; i < 9; ++i)
          asio::co_spawn(ex, round_trip(dialled[i % 3], i, 1 << 20, failures, &latch), asio::detached);
        auto late = co_await ((*client)->dial(addr_of(**server), kAlpn) && (*server)->accept());
        EXPECT_TRUE(std::get<0>(late) && std::get<1>(late));
        co_await latch.wait();
        EXPECT_EQ(failures->load(), 0);
        const Seen s = co_await seen(*server);
        const Seen c = co_await seen(*client);
        EXPECT_GT(s.counters.rx_set_aside, 100u);
        EXPECT_GT(c.counters.rx_set_aside, 100u);
        dialled.clear();
        late = {};
        co_await (*client)->close();
        co_await (*server)->close();
      },
      2);
}

asio::awaitable<void> send_and_finish(StreamPtr s, std::shared_ptr<const Bytes> data) {
  auto w = co_await s->write_all(*data);
  if (w) w = co_await s->finish();
  EXPECT_TRUE(w);
}

// Keeps the endpoint's strand busy in 3 ms stretches, as a loaded machine would, until `done`.
asio::awaitable<void> hog_strand(EndpointPtr ep, std::shared_ptr<std::atomic<bool>> done) {
  auto core = detail::EndpointProbe::core(*ep);
  auto hog = [] {
    const auto until = std::chrono::steady_clock::now() + 3ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    return Result<bool>(true);
  };
  while (!done->load()) {
    auto busy = detail::on_strand<bool>(core->strand(), hog);
    (void)co_await std::move(busy);
  }
}

asio::awaitable<void> receive_stream(ConnectionPtr c, std::shared_ptr<const Bytes> want,
                                     std::shared_ptr<std::atomic<int>> failures, Latch* latch) {
  auto in = co_await c->accept_bi();
  bool ok = false;
  if (in) {
    auto got = co_await read_to_end(**in);
    ok = got && *got == *want;
  }
  if (!ok) failures->fetch_add(1);
  latch->count_down();
}

// A few busy connections with nothing else competing for the strand, as a client's lane pulling
// from its nodes: what cannot be received in place waits in the backlog or is received late, never
// dropped, however far the receiver falls behind.
TEST(Endpoint, BusyConnectionsAloneShedNothing) {
  run_async(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = bind_loopback(ex);
        auto client = bind_loopback(ex);
        EXPECT_TRUE(server && client);
        if (!server || !client) co_return;
        (*server)->set_alpns({kAlpn});
        co_await set_rx_slice(*server, 0);
        auto data = std::make_shared<const Bytes>(make_pattern(7, 16u << 20));
        auto failures = std::make_shared<std::atomic<int>>(0);
        constexpr int kConns = 3;
        Latch latch(ex, kConns);
        std::vector<ConnectionPtr> dialled;
        for (int i = 0; i < kConns; ++i) {
          auto [d, a] = co_await ((*client)->dial(addr_of(**server), kAlpn) && (*server)->accept());
          EXPECT_TRUE(d && a);
          if (!d || !a) co_return;
          asio::co_spawn(ex, receive_stream(*a, data, failures, &latch), asio::detached);
          dialled.push_back(*d);
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, hog_strand(*server, done), asio::detached);
        for (auto& d : dialled) {
          auto s = co_await d->open_bi();
          EXPECT_TRUE(s);
          if (!s) co_return;
          asio::co_spawn(ex, send_and_finish(std::move(*s), data), asio::detached);
        }
        co_await latch.wait();
        done->store(true);
        EXPECT_EQ(failures->load(), 0);
        const Seen seen_by_server = co_await seen(*server);
        EXPECT_GT(seen_by_server.counters.rx_set_aside, 100u);
        EXPECT_EQ(seen_by_server.counters.rx_shed, 0u);
        dialled.clear();
        co_await (*client)->close();
        co_await (*server)->close();
      },
      2);
}

TEST(Endpoint, HandshakeFloodFromOneSourceIsBounded) {
  struct Case {
    const char* name;
    std::size_t retry_above;
    std::size_t per_source;
    std::chrono::milliseconds accept_limit;
    int hellos;
    std::uint64_t started;  // connections the flood may start
  };
  const Case cases[] = {
      {"past the Retry threshold", 8, 256, 5000ms, 120, 8},
      {"per-source cap", 1000, 16, 5000ms, 120, 16},
      {"half-open connections time out", 1000, 256, 200ms, 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      TransportSettings s;
      s.retry_above_half_open = c.retry_above;
      s.half_open_per_source = c.per_source;
      s.accept_handshake_timeout = c.accept_limit;
      auto server = bind_loopback(ex, s);
      auto client = bind_loopback(ex);
      EXPECT_TRUE(server && client);
      if (!server || !client) co_return;
      (*server)->set_alpns({kAlpn});
      const auto port = (*server)->local_addrs().at(0).port();
      test_support::HelloFlood flood("127.0.0.2", kAlpn);
      // In groups, each taken in before the next, so that the socket drops none of them.
      int sent = 0;
      while (sent < c.hellos) {
        for (int i = 0; i < 20 && sent < c.hellos; ++i, ++sent) EXPECT_TRUE(flood.hello(port));
        auto caught_up = [sent](const Seen& v) { return initials_taken(v) >= std::uint64_t(sent); };
        co_await seen_when(*server, caught_up);
      }
      const Seen flooded = co_await seen(*server);
      EXPECT_EQ(initials_taken(flooded), std::uint64_t(c.hellos)) << c.name;
      EXPECT_EQ(flooded.counters.connections_started, c.started) << c.name;
      EXPECT_LE(flooded.half_open, std::min(c.retry_above, c.per_source)) << c.name;
      if (c.accept_limit < 1s) {
        auto none_left = [](const Seen& v) { return v.half_open == 0; };
        const Seen later = co_await seen_when(*server, none_left);
        EXPECT_EQ(later.half_open, 0u) << c.name;
      }
      // A good client from another source still gets in, through a Retry where one is due.
      auto [d, a] = co_await ((*client)->dial(addr_of(**server), kAlpn, 5s) && (*server)->accept());
      EXPECT_TRUE(d && a) << c.name;
      const Seen after = co_await seen(*server);
      if (c.retry_above < std::size_t(c.hellos)) {
        EXPECT_EQ(after.counters.retries_sent, flooded.counters.retries_sent + 1) << c.name;
      }
      if (d) (*d)->close(0, {});
      co_await (*client)->close();
      co_await (*server)->close();
    });
  }
}

TEST(Endpoint, KnownClientsHandshakeIsNotQueuedBehindAStrangersFlood) {
  constexpr int kHellos = 150;
  int begun_first = -1;
  run_async([&begun_first](asio::any_io_executor ex) -> asio::awaitable<void> {
    TransportSettings s;
    // Every hello of the flood costs a whole handshake: no Retry first.
    s.retry_above_half_open = 100000;
    auto server = bind_loopback(ex, s);
    auto client = bind_loopback(ex);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    (*server)->set_alpns({kAlpn});
    // One completed connection makes the client's address known.
    auto [d0, a0] = co_await ((*client)->dial(addr_of(**server), kAlpn, 5s) && (*server)->accept());
    EXPECT_TRUE(d0 && a0);
    if (d0) (*d0)->close(0, {});
    const Seen before = co_await seen(*server);
    // All at once, ahead of the client's Initial, as a flood keeps the endpoint's queue full.
    const auto port = (*server)->local_addrs().at(0).port();
    test_support::HelloFlood flood("127.0.0.2", kAlpn);
    for (int i = 0; i < kHellos; ++i) EXPECT_TRUE(flood.hello(port));
    auto [d, a] = co_await ((*client)->dial(addr_of(**server), kAlpn, 5s) && (*server)->accept());
    EXPECT_TRUE(d && a);
    const Seen made = co_await seen(*server);
    begun_first = static_cast<int>(made.counters.connections_started - before.counters.connections_started) - 1;
    // The strangers' handshakes are not dropped for it, only later.
    auto all_begun = [&before](const Seen& v) {
      return v.counters.connections_started - before.counters.connections_started >= std::uint64_t(kHellos) + 1;
    };
    const Seen later = co_await seen_when(*server, all_begun);
    EXPECT_EQ(later.counters.connections_started - before.counters.connections_started, std::uint64_t(kHellos) + 1);
    if (d) (*d)->close(0, {});
    co_await (*client)->close();
    co_await (*server)->close();
  });
  // Served in turn with the flood, it would begin after every one of the strangers' handshakes.
  EXPECT_LT(begun_first, kHellos) << "strangers' handshakes begun before the known client's was made";
}

// A connection ID the endpoint gave out, as a peer that lost its state still holds it.
asio::awaitable<std::array<std::uint8_t, 16>> issued_cid(EndpointPtr ep) {
  auto core = detail::EndpointProbe::core(*ep);
  auto make = [core] {
    ngtcp2_cid cid;
    core->fresh_cid(cid, detail::EndpointCore::kCidLen);
    std::array<std::uint8_t, 16> out{};
    std::copy(cid.data, cid.data + 16, out.begin());
    return Result<std::array<std::uint8_t, 16>>(out);
  };
  auto asking = detail::on_strand<std::array<std::uint8_t, 16>>(core->strand(), std::move(make));
  auto r = co_await std::move(asking);
  co_return r ? *r : std::array<std::uint8_t, 16>{};
}

TEST(Endpoint, StatelessResetsGoToGenuinePeersFirst) {
  struct Case {
    const char* name;
    int sources;       // flooding addresses 127.0.0.2 onwards
    int per_source;    // packets from each
    bool issued_ids;   // the flood replays IDs the endpoint gave out, rather than forging them
    int flood_resets;  // what the whole flood may get
  };
  const Case cases[] = {
      {"no flood", 0, 0, false, 0},
      {"forged IDs from 60 addresses", 60, 50, false, 0},
      {"issued IDs replayed from one address", 1, 300, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<test_support::LoopbackUdp>> flooders;
    for (int i = 0; i < c.sources; ++i) {
      const std::string source = fmt::format("127.0.0.{}", 2 + i);
      flooders.push_back(std::make_unique<test_support::LoopbackUdp>(source.c_str()));
    }
    test_support::LoopbackUdp genuine("127.0.0.1");
    int genuine_got = -1;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server = bind_loopback(ex);
      EXPECT_TRUE(server);
      if (!server) co_return;
      const auto port = (*server)->local_addrs().at(0).port();
      const auto held = co_await issued_cid(*server);
      auto answered = [](const Seen& v) {
        return v.counters.resets_sent + v.counters.resets_withheld + v.counters.resets_unissued;
      };
      int sent = 0;
      for (auto& f : flooders) {
        for (int done = 0; done < c.per_source;) {
          for (int i = 0; i < 50 && done < c.per_source; ++i, ++done, ++sent) {
            const auto pkt = c.issued_ids ? test_support::unknown_connection_packet(held)
                                          : test_support::unknown_connection_packet();
            EXPECT_TRUE(f->send_to(port, pkt));
          }
          auto caught_up = [&](const Seen& v) { return answered(v) >= std::uint64_t(sent); };
          co_await seen_when(*server, caught_up);
        }
      }
      EXPECT_TRUE(genuine.send_to(port, test_support::unknown_connection_packet(held)));
      auto heard = [&](const Seen& s) { return answered(s) > std::uint64_t(sent); };
      const Seen v = co_await seen_when(*server, heard);
      EXPECT_EQ(answered(v), std::uint64_t(sent + 1)) << c.name;
      genuine_got = genuine.receive_all(2000);
      co_await (*server)->close();
    });
    // The peer that lost its state hears of it; the flood gets its own small share at most.
    EXPECT_EQ(genuine_got, 1);
    int flood_got = 0;
    for (auto& f : flooders) flood_got += f->receive_all(0);
    EXPECT_EQ(flood_got, c.flood_resets);
  }
}

// A NAT between client and server: what the client sends goes out from one of two sockets
// (switched by the test), and the answers to either go back to the client. Loopback only; the
// thread stops with the relay.
class Rebinder {
 public:
  Rebinder(unsigned short server_port) : to_server_(test_support::LoopbackUdp::target(server_port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Rebinder() {
    stop_ = true;
    thread_.join();
  }
  unsigned short front_port() { return ntohs(front_.local().sin_port); }
  unsigned short back_port(int i) { return ntohs(back_[i].local().sin_port); }
  void switch_to(int i) { current_ = i; }

 private:
  void run() {
    std::array<std::uint8_t, 65536> buf;
    sockaddr_in client{};
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::array<pollfd, 3> fds{pollfd{front_.fd(), POLLIN, 0}, pollfd{back_[0].fd(), POLLIN, 0},
                                pollfd{back_[1].fd(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        const auto n = ::recvfrom(front_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n > 0)
          ::sendto(back_[current_].fd(), buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&to_server_), sizeof to_server_);
      }
      for (int i = 0; i < 2; ++i) {
        if (!(fds[1 + i].revents & POLLIN)) continue;
        const auto n = ::recv(back_[i].fd(), buf.data(), buf.size(), 0);
        if (n > 0 && client.sin_port != 0)
          ::sendto(front_.fd(), buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client),
                   sizeof client);
      }
    }
  }

  sockaddr_in to_server_;
  test_support::LoopbackUdp front_, back_[2];
  std::atomic<int> current_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

asio::awaitable<bool> echoes(ConnectionPtr c, std::size_t seed) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  co_await round_trip(c, seed, 64 << 10, failures, nullptr);
  co_return failures->load() == 0;
}

// The client's source port changes mid-connection: the transfer goes on and the accepting side
// reports where the client is now.
TEST(Endpoint, RemoteAddrFollowsASourcePortChange) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = bind_loopback(ex);
    auto client = bind_loopback(ex);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    (*server)->set_alpns({kAlpn});
    Rebinder nat((*server)->local_addrs().at(0).port());
    const PeerAddr via_nat{(*server)->id(), {SocketAddr(asio::ip::make_address("127.0.0.1"), nat.front_port())}};
    auto [d, a] = co_await ((*client)->dial(via_nat, kAlpn, 5s) && (*server)->accept());
    EXPECT_TRUE(d && a);
    if (!d || !a) co_return;
    asio::co_spawn(ex, echo_streams(*a), asio::detached);
    EXPECT_TRUE(co_await echoes(*d, 1));
    EXPECT_EQ((*a)->remote_addr().port(), nat.back_port(0));
    nat.switch_to(1);
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::size_t seed = 2;
    while ((*a)->remote_addr().port() != nat.back_port(1) && std::chrono::steady_clock::now() < end)
      EXPECT_TRUE(co_await echoes(*d, seed++));
    EXPECT_EQ((*a)->remote_addr().port(), nat.back_port(1));
    EXPECT_EQ((*a)->remote_addr().address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(co_await echoes(*d, seed));
    (*d)->close(0, {});
    co_await (*client)->close();
    co_await (*server)->close();
  });
}

Result<EndpointPtr> bind_at(asio::any_io_executor ex, const char* addr) {
  EndpointBuilder b;
  b.clear_bind_addrs();
  if (auto r = b.add_bind_addr(addr); !r) return std::unexpected(r.error());
  return b.bind(ex);
}

// Two completed connections per source address: the third dial from one address is refused in
// its handshake with a text that says why, another address still gets in, and a closed
// connection gives its share back at once.
TEST(Endpoint, CompletedConnectionsPerSourceAreBounded) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TransportSettings s;
    s.connections_per_source = 2;
    auto server = bind_loopback(ex, s);
    auto first = bind_at(ex, "127.0.0.2:0");
    auto second = bind_at(ex, "127.0.0.3:0");
    EXPECT_TRUE(server && first && second);
    if (!server || !first || !second) co_return;
    auto router = Router::Builder(*server).accept(kAlpn, std::make_shared<EchoOnce>()).spawn();
    struct Step {
      const char* what;
      EndpointPtr from;
      bool close_one_first;  // closes the oldest connection kept before dialling
      bool admitted;
    };
    const Step steps[] = {
        {"first of 127.0.0.2", *first, false, true},
        {"second of 127.0.0.2", *first, false, true},
        {"third of 127.0.0.2", *first, false, false},
        {"first of 127.0.0.3", *second, false, true},
        {"127.0.0.2 after one of its own closed", *first, true, true},
        {"127.0.0.2 full again", *first, false, false},
    };
    std::deque<ConnectionPtr> kept;
    // No SCOPED_TRACE here: the coroutine may resume on another thread than the one that set it.
    for (const auto& step : steps) {
      if (step.close_one_first && !kept.empty()) {
        kept.front()->close(0, {});
        kept.pop_front();
      }
      auto conn = co_await step.from->dial(addr_of(**server), kAlpn, 5s);
      EXPECT_EQ(conn.has_value(), step.admitted) << step.what;
      if (conn) {
        // Admitted means served: a refusal must never come after a successful dial.
        auto ok = std::make_shared<std::atomic<int>>(0);
        Latch latch(ex, 1);
        co_await dial_and_ask_on(*conn, ok, &latch);
        co_await latch.wait();
        EXPECT_EQ(ok->load(), 1) << step.what;
        if (step.from == *first) kept.push_back(*conn);
      } else {
        EXPECT_EQ(conn.error().kind(), TransportError::Kind::Refused) << step.what;
        EXPECT_NE(conn.error().display().find("слишком много соединений с этого адреса"), std::string::npos)
            << step.what << ": " << conn.error().display();
      }
    }
    kept.clear();
    co_await (*first)->close();
    co_await (*second)->close();
    co_await router->shutdown();
  });
}

// An address at its bound of completed connections gets only a few handshakes at a time, each
// ending in a refusal: a flood of its dials must not build a handshake's state apiece.
TEST(Endpoint, AddressAtItsBoundBeginsFewHandshakes) {
  constexpr int kHellos = 120;
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TransportSettings s;
    s.connections_per_source = 1;
    s.retry_above_half_open = 1000;
    s.accept_handshake_timeout = 2s;
    auto server = bind_loopback(ex, s);
    auto first = bind_at(ex, "127.0.0.2:0");
    EXPECT_TRUE(server && first);
    if (!server || !first) co_return;
    auto router = Router::Builder(*server).accept(kAlpn, std::make_shared<EchoOnce>()).spawn();
    auto kept = co_await (*first)->dial(addr_of(**server), kAlpn, 5s);
    EXPECT_TRUE(kept);
    const Seen before = co_await seen(*server);
    const auto port = (*server)->local_addrs().at(0).port();
    test_support::HelloFlood flood("127.0.0.2", kAlpn);
    int sent = 0;
    while (sent < kHellos) {
      for (int i = 0; i < 20 && sent < kHellos; ++i, ++sent) EXPECT_TRUE(flood.hello(port));
      auto caught_up = [&before, sent](const Seen& v) {
        return initials_taken(v) - initials_taken(before) >= std::uint64_t(sent);
      };
      co_await seen_when(*server, caught_up);
    }
    const Seen flooded = co_await seen(*server);
    EXPECT_EQ(initials_taken(flooded) - initials_taken(before), std::uint64_t(kHellos));
    EXPECT_EQ(flooded.counters.connections_started - before.counters.connections_started, 16u);
    EXPECT_LE(flooded.half_open, 16u);
    // Another address is not held to that address's bound.
    auto second = bind_at(ex, "127.0.0.3:0");
    EXPECT_TRUE(second);
    if (second) {
      auto other = co_await (*second)->dial(addr_of(**server), kAlpn, 5s);
      EXPECT_TRUE(other);
      if (other) (*other)->close(0, {});
      co_await (*second)->close();
    }
    // A refused dial's connection frees its handshake's state before its closing period ends
    // (once the flood's handshakes have timed out, so that the dial is not dropped with them).
    auto none_half_open = [](const Seen& v) { return v.half_open == 0; };
    co_await seen_when(*server, none_half_open);
    auto refused = co_await (*first)->dial(addr_of(**server), kAlpn, 5s);
    EXPECT_FALSE(refused);
    auto closing_over = [&flooded](const Seen& v) { return v.counters.closings_ended > flooded.counters.closings_ended; };
    const Seen after = co_await seen_when(*server, closing_over);
    EXPECT_GT(after.counters.closings_ended, flooded.counters.closings_ended);
    EXPECT_EQ(after.counters.closings_held_state, 0u);
    if (kept) (*kept)->close(0, {});
    co_await (*first)->close();
    co_await router->shutdown();
  });
}

// Writes 4 MiB on every stream the peer opens, once the peer's one-byte request is in.
struct Flood4MiB final : ProtocolHandler {
  static asio::awaitable<void> answer(StreamPtr s) {
    std::array<std::uint8_t, 1> req{};
    if (!co_await s->read_exact(req)) co_return;
    const Bytes data = make_pattern(req[0], 4 << 20);
    if (co_await s->write_all(data)) (void)co_await s->finish();
  }
  asio::awaitable<void> accept(ConnectionPtr conn) override {
    for (;;) {
      auto s = co_await conn->accept_bi();
      if (!s) break;
      asio::co_spawn(co_await asio::this_coro::executor, answer(std::move(*s)), asio::detached);
    }
  }
};

// Opens `n` streams that ask for an answer and keeps them until `stop`; reads them every 20 ms a
// little when `slow`, never otherwise.
asio::awaitable<void> hold_answers(ConnectionPtr c, int n, bool slow, std::shared_ptr<std::atomic<bool>> stop) {
  std::vector<StreamPtr> mine;
  for (int i = 0; i < n; ++i) {
    auto s = co_await c->open_bi();
    if (!s) co_return;
    std::array<std::uint8_t, 1> req{static_cast<std::uint8_t>(i)};
    if (!co_await (*s)->write_all(req) || !co_await (*s)->finish()) co_return;
    mine.push_back(std::move(*s));
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // 8 KiB a stream every 20 ms: acknowledgements keep coming, but its answers take seconds.
  std::vector<std::uint8_t> buf(8 << 10);
  while (!stop->load()) {
    tick.expires_after(20ms);
    co_await tick.async_wait(asio::use_awaitable);
    if (!slow) continue;
    for (auto& s : mine) {
      auto n = co_await s->read_some(buf);
      if (!n) co_return;
    }
  }
}

// An 8 MiB send budget filled by answers their peers hold, and a third peer that waits for
// budget: the stalled holder with most is closed first, and only as much as the waiting writer
// needs; a peer that reads, however slowly, is never closed for it.
TEST(Endpoint, SendBudgetClosesTheLargestStalledHolderFirst) {
  struct Holder {
    int streams;  // of 2 MiB held each (the stream send buffer)
    bool slow;    // reads a little every 20 ms
    bool closed;  // expected: closed for stalling
  };
  struct Case {
    const char* name;
    Holder first, second;
  };
  const Case cases[] = {
      {"two stalled: the larger goes", {3, false, true}, {1, false, false}},
      {"a slow reader holds most: the stalled one goes", {3, true, false}, {1, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      TransportSettings s;
      s.send_budget = 8 << 20;
      // Far above the slow reader's 20 ms between reads, also on a loaded machine.
      s.stall_limit = 1500ms;
      auto server = bind_loopback(ex, s);
      EXPECT_TRUE(server);
      if (!server) co_return;
      auto router = Router::Builder(*server).accept(kAlpn, std::make_shared<Flood4MiB>()).spawn();
      std::vector<EndpointPtr> clients;
      std::vector<ConnectionPtr> conns;
      for (int i = 0; i < 3; ++i) {
        auto e = bind_loopback(ex);
        EXPECT_TRUE(e);
        if (!e) co_return;
        auto d = co_await (*e)->dial(addr_of(**server), kAlpn, 5s);
        EXPECT_TRUE(d);
        if (!d) co_return;
        clients.push_back(*e);
        conns.push_back(*d);
      }
      auto stop = std::make_shared<std::atomic<bool>>(false);
      const Holder* holders[2] = {&c.first, &c.second};
      std::size_t held = 0;
      for (int i = 0; i < 2; ++i) {
        asio::co_spawn(ex, hold_answers(conns[i], holders[i]->streams, holders[i]->slow, stop), asio::detached);
        held += std::size_t(holders[i]->streams) * (2 << 20);
        auto filled = [held](const Seen& v) { return v.queued >= held; };
        EXPECT_GE((co_await seen_when(*server, filled)).queued, held);
      }
      // The budget is full: this answer waits until a stalled holder is closed.
      auto waiting = co_await conns[2]->open_bi();
      EXPECT_TRUE(waiting);
      if (!waiting) co_return;
      std::array<std::uint8_t, 1> req{9};
      EXPECT_TRUE(co_await (*waiting)->write_all(req));
      EXPECT_TRUE(co_await (*waiting)->finish());
      auto got = co_await read_to_end(**waiting);
      EXPECT_TRUE(got && *got == make_pattern(9, 4 << 20));
      const Seen after = co_await seen(*server);
      EXPECT_EQ(after.counters.stalled_closed, 1u);
      for (int i = 0; i < 2; ++i) {
        const auto reason = conns[i]->close_reason();
        EXPECT_EQ(reason.has_value(), holders[i]->closed) << "holder " << i;
        if (reason && holders[i]->closed) {
          EXPECT_EQ(reason->kind, CloseReason::Kind::Application);
          EXPECT_EQ(reason->code, kCloseStalled);
        }
      }
      stop->store(true);
      conns.clear();
      for (auto& e : clients) co_await e->close();
      co_await router->shutdown();
    });
  }
}

asio::awaitable<std::optional<std::uint64_t>> reset_code(Stream& s) {
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return n.error().kind() == TransportError::Kind::Reset ? std::optional(n.error().value()) : std::nullopt;
    if (*n == 0) co_return std::nullopt;
  }
}

// Streams nobody has accepted yet: past the parked budget an unfinished stream's bytes are
// refused, a complete small request still gets in, and an unfinished stream that waits past the
// slow-request time is reset; the accepting side then finds the complete request intact.
TEST(Endpoint, ParkedStreamsAreBudgetedAndTimed) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TransportSettings s;
    s.parked_budget = 256 << 10;
    s.stall_limit = 300ms;
    auto p = co_await connect_pair(ex, s);
    if (!p) co_return;
    struct Sent {
      const char* what;
      std::size_t bytes;
      bool finished;
    };
    const Sent sent[] = {{"unfinished, within three quarters", 150 << 10, false},
                         {"unfinished, past three quarters", 100 << 10, false},
                         {"a complete request", 1 << 10, true}};
    std::vector<StreamPtr> streams;
    for (const auto& x : sent) {
      auto st = co_await p->dialled->open_bi();
      EXPECT_TRUE(st);
      if (!st) co_return;
      const Bytes data = make_pattern(streams.size(), x.bytes);
      auto writing = (*st)->write_all(data);
      (void)co_await std::move(writing);
      if (x.finished) {
        EXPECT_TRUE(co_await (*st)->finish());
      }
      streams.push_back(std::move(*st));
      // Each arrives before the next is sent.
      auto arrived = [&, n = streams.size()](const Seen& v) {
        return n == 2 ? v.counters.parked_refused == 1 : v.parked >= (n == 1 ? 150u << 10 : (151u << 10));
      };
      (void)co_await seen_when(p->server, arrived);
    }
    auto expired = [](const Seen& v) { return v.counters.parked_expired == 1; };
    const Seen v = co_await seen_when(p->server, expired);
    EXPECT_EQ(v.counters.parked_refused, 1u);
    EXPECT_EQ(v.counters.parked_expired, 1u);
    EXPECT_EQ(v.parked, std::size_t{1} << 10);
    auto accepted = co_await p->accepted->accept_bi();
    EXPECT_TRUE(accepted);
    if (accepted) {
      auto got = co_await read_to_end(**accepted);
      EXPECT_TRUE(got && *got == make_pattern(2, 1 << 10));
    }
    EXPECT_EQ((co_await seen(p->server)).parked, 0u);
    EXPECT_EQ(co_await reset_code(*streams[0]), std::optional<std::uint64_t>(kResetSlowRequest));
    EXPECT_EQ(co_await reset_code(*streams[1]), std::optional<std::uint64_t>(kResetBusy));
    streams.clear();
    co_await close_pair(*p);
  });
}

TEST(Endpoint, DialFailures) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = bind_loopback(ex);
    auto server = bind_loopback(ex);
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;
    (*server)->set_alpns({kAlpn});
    // A socket that never answers.
    asio::ip::udp::socket silent(ex, SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    PeerAddr nobody{(*server)->id(), {silent.local_endpoint()}};

    auto timed_out = co_await (*client)->dial(nobody, kAlpn, 200ms);
    EXPECT_FALSE(timed_out);
    if (!timed_out) {
      EXPECT_EQ(timed_out.error().kind(), TransportError::Kind::Timeout);
    }

    auto no_addr = co_await (*client)->dial(PeerAddr{(*server)->id(), {}}, kAlpn);
    EXPECT_FALSE(no_addr);
    if (!no_addr) {
      EXPECT_EQ(no_addr.error().kind(), TransportError::Kind::Unreachable);
    }

    asio::steady_timer timer(ex, 200ms);
    auto raced = co_await ((*client)->dial(nobody, kAlpn) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);

    // One silent address and one good one: the good one wins.
    PeerAddr both = addr_of(**server);
    both.addrs.insert(silent.local_endpoint());
    auto [ok, accepted] = co_await ((*client)->dial(both, kAlpn, 5s) && (*server)->accept());
    EXPECT_TRUE(ok && accepted);

    // A limit beyond the clock's range is no limit.
    auto [unbounded, accepted2] =
        co_await ((*client)->dial(addr_of(**server), kAlpn, std::chrono::nanoseconds::max()) && (*server)->accept());
    EXPECT_TRUE(unbounded && accepted2);
    co_await (*client)->close();
    co_await (*server)->close();
  });
}

// Connections come and go; ASan and LSan watch the sanitizer build.
TEST(Endpoint, ManyConnectCloseCycles) {
  constexpr int kCycles = 1000;
  run_async(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = bind_loopback(ex);
        EXPECT_TRUE(server);
        if (!server) co_return;
        (*server)->set_alpns({kAlpn});
        auto client = bind_loopback(ex);
        int failures = 0;
        for (int i = 0; i < kCycles && client; ++i) {
          if (i % 100 == 99) {
            // Now and then a whole endpoint goes too.
            co_await (*client)->close();
            client = bind_loopback(ex);
            if (!client) break;
          }
          auto [d, a] = co_await ((*client)->dial(addr_of(**server), kAlpn) && (*server)->accept());
          if (!d || !a) {
            ++failures;
            continue;
          }
          if (i % 2) {
            (*d)->close(0, "done");
          } else {
            (*a)->close(0, "done");
          }
        }
        EXPECT_TRUE(client);
        EXPECT_EQ(failures, 0);
        if (client) co_await (*client)->close();
        co_await (*server)->close();
      },
      2, 300s);
}

// The sockets' handlers hold their endpoint; closing must break that cycle at once, not in posted
// work that an io_context stopped right after the close never runs. The sanitizer run reports
// the leak otherwise.
TEST(Endpoint, ClosedJustBeforeItsContextStopsLeavesNothingAlive) {
  for (int i = 0; i < 20; ++i) {
    asio::io_context io;
    auto ep = bind_loopback(io.get_executor());
    ASSERT_TRUE(ep);
    auto closing = asio::co_spawn(io, (*ep)->close(), asio::use_future);
    while (closing.wait_for(0s) != std::future_status::ready) io.run_one();
    ep->reset();
    io.stop();
  }
}

TEST(EndpointBuilder, BindAddresses) {
  EndpointBuilder b;
  EXPECT_EQ(b.bind_addrs(), (std::vector<SocketAddr>{SocketAddr(asio::ip::address_v4::any(), 0),
                                                     SocketAddr(asio::ip::address_v6::any(), 0)}));
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0.0:0", true},     {"127.0.0.1:4433", true}, {"[::1]:0", true},   {"[::]:65535", true},
      {"localhost:80", false}, {"1.2.3.4", false},       {"1.2.3.4:", false}, {"1.2.3.4:70000", false},
      {"[1.2.3.4]:5", false},  {"::1:5", false},         {"", false},         {"1.2.3.4:5x", false},
  };
  for (const auto& c : cases) {
    EndpointBuilder one;
    auto r = one.add_bind_addr(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The first added address replaces the defaults.
    EXPECT_EQ(one.bind_addrs().size(), c.ok ? 1u : 2u) << c.text;
  }
  b.clear_bind_addrs();
  EXPECT_TRUE(b.bind_addrs().empty());
  EXPECT_TRUE(b.add_bind_addr("0.0.0.0:0"));
  EXPECT_TRUE(b.add_bind_addr("0.0.0.0:0"));
  EXPECT_EQ(b.bind_addrs().size(), 1u);
  asio::io_context io;
  EndpointBuilder none;
  none.clear_bind_addrs();
  auto r = none.bind(io.get_executor());
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Unreachable);
  }
}

TEST(Endpoint, RelayUrlsLeaveDirectDialling) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    EndpointBuilder b(TransportSettings{}, {"https://relay.example.org./"});
    b.clear_bind_addrs();
    EXPECT_TRUE(b.add_bind_addr("127.0.0.1:0"));
    auto connecting = connect_from(ex, b);
    auto p = co_await std::move(connecting);
    EXPECT_TRUE(p);
    if (p) co_await close_pair(*p);
  });
}

TEST(Endpoint, ClosedEndpointRefusesWork) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    if (!p) co_return;
    co_await p->server->close();
    EXPECT_TRUE(p->server->is_closed());
    auto acc = co_await p->server->accept();
    EXPECT_FALSE(acc);
    if (!acc) {
      EXPECT_EQ(acc.error().kind(), TransportError::Kind::Closed);
    }
    auto d = co_await p->server->dial(addr_of(*p->client), kAlpn);
    EXPECT_FALSE(d);
    auto why = co_await p->dialled->closed();
    EXPECT_TRUE(why);
    if (why) {
      EXPECT_EQ(why->kind, CloseReason::Kind::Application);
    }
    EXPECT_TRUE(p->accepted->close_reason());
    co_await close_pair(*p);
  });
}

TEST(TransportError, DisplayTexts) {
  using K = TransportError::Kind;
  struct Case {
    TransportError e;
    const char* text;
  };
  const Case cases[] = {
      {TransportError(K::Timeout), "таймаут"},
      {TransportError(K::Cancelled), "операция отменена"},
      {TransportError(K::Closed, "закрыто нами"), "соединение закрыто: закрыто нами"},
      {TransportError(K::Reset, {}, 7), "поток сброшен, код 7"},
      {TransportError(K::EarlyEnd, {}, 5), "поток кончился раньше времени: получено 5 байт"},
      {TransportError(K::Refused, "ключ не тот"), "соединение отклонено: ключ не тот"},
      {TransportError(K::Unreachable), "узел недоступен"},
      {TransportError(K::Protocol, "x"), "нарушение протокола: x"},
      {TransportError(K::Internal, "y"), "внутренняя ошибка транспорта: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  EXPECT_EQ(TransportError(K::EarlyEnd, {}, 5).debug(), "TransportError::EarlyEnd { text: \"\", value: 5 }");
}

TEST(CloseReason, DisplayTexts) {
  using K = CloseReason::Kind;
  struct Case {
    CloseReason r;
    const char* text;
  };
  const Case cases[] = {
      {{K::Local, 0, {}}, "закрыто нами"},
      {{K::Local, 3, "стоп"}, "закрыто нами, код 3: стоп"},
      {{K::Application, 9, "bye"}, "закрыто собеседником, код 9: bye"},
      {{K::Transport, 0x178, {}}, "собеседник закрыл с ошибкой транспорта 0x178"},
      {{K::LocalError, 0x12a, "ключ не тот"}, "закрыто из-за ошибки 0x12a: ключ не тот"},
      {{K::IdleTimeout, 0, {}}, "закрыто после простоя"},
      {{K::StatelessReset, 0, {}}, "собеседник сбросил соединение"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.display(), c.text);
  EXPECT_EQ((CloseReason{K::Application, 9, "bye"}).debug(), "CloseReason::Application { code: 9, reason: \"bye\" }");
}

}  // namespace
}  // namespace store_transport

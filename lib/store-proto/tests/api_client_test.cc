// The control-plane client without a network: error texts, frames and the exchange over
// in-memory streams, candidate order, back-off, request classes and address texts.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>

#include "store_proto/api_client.h"
#include "store_proto/lib.h"
#include "store_transport/memory_stream.h"

namespace store_proto {
namespace {

using namespace std::chrono_literals;
using store_transport::memory_stream_pair;
using store_transport::Stream;
using store_transport::TransportError;

// Drives one coroutine to its end on the test's own context and returns its value. Other
// coroutines already spawned on the same context run along with it, which is how the tests below
// let a peer answer. A coroutine that never completes leaves out empty and fails the expectation.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  // A context that has run out of work stays stopped, and a later run() would return at once
  // without this call.
  io.restart();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(ApiError, Texts) {
  struct Case {
    ApiError e;
    std::string display;
    std::string debug;
  };
  // display() puts a prefix chosen by the kind before the text, while debug() names the kind and
  // escapes quotes inside it.
  const Case cases[] = {
      {ApiError::unavailable("нет узлов"), "control plane недоступен: нет узлов", "Unavailable(\"нет узлов\")"},
      {ApiError::uncertain("0a0b0c0d0e: ответ: таймаут"),
       "исход запроса неизвестен (запрос мог примениться): 0a0b0c0d0e: ответ: таймаут",
       "Uncertain(\"0a0b0c0d0e: ответ: таймаут\")"},
      {ApiError::unavailable("a \"q\""), "control plane недоступен: a \"q\"", "Unavailable(\"a \\\"q\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  EXPECT_EQ(ApiError::uncertain("x").text(), "x");
  // Wrapping an ApiError in the typed call error must keep its display text unchanged.
  TypedCallError wrapped = ApiError::unavailable("нет узлов");
  EXPECT_TRUE(wrapped.is_api());
  EXPECT_EQ(wrapped.display(), "control plane недоступен: нет узлов");
}

TEST(ApiClientHelpers, ShortFormIsFiveBytesOfHex) {
  PeerId id;
  // The values run from 0xa0 to 0xbf, so each byte differs and the expected text shows that the
  // first five are taken, in order.
  for (std::size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(short_form(id), "a0a1a2a3a4");
}

TEST(ApiClientHelpers, BackOffGrowsBy50msUpTo500ms) {
  ApiClientSettings s;
  // The index is the number passed to backoff_delay: 0 gives no delay, 3 gives 150 ms, and 10 is
  // the first to reach the 500 ms cap.
  const int want[] = {0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 500, 500};
  for (std::uint32_t p = 0; p < std::size(want); ++p)
    EXPECT_EQ(backoff_delay(s, p), std::chrono::milliseconds(want[p])) << p;
  // 4,000,000,000 times 50 does not fit in 32 bits, so this fails if the product wraps before the
  // cap is applied.
  EXPECT_EQ(backoff_delay(s, 4'000'000'000u), 500ms);
}

TEST(ApiClientHelpers, RecentFailuresGoLastInStableOrder) {
  // Ids differ only in their first byte, which is enough to tell the candidates apart in the
  // result.
  auto make = [](std::uint8_t b) {
    store_transport::PeerAddr a;
    a.id.bytes[0] = b;
    return a;
  };
  // A fixed time point keeps the mark ages exact, with no dependence on the real clock.
  const auto now = std::chrono::steady_clock::time_point(100s);
  std::vector<store_transport::PeerAddr> c = {make(1), make(2), make(3), make(4), make(5)};
  std::map<PeerId, MonotonicClock::time_point> marks = {
      {make(1).id, now - 3s},   // recent
      {make(2).id, now - 6s},   // old: keeps its place
      {make(3).id, now + 1s},   // after now: recent
      {make(5).id, now - 5s},   // exactly 5 s: no longer recent
  };
  // Candidate 4 has no mark and counts as not failed. So 2, 4 and 5 stay in front in their given
  // order, and 1 and 3 follow in theirs.
  order_by_failures(c, marks, now, 5s);
  std::vector<std::uint8_t> got;
  for (const auto& a : c) got.push_back(a.id.bytes[0]);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{2, 4, 5, 1, 3}));
}

TEST(ApiClientHelpers, RequestClasses) {
  auto invite = ApiRequest::TakeInvite{};
  auto command = ApiRequest::RunCommand{};
  struct Case {
    ApiRequest r;
    bool again;
    bool pins;
  };
  // The two flags are independent. A root read pins the leader only when it names no version, and
  // a command pins the leader yet must not be sent twice. Taking an invite has neither property.
  const Case cases[] = {
      {ApiRequest::GetRoot{{}, std::nullopt}, true, true},
      {ApiRequest::GetRoot{{}, 3}, true, false},
      {ApiRequest::CasRoot{}, true, true},
      {ApiRequest::GetAccount{}, true, true},
      {ApiRequest::GetConfig{}, true, false},
      {ApiRequest::ListNodes{}, true, true},
      {ApiRequest::ListDevices{}, true, false},
      {command, false, true},
      {invite, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.may_send_again(), c.again) << c.r.name();
    EXPECT_EQ(pins_leader(c.r), c.pins) << c.r.name();
  }
}

TEST(ApiClientHelpers, LiteralSocketAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Only literal addresses are accepted: a host name is refused, IPv6 needs its brackets, and the
  // port must be present, made of digits alone and between 1 and 65535.
  const Case cases[] = {
      {"127.0.0.1:4433", "127.0.0.1:4433"}, {"[::1]:80", "[::1]:80"}, {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
      {"127.0.0.1", std::nullopt},         {"127.0.0.1:65536", std::nullopt}, {"localhost:80", std::nullopt},
      {"::1:80", std::nullopt},            {"[::1]", std::nullopt},           {"1.2.3.4:+1", std::nullopt},
      {"127.0.0.1:121673", std::nullopt},  {"127.0.0.1:0", std::nullopt},     {"[::1]:65536", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = api_client::parse_socket_addr(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    // Printing the parsed address and comparing texts checks address and port together.
    std::ostringstream s;
    s << *got;
    EXPECT_EQ(s.str(), *c.want);
  }
}

TEST(ApiClientHelpers, ResolveSkipsBadTextsAndMergesDuplicates) {
  asio::io_context io;
  PeerId id;
  id.bytes[0] = 9;
  // The list repeats one literal address, adds an IPv6 one, and mixes in a text without a port and
  // names with unusable ports. Only "localhost:9" needs a name lookup.
  auto got = run(io, api_client::resolve_peer_addr(
                         id, {"127.0.0.1:7", "nohost", "localhost:99999", "localhost:121673", "localhost:0",
                              "127.0.0.1:7", "[::1]:8", "localhost:9"}));
  EXPECT_EQ(got.id, id);
  EXPECT_TRUE(got.addrs.contains(store_transport::SocketAddr(asio::ip::make_address("127.0.0.1"), 7)));
  EXPECT_TRUE(got.addrs.contains(store_transport::SocketAddr(asio::ip::make_address("::1"), 8)));
  // The machine may resolve localhost to more than this address, so the test checks for membership
  // and a port range instead of an exact count.
  EXPECT_TRUE(got.addrs.contains(store_transport::SocketAddr(asio::ip::make_address("127.0.0.1"), 9)));
  // Bad ports are skipped, never wrapped (121673 would become 56137).
  for (const auto& a : got.addrs) EXPECT_TRUE(a.port() >= 7 && a.port() <= 9) << a.port();

  // When no text is usable the result is still an address, just with an empty set, and not an
  // error.
  auto none = run(io, api_client::resolve_peer_addr(id, {"x", "y:", ":1"}));
  EXPECT_TRUE(none.addrs.empty());
}

// ---- the exchange over in-memory streams ----

Bytes frame_of(ByteSpan record, std::optional<std::uint32_t> announced = std::nullopt) {
  // A caller can announce a length that differs from the record's real size, which lets a test
  // send a header with no body behind it.
  const std::uint32_t n = announced.value_or(static_cast<std::uint32_t>(record.size()));
  // The length goes out lowest byte first: 4194305 is 0x400001 and becomes 01 00 40 00.
  Bytes out = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// Reads the request frame, then writes `answer` raw and ends its side.
asio::awaitable<void> answer_raw(Stream& s, Bytes answer, bool finish) {
  // Reading goes on until the other side ends or fails, so this peer answers only after the client
  // has finished its sending side. The stream is held by reference and must outlive the coroutine.
  Bytes sink(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(sink);
    if (!n || *n == 0) break;
  }
  if (!answer.empty()) (void)co_await s.write_all(answer);
  // With finish false the side stays open, so a client waiting for more bytes would hang instead
  // of seeing an end.
  if (finish) (void)co_await s.finish();
}

struct ExchangeCase {
  const char* name;
  Bytes answer;
  // Compared only when text is set; a successful case carries a kind that is not looked at.
  ApiError::Kind kind;
  std::string text;  // empty: success
};

TEST(ApiExchange, AnswersAndFailures) {
  const Bytes ok = lib::encode_api_response(ApiResponse::CasOk{});
  // A Snapshot whose record is exactly the limit: version, index 9, a 4-byte length, the bytes.
  const Bytes at_limit = lib::encode_api_response(ApiResponse::Snapshot{Bytes(kApiFrameLimit - 6, 1)});
  ASSERT_EQ(at_limit.size(), kApiFrameLimit);
  // The frame's header still announces only the first record, so the two extra bytes lie beyond it
  // and must not disturb decoding.
  Bytes with_tail = frame_of(ok);
  with_tail.push_back(0xff);
  with_tail.push_back(0xee);
  // The first byte is the protocol version, so the refusal must come from it before the rest is
  // read as a response.
  const Bytes v2 = {2, 1};

  // The failures here are Uncertain because the request had already gone out when the answer went
  // wrong, so it may have been applied.
  const std::vector<ExchangeCase> cases = {
      {"plain", frame_of(ok), ApiError::Kind::Uncertain, ""},
      {"bytes after the record", with_tail, ApiError::Kind::Uncertain, ""},
      {"exactly the limit", frame_of(at_limit), ApiError::Kind::Uncertain, ""},
      {"one byte over the limit, body never sent", frame_of({}, kApiFrameLimit + 1), ApiError::Kind::Uncertain,
       "сообщение больше 4194304 байт: 4194305"},
      {"no answer", {}, ApiError::Kind::Uncertain, "поток: поток кончился раньше времени: получено 0 байт"},
      {"empty record", frame_of({}), ApiError::Kind::Uncertain, "пустое сообщение"},
      {"version 2", frame_of(v2), ApiError::Kind::Uncertain, "неподдерживаемая версия протокола 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pair = memory_stream_pair(io.get_executor(), 1 << 20);
    // A refused header must not wait for a body: the peer keeps its side open then.
    const bool finish = c.text.find("больше") == std::string::npos;
    // Spawning only queues the peer; it starts when run() below drives the context, and the two
    // sides then take turns.
    asio::co_spawn(io, answer_raw(*pair.b, c.answer, finish), asio::detached);
    auto got = run(io, ApiClient::exchange(*pair.a, ApiRequest::GetConfig{}));
    if (c.text.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      // Tells the large answer from the small ones by size: its frame is the limit plus the four
      // header bytes.
      if (c.answer.size() > kApiFrameLimit) {
        ASSERT_TRUE(got->is<ApiResponse::Snapshot>());
        EXPECT_EQ(got->get_if<ApiResponse::Snapshot>()->value.size(), kApiFrameLimit - 6);
      } else {
        EXPECT_TRUE(got->is<ApiResponse::CasOk>());
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().text(), c.text);
    }
    // Resetting the peer's side and running the context again lets leftover work finish while the
    // pair and the context still exist.
    pair.b->reset(0);
    io.run();
  }
}

TEST(ApiExchange, OversizedRequestPutsNoByteOnTheStream) {
  asio::io_context io;
  auto pair = memory_stream_pair(io.get_executor());
  user_op::CreateShare share;
  // This field alone fills the limit, so the encoded request with its other fields must exceed it.
  share.sealed = Bytes(kApiFrameLimit, 7);
  Signed<UserRequest> op;
  op.body.op = share;
  auto got = run(io, ApiClient::exchange(*pair.a, ApiRequest::SubmitUserOp{op}));
  ASSERT_FALSE(got);
  // Unavailable and not Uncertain: nothing was sent, so the request cannot have been applied.
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Unavailable);
  EXPECT_TRUE(got.error().text().starts_with("сообщение больше 4194304 байт: ")) << got.error().text();
  // The peer sees the end of the stream and nothing before it.
  (void)run(io, pair.a->finish());
  Bytes buf(16);
  // A successful read of zero bytes is the end of the stream. Had part of a frame been written, it
  // would arrive here first.
  auto n = run(io, pair.b->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(ApiExchange, WriteFailureIsUnavailable) {
  asio::io_context io;
  auto pair = memory_stream_pair(io.get_executor());
  // The reset comes before the exchange starts, so the request cannot be delivered and the error
  // is Unavailable.
  pair.b->reset(7);  // the peer stopped the stream
  auto got = run(io, ApiClient::exchange(*pair.a, ApiRequest::GetConfig{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Unavailable);
  EXPECT_TRUE(got.error().text().starts_with("поток: ")) << got.error().text();
}

// Our side of a stream whose peer stopped it once the request had arrived: ending it fails with
// a reset, as QUIC reports a STOP_SENDING that overtook our end of the stream.
class StoppedAfterWriting final : public Stream {
 public:
  // Keeps only a reference, so the wrapped stream must outlive this one. Calls other than finish()
  // go straight through to it.
  explicit StoppedAfterWriting(Stream& inner) : inner_(inner) {}
  asio::awaitable<store_transport::Result<void>> write_all(ByteSpan data) override { return inner_.write_all(data); }
  asio::awaitable<store_transport::Result<void>> drained(std::size_t below) override { return inner_.drained(below); }
  asio::awaitable<store_transport::Result<void>> finish() override {
    // The wrapped stream is never finished, so the peer does not see our end. A peer that waits
    // for it, as answer_raw does, would not get to its answer.
    co_return std::unexpected(TransportError(TransportError::Kind::Reset, {}, 0));
  }
  asio::awaitable<store_transport::Result<void>> read_exact(std::span<std::uint8_t> out) override {
    return inner_.read_exact(out);
  }
  asio::awaitable<store_transport::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    return inner_.read_some(out);
  }
  void reset(std::uint64_t code) override { inner_.reset(code); }

 private:
  Stream& inner_;
};

// Reads exactly one request frame, then answers without waiting for the end of the stream.
asio::awaitable<void> answer_after_frame(Stream& s, Bytes answer) {
  std::uint8_t len[4] = {};
  if (!co_await s.read_exact(len)) co_return;
  // Each byte is widened before its shift so the sum is built in size_t, lowest byte first,
  // matching frame_of.
  Bytes body(std::size_t{len[0]} | std::size_t{len[1]} << 8 | std::size_t{len[2]} << 16 | std::size_t{len[3]} << 24);
  if (!co_await s.read_exact(body)) co_return;
  if (!answer.empty()) (void)co_await s.write_all(answer);
  (void)co_await s.finish();
}

TEST(ApiExchange, PeerStoppingOurSideAfterTheRequestStillAnswers) {
  const Bytes ok = lib::encode_api_response(ApiResponse::CasOk{});
  struct Case {
    const char* name;
    Bytes answer;
    bool answered;
  };
  // The failed finish() must not end the exchange, since the answer may still come. If none does,
  // the error is the one from reading, and it is Uncertain because the request had arrived.
  const Case cases[] = {{"answer follows", frame_of(ok), true}, {"no answer", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pair = memory_stream_pair(io.get_executor());
    StoppedAfterWriting ours(*pair.a);
    asio::co_spawn(io, answer_after_frame(*pair.b, c.answer), asio::detached);
    auto got = run(io, ApiClient::exchange(ours, ApiRequest::GetConfig{}));
    if (c.answered) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_TRUE(got->is<ApiResponse::CasOk>());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ApiError::Kind::Uncertain);
      EXPECT_EQ(got.error().text(), "поток: поток кончился раньше времени: получено 0 байт");
    }
    pair.b->reset(0);
    io.run();
  }
}

TEST(Frames, LengthIsLittleEndianAndCappedPerProtocol) {
  asio::io_context io;
  auto pair = memory_stream_pair(io.get_executor(), 2 << 20);
  // 00 00 10 00 announces 1,048,576 bytes: the node-control limit exactly.
  Bytes frame = {0x00, 0x00, 0x10, 0x00};
  // The four header bytes stay and the body behind them is filled up to the limit.
  frame.resize(4 + kCtlFrameLimit, 3);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await pair.b->write_all(frame);
    (void)co_await pair.b->finish();
  }, asio::detached);
  auto got = run(io, frame::read_frame(*pair.a, kCtlFrameLimit));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kCtlFrameLimit);

  auto pair2 = memory_stream_pair(io.get_executor());
  // This announces 1,048,577 bytes, one over the limit. Only the header is sent and the side stays
  // open, so the refusal has to come from the length alone.
  const Bytes over = {0x01, 0x00, 0x10, 0x00};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await pair2.b->write_all(over); }, asio::detached);
  auto refused = run(io, frame::read_frame(*pair2.a, kCtlFrameLimit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::too_large(kCtlFrameLimit + 1, kCtlFrameLimit));
}

}  // namespace
}  // namespace store_proto

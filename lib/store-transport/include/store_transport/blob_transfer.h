#pragma once

// The blob-transfer protocol on its own ALPN. One request per bidirectional stream: the asking
// side writes a request and finishes its side; the serving side answers a get with the range
// answer of blob_tree.h and finishes, or resets the stream with one of the codes below.
//
// Request (compact encoding): variant index, then
//   0 Get:  hash (32 raw bytes), option of (first chunk, end chunk) as varints; none = whole blob
//   1 Push: hash (32 raw bytes), size (varint) — a peer offering data; always refused

// A standard header before Asio's: Asio picks its frame allocator from a library macro that only
// a standard header defines, and every file must pick the same one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "store_core/format.h"
#include "store_transport/blob_store.h"
#include "store_transport/blob_tree.h"
#include "store_transport/stream.h"

namespace store_transport {

inline constexpr std::string_view kBlobsAlpn = "/store/blobs/1";

// Application codes of a stream reset.
inline constexpr std::uint64_t kResetCancelled = 1;   // the asking side dropped the get
inline constexpr std::uint64_t kResetNotFound = 2;    // the blob is not held completely
inline constexpr std::uint64_t kResetRefused = 3;     // a push, which this side never takes
inline constexpr std::uint64_t kResetBadRequest = 4;  // the request did not decode
inline constexpr std::uint64_t kResetInternal = 5;    // the store failed
// kResetSlowRequest (6, stream.h): the request did not end in time

// A request is far below this; anything longer is refused unread.
inline constexpr std::size_t kMaxRequestLen = 128;

struct BlobRequest {
  enum class Kind : std::uint8_t { Get, Push };
  Kind kind = Kind::Get;
  Hash hash;
  ChunkRange range;         // Get
  std::uint64_t size = 0;   // Push

  static BlobRequest get(const Hash& h, ChunkRange r = ChunkRange::all()) { return {Kind::Get, h, r, 0}; }
  static BlobRequest push(const Hash& h, std::uint64_t size) { return {Kind::Push, h, {}, size}; }

  void encode(store_core::Writer& w) const;
  static store_core::Decoded<BlobRequest> decode(store_core::Reader& r);
  friend bool operator==(const BlobRequest&, const BlobRequest&) = default;
};

// Bytes a get has read from the stream: leaf content, and everything else (size header and
// parent nodes).
struct TransferStats {
  std::uint64_t payload_bytes_read = 0;
  std::uint64_t other_bytes_read = 0;
  std::uint64_t total() const { return payload_bytes_read + other_bytes_read; }
};

// Where a get stands after its request or after a blob's content.
enum class GetPhase : std::uint8_t { Blob, Closing };

// The end of the blob's content, and what comes after it.
struct BlobEnd {
  GetPhase next = GetPhase::Closing;
};

using ContentStep = std::variant<TreeNode, Leaf, BlobEnd>;

// One get on one stream, taken as a sequence of steps:
//   start → first() → header() (when first() is Blob) → next() … until BlobEnd → close().
// Every node and leaf is verified before next() returns it. Dropping the get before close()
// resets the stream, which stops the serving side.
class BlobGet {
 public:
  // Opens the exchange: writes the request and finishes the sending side.
  static asio::awaitable<BlobResult<BlobGet>> start(StreamPtr stream, Hash hash, ChunkRange range = ChunkRange::all());

  BlobGet(BlobGet&&) noexcept = default;
  BlobGet& operator=(BlobGet&&) noexcept;
  BlobGet(const BlobGet&) = delete;
  BlobGet& operator=(const BlobGet&) = delete;
  ~BlobGet();

  // Blob when the request asks for a non-empty range, Closing otherwise.
  GetPhase first() const { return first_; }
  // The size the serving side announces. A get that goes on with next_into(place, at) passes
  // read_ahead = false: the header is then read alone, and the items after it straight into
  // the place instead of through the read-ahead buffer.
  asio::awaitable<BlobResult<std::uint64_t>> header(bool read_ahead = true);
  asio::awaitable<BlobResult<ContentStep>> next();
  // As next(), but a leaf's bytes are appended to `out` once verified (its Leaf step carries no
  // bytes): a whole blob is read into one buffer. A failed leaf leaves `out` as it was.
  asio::awaitable<BlobResult<ContentStep>> next_into(Bytes& out);
  // As next(), for a caller that keeps blob bytes [at, at + place.size()) in `place`: a leaf
  // that lies wholly inside is read and verified where it belongs; one that only overlaps it
  // (or misses it) is read into a buffer of the get's own and what overlaps copied in. The Leaf
  // step carries no bytes. A failed leaf may leave unverified bytes in `place`.
  asio::awaitable<BlobResult<ContentStep>> next_into(std::span<std::uint8_t> place, std::uint64_t at);
  // next_into(place, at) for an item a place read has already brought: its step at once, with no
  // coroutine and no trip to the stream. Nothing when the next item needs a read.
  std::optional<BlobResult<ContentStep>> next_ready(std::span<std::uint8_t> place, std::uint64_t at);
  // Items a place read has brought that next_ready has not taken yet.
  std::size_t ready_items() const { return parts_.size() - part_at_; }
  // Ends the exchange: the answer must end here. Gives what was read.
  asio::awaitable<BlobResult<TransferStats>> close();

  // What has been read so far, also after a failure.
  const TransferStats& stats() const { return stats_; }

 private:
  enum class State : std::uint8_t { Header, Content, Closing, Closed, Failed };

  BlobGet(StreamPtr stream, const Hash& hash, ChunkRange range);
  BlobError failed(BlobError e);
  BlobError stream_failed(const TransportError& e);
  struct Place {
    std::span<std::uint8_t> bytes;
    std::uint64_t at = 0;
  };
  asio::awaitable<BlobResult<ContentStep>> step(Bytes* out, std::optional<Place> place);
  // A leaf of a place read whose bytes are in `into`: verified, and what overlaps the place
  // copied in when `into` is not the place itself.
  BlobResult<ContentStep> place_leaf(const Place& place, std::span<std::uint8_t> into, std::uint64_t off,
                                     std::size_t len);
  // For a place read once the read-ahead is used up: the next items read by one request, leaves
  // straight into the place, parents (and a leaf reaching outside it) into buffers of our own.
  asio::awaitable<Result<void>> read_into_parts(const Place& place);
  // The next item of such a read, if any is left.
  std::optional<std::span<std::uint8_t>> take_part();
  // The next `len` bytes through the read-ahead buffer, handed to `put` a run at a time.
  using RunSink = std::function<void(const std::uint8_t*, std::size_t)>;
  asio::awaitable<Result<void>> take_exact(std::size_t len, const RunSink& put);
  // read_exact through the read-ahead buffer.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
  // The next `len` bytes appended to `out` from the read-ahead buffer, without zero-filling
  // them first; on an error `out` may hold part of them.
  asio::awaitable<Result<void>> append_exact(Bytes& out, std::size_t len);

  StreamPtr stream_;
  // Each read of a stream is a trip to its connection and back, and an answer is mostly 64-byte
  // parents and 16 KiB leaves: they are taken from what one read brought, [ahead_at_, ahead_end_).
  Bytes ahead_;
  std::size_t ahead_at_ = 0;
  std::size_t ahead_end_ = 0;
  // Leaves that reach outside a caller's place are read here.
  Bytes spare_;
  // What one read of a place read brought: the items' bytes in order, [part_at_, end) still to
  // be fed in.
  std::vector<AnswerDecoder::Upcoming> upcoming_;
  std::vector<std::span<std::uint8_t>> parts_;
  std::size_t part_at_ = 0;
  Bytes parents_;
  AnswerDecoder decoder_;
  GetPhase first_;
  State state_;
  TransferStats stats_;
};

// A whole blob, verified, and what its transfer read.
struct FetchedBlob {
  Bytes data;
  TransferStats stats;
};

// Gets a whole blob on the stream. Cancellable like any await; nothing partial is returned.
asio::awaitable<BlobResult<FetchedBlob>> fetch_blob(StreamPtr stream, Hash hash);

// What one peer can make the serving side hold.
struct BlobServeLimits {
  // Streams of one connection answered at once; the peer's further streams wait their turn.
  std::size_t streams_per_connection = 16;
  // A request must arrive with its end within this time; its stream is reset otherwise.
  std::chrono::milliseconds request_limit{5'000};
};

// A blob its owner holds in memory with its outboard, served without touching the store.
struct HeldBlob {
  Bytes data;
  Bytes outboard;
};
// The held blob of a hash, or null. Called from any thread.
using HeldLookup = std::function<std::shared_ptr<const HeldBlob>(const Hash&)>;

// What a server's answers have read from the store, over all its copies.
struct BlobServeStats {
  std::uint64_t store_bytes_read = 0;
  // Of those, what the server holds for its answers now, and the most at once: a batch counts
  // from when its send budget is taken, before it is read, until the stream has copied it.
  std::uint64_t store_bytes_held = 0;
  std::uint64_t store_bytes_held_peak = 0;
};

namespace detail {
struct ServeReads;
}

// The serving side over a store. Copies share the store.
class BlobServer {
 public:
  // Store reads run on `blocking` (a pool for blocking work), never on the stream's executor.
  // A blob that `held` yields is answered from memory; the store is asked for the others.
  BlobServer(BlobStore store, asio::any_io_executor blocking, BlobServeLimits limits = {}, HeldLookup held = {});

  // Answers the one request of a stream the peer opened. The error says why the stream ended
  // early; it concerns this stream only. What an answer reads from the store takes the stream's
  // send budget before it is read (Stream::reserve_send): a peer that reads nothing holds no
  // more of it in memory than the endpoint's send budget admits.
  asio::awaitable<BlobResult<void>> serve_stream(StreamPtr stream) const;

  BlobServeStats stats() const;

  // Serves every stream that `accept_bi` yields, each as a task of its own on a strand of the
  // current executor, until `accept_bi` fails (the connection is gone). No more than
  // `streams_per_connection` are served at once: the next stream is accepted when one ends.
  using AcceptBi = std::function<asio::awaitable<Result<StreamPtr>>()>;
  asio::awaitable<void> serve(AcceptBi accept_bi) const;

 private:
  BlobStore store_;
  asio::any_io_executor blocking_;
  BlobServeLimits limits_;
  HeldLookup held_;
  std::shared_ptr<detail::ServeReads> reads_;
};

}  // namespace store_transport

#include "store_transport/blob_transfer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "store_core/memory.h"
#include "store_transport/deadline.h"

namespace store_transport {

using namespace asio::experimental::awaitable_operators;
using store_core::Reader;
using store_core::Writer;

namespace {
// A get's read-ahead: several leaves with their parents per read of the stream (a leaf is at
// most a 16 KiB group).
constexpr std::size_t kReadAhead = 128 << 10;
// A place read asks for this much of the answer at a time: the bytes that arrive while it waits
// go straight into their places, not through the stream's queue.
constexpr std::size_t kPlaceBatch = 1 << 20;
}  // namespace

// ---- Request ----

void BlobRequest::encode(Writer& w) const {
  w.index(kind == Kind::Get ? 0 : 1);
  w.fixed(hash);
  if (kind == Kind::Get) {
    const std::optional<ChunkRange> r = range.is_all() ? std::nullopt : std::optional(range);
    w.option(r, [](Writer& o, const ChunkRange& c) {
      o.varint(c.first);
      o.varint(c.end);
    });
  } else {
    w.varint(size);
  }
}

store_core::Decoded<BlobRequest> BlobRequest::decode(Reader& r) {
  STORE_TRY(const std::uint32_t index, r.index(2));
  BlobRequest req;
  STORE_TRY(req.hash, r.fixed_id<Hash>());
  if (index == 0) {
    req.kind = Kind::Get;
    STORE_TRY(auto range, r.option([](Reader& in) -> store_core::Decoded<ChunkRange> {
      STORE_TRY(const std::uint64_t first, in.u64());
      STORE_TRY(const std::uint64_t end, in.u64());
      return ChunkRange{first, end};
    }));
    req.range = range.value_or(ChunkRange::all());
  } else {
    req.kind = Kind::Push;
    STORE_TRY(req.size, r.u64());
  }
  return req;
}

// ---- Asking side ----

BlobGet::BlobGet(StreamPtr stream, const Hash& hash, ChunkRange range)
    : stream_(std::move(stream)),
      decoder_(hash, range),
      first_(range.empty() ? GetPhase::Closing : GetPhase::Blob),
      state_(range.empty() ? State::Closing : State::Header) {}

BlobGet& BlobGet::operator=(BlobGet&& o) noexcept {
  if (this != &o) {
    if (stream_ && state_ != State::Closed) stream_->reset(kResetCancelled);
    stream_ = std::move(o.stream_);
    // What the other one has read ahead belongs to the answer as much as what is still to come.
    ahead_ = std::move(o.ahead_);
    ahead_at_ = std::exchange(o.ahead_at_, 0);
    ahead_end_ = std::exchange(o.ahead_end_, 0);
    spare_ = std::move(o.spare_);
    upcoming_ = std::move(o.upcoming_);
    parts_ = std::move(o.parts_);
    part_at_ = std::exchange(o.part_at_, 0);
    parents_ = std::move(o.parents_);
    decoder_ = std::move(o.decoder_);
    first_ = o.first_;
    state_ = o.state_;
    stats_ = o.stats_;
  }
  return *this;
}

BlobGet::~BlobGet() {
  // An unfinished get tells the serving side to stop sending.
  if (stream_ && state_ != State::Closed) stream_->reset(kResetCancelled);
}

BlobError BlobGet::failed(BlobError e) {
  if (stream_) {
    stream_->reset(kResetCancelled);
    stream_.reset();
  }
  state_ = State::Failed;
  return e;
}

BlobError BlobGet::stream_failed(const TransportError& e) {
  using K = TransportError::Kind;
  if (e.kind() == K::EarlyEnd) return BlobError::short_answer();
  if (e.kind() == K::Reset) {
    switch (e.value()) {
      case kResetNotFound: return BlobError::not_found();
      case kResetRefused: return BlobError::refused();
      case kResetBadRequest: return BlobError::bad_request();
      default: break;
    }
  }
  return BlobError::transport(e);
}

asio::awaitable<BlobResult<BlobGet>> BlobGet::start(StreamPtr stream, Hash hash, ChunkRange range) {
  const Bytes request = store_core::encode_to_vec(BlobRequest::get(hash, range));
  BlobGet get(std::move(stream), hash, range);
  auto wrote = co_await get.stream_->write_all(request);
  if (!wrote) co_return std::unexpected(get.failed(get.stream_failed(wrote.error())));
  auto finished = co_await get.stream_->finish();
  if (!finished) co_return std::unexpected(get.failed(get.stream_failed(finished.error())));
  co_return std::move(get);
}

asio::awaitable<BlobResult<std::uint64_t>> BlobGet::header(bool read_ahead) {
  if (state_ != State::Header) co_return std::unexpected(BlobError::out_of_order());
  std::array<std::uint8_t, kSizeHeaderLen> bytes;
  Result<void> read;
  if (read_ahead) {
    read = co_await read_exact(bytes);
  } else {
    const std::array<std::span<std::uint8_t>, 1> parts{std::span<std::uint8_t>(bytes)};
    read = co_await stream_->read_parts(parts);
  }
  if (!read) {
    if (read.error().kind() == TransportError::Kind::EarlyEnd) stats_.other_bytes_read += read.error().value();
    co_return std::unexpected(failed(stream_failed(read.error())));
  }
  stats_.other_bytes_read += bytes.size();
  auto size = decoder_.size_header(bytes);
  if (!size) co_return std::unexpected(failed(size.error()));
  state_ = State::Content;
  co_return *size;
}

asio::awaitable<BlobResult<ContentStep>> BlobGet::next() { return step(nullptr, std::nullopt); }

asio::awaitable<BlobResult<ContentStep>> BlobGet::next_into(Bytes& out) { return step(&out, std::nullopt); }

// The step itself, not a coroutine around it: one frame an item.
asio::awaitable<BlobResult<ContentStep>> BlobGet::next_into(std::span<std::uint8_t> place, std::uint64_t at) {
  return step(nullptr, Place{place, at});
}

namespace {

// Whether blob bytes [off, off + len) lie wholly in a place holding [at, at + have).
bool lies_inside(std::uint64_t off, std::size_t len, std::uint64_t at, std::uint64_t have) {
  return off >= at && off - at <= have && len <= have - (off - at);
}

}  // namespace

asio::awaitable<Result<void>> BlobGet::read_into_parts(const Place& place) {
  decoder_.upcoming(kPlaceBatch, upcoming_);
  // Up to the first leaf that is not wholly inside the place; such a leaf goes alone.
  std::size_t count = 0;
  std::size_t parents = 0;
  for (const auto& u : upcoming_) {
    if (u.leaf && !lies_inside(u.offset, u.len, place.at, place.bytes.size())) {
      if (count == 0) ++count;
      break;
    }
    ++count;
    if (!u.leaf) ++parents;
  }
  upcoming_.resize(count);
  if (parents_.size() < parents * kParentLen) parents_.resize(parents * kParentLen);
  parts_.clear();
  part_at_ = 0;
  std::size_t parent_at = 0;
  for (const auto& u : upcoming_) {
    if (!u.leaf) {
      parts_.push_back(std::span(parents_).subspan(parent_at, kParentLen));
      parent_at += kParentLen;
    } else if (lies_inside(u.offset, u.len, place.at, place.bytes.size())) {
      parts_.push_back(place.bytes.subspan(static_cast<std::size_t>(u.offset - place.at), u.len));
    } else {
      if (spare_.size() < u.len) spare_.resize(u.len);
      parts_.push_back(std::span(spare_).first(u.len));
    }
  }
  const std::span<const std::span<std::uint8_t>> parts(parts_);
  auto read = co_await stream_->read_parts(parts);
  if (!read) {
    parts_.clear();
    if (read.error().kind() == TransportError::Kind::EarlyEnd) {
      std::uint64_t got = read.error().value();
      for (const auto& u : upcoming_) {
        const std::uint64_t k = std::min<std::uint64_t>(got, u.len);
        (u.leaf ? stats_.payload_bytes_read : stats_.other_bytes_read) += k;
        got -= k;
      }
    }
    co_return std::unexpected(read.error());
  }
  co_return Result<void>{};
}

std::optional<std::span<std::uint8_t>> BlobGet::take_part() {
  if (part_at_ == parts_.size()) return std::nullopt;
  return parts_[part_at_++];
}

BlobResult<ContentStep> BlobGet::place_leaf(const Place& place, std::span<std::uint8_t> into, std::uint64_t off,
                                            std::size_t len) {
  stats_.payload_bytes_read += len;
  auto offset = decoder_.leaf_in_place(into);
  if (!offset) return std::unexpected(failed(offset.error()));
  const std::uint64_t have = place.bytes.size();
  if (!lies_inside(off, len, place.at, have)) {
    const std::uint64_t lo = std::max(off, place.at);
    const std::uint64_t hi = std::min(off + len, place.at + have);
    if (lo < hi) {
      std::memcpy(place.bytes.data() + (lo - place.at), into.data() + (lo - off), static_cast<std::size_t>(hi - lo));
    }
  }
  return ContentStep(Leaf{*offset, {}});
}

std::optional<BlobResult<ContentStep>> BlobGet::next_ready(std::span<std::uint8_t> place, std::uint64_t at) {
  if (state_ != State::Content || part_at_ == parts_.size()) return std::nullopt;
  switch (decoder_.next()) {
    case AnswerDecoder::Next::Parent: {
      const std::span<std::uint8_t> part = *take_part();
      stats_.other_bytes_read += part.size();
      auto node = decoder_.parent(part);
      if (!node) return std::unexpected(failed(node.error()));
      return ContentStep(*node);
    }
    case AnswerDecoder::Next::Leaf: {
      const std::uint64_t off = decoder_.next_offset();
      const std::size_t len = decoder_.next_len();
      return place_leaf(Place{place, at}, *take_part(), off, len);
    }
    default: return std::nullopt;
  }
}

asio::awaitable<BlobResult<ContentStep>> BlobGet::step(Bytes* out, std::optional<Place> place) {
  if (state_ != State::Content) co_return std::unexpected(BlobError::out_of_order());
  // A place read takes what follows the read-ahead in requests of many items each.
  if (place && part_at_ == parts_.size() && ahead_at_ == ahead_end_) {
    const auto n = decoder_.next();
    if (n == AnswerDecoder::Next::Parent || n == AnswerDecoder::Next::Leaf) {
      auto read = co_await read_into_parts(*place);
      if (!read) co_return std::unexpected(failed(stream_failed(read.error())));
    }
  }
  // Items already read by a place read are taken as they are; other reads do not mix with it.
  if (part_at_ < parts_.size()) {
    if (!place) co_return std::unexpected(BlobError::out_of_order());
    if (auto ready = next_ready(place->bytes, place->at)) co_return std::move(*ready);
  }
  switch (decoder_.next()) {
    case AnswerDecoder::Next::Parent: {
      std::array<std::uint8_t, kParentLen> bytes;
      auto read = co_await read_exact(bytes);
      if (!read) {
        if (read.error().kind() == TransportError::Kind::EarlyEnd) stats_.other_bytes_read += read.error().value();
        co_return std::unexpected(failed(stream_failed(read.error())));
      }
      stats_.other_bytes_read += bytes.size();
      auto node = decoder_.parent(bytes);
      if (!node) co_return std::unexpected(failed(node.error()));
      co_return ContentStep(*node);
    }
    case AnswerDecoder::Next::Leaf: {
      if (place) {
        const std::uint64_t off = decoder_.next_offset();
        const std::size_t len = decoder_.next_len();
        std::span<std::uint8_t> into;
        if (lies_inside(off, len, place->at, place->bytes.size())) {
          into = place->bytes.subspan(static_cast<std::size_t>(off - place->at), len);
        } else {
          if (spare_.size() < len) spare_.resize(len);
          into = std::span(spare_).first(len);
        }
        auto read = co_await read_exact(into);
        if (!read) {
          if (read.error().kind() == TransportError::Kind::EarlyEnd) stats_.payload_bytes_read += read.error().value();
          co_return std::unexpected(failed(stream_failed(read.error())));
        }
        co_return place_leaf(*place, into, off, len);
      }
      if (out) {
        // Appended to the result from the read-ahead: no leaf buffer, no second copy, and no
        // zero fill of bytes about to be overwritten.
        const std::size_t at = out->size(), len = decoder_.next_len();
        auto read = co_await append_exact(*out, len);
        const std::span<std::uint8_t> tail = std::span(*out).subspan(at);
        if (!read) {
          out->resize(at);
          if (read.error().kind() == TransportError::Kind::EarlyEnd) stats_.payload_bytes_read += read.error().value();
          co_return std::unexpected(failed(stream_failed(read.error())));
        }
        stats_.payload_bytes_read += len;
        auto offset = decoder_.leaf_in_place(tail);
        if (!offset) {
          out->resize(at);
          co_return std::unexpected(failed(offset.error()));
        }
        co_return ContentStep(Leaf{*offset, {}});
      }
      Bytes data(decoder_.next_len());
      auto read = co_await read_exact(data);
      if (!read) {
        if (read.error().kind() == TransportError::Kind::EarlyEnd) stats_.payload_bytes_read += read.error().value();
        co_return std::unexpected(failed(stream_failed(read.error())));
      }
      stats_.payload_bytes_read += data.size();
      auto leaf = decoder_.leaf(std::move(data));
      if (!leaf) co_return std::unexpected(failed(leaf.error()));
      co_return ContentStep(std::move(*leaf));
    }
    case AnswerDecoder::Next::Done:
      state_ = State::Closing;
      co_return ContentStep(BlobEnd{GetPhase::Closing});
    case AnswerDecoder::Next::Size:
    case AnswerDecoder::Next::Failed: break;
  }
  co_return std::unexpected(BlobError::out_of_order());
}

asio::awaitable<Result<void>> BlobGet::take_exact(std::size_t len, const RunSink& put) {
  std::size_t got = 0;
  for (;;) {
    const std::size_t take = std::min(len - got, ahead_end_ - ahead_at_);
    if (take) put(ahead_.data() + ahead_at_, take);
    ahead_at_ += take;
    got += take;
    if (got == len) co_return Result<void>{};
    if (ahead_.empty()) ahead_.resize(kReadAhead);
    auto n = co_await stream_->read_some(ahead_);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(TransportError(TransportError::Kind::EarlyEnd, {}, got));
    ahead_at_ = 0;
    ahead_end_ = *n;
  }
}

asio::awaitable<Result<void>> BlobGet::read_exact(std::span<std::uint8_t> out) {
  std::size_t at = 0;
  const RunSink put = [&out, &at](const std::uint8_t* p, std::size_t n) {
    std::memcpy(out.data() + at, p, n);
    at += n;
  };
  co_return co_await take_exact(out.size(), put);
}

asio::awaitable<Result<void>> BlobGet::append_exact(Bytes& out, std::size_t len) {
  const RunSink put = [&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); };
  co_return co_await take_exact(len, put);
}

asio::awaitable<BlobResult<TransferStats>> BlobGet::close() {
  if (state_ != State::Closing) co_return std::unexpected(BlobError::out_of_order());
  // Whatever follows the answer would be a second, overlapping reading of the blob.
  if (ahead_at_ < ahead_end_) co_return std::unexpected(failed(BlobError::trailing_bytes()));
  std::uint8_t extra = 0;
  auto n = co_await stream_->read_some(std::span(&extra, 1));
  if (!n) co_return std::unexpected(failed(stream_failed(n.error())));
  if (*n != 0) co_return std::unexpected(failed(BlobError::trailing_bytes()));
  state_ = State::Closed;
  stream_.reset();
  co_return stats_;
}

namespace {
constexpr std::uint64_t kReserveAtMost = std::uint64_t{256} << 20;
}  // namespace

asio::awaitable<BlobResult<FetchedBlob>> fetch_blob(StreamPtr stream, Hash hash) {
  auto get = co_await BlobGet::start(std::move(stream), hash, ChunkRange::all());
  if (!get) co_return std::unexpected(get.error());
  auto size = co_await get->header();
  if (!size) co_return std::unexpected(size.error());
  // Leaves are read into the result as they come. The announced size is not trusted with
  // memory: reserving only takes address space, which the verified bytes then fill, and a hostile
  // size gets no more of it than kReserveAtMost.
  FetchedBlob out;
  out.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, kReserveAtMost)));
  store_core::memory::advise_heap_growth(out.data.capacity());
  for (;;) {
    auto step = co_await get->next_into(out.data);
    if (!step) co_return std::unexpected(step.error());
    if (std::holds_alternative<BlobEnd>(*step)) break;
  }
  auto stats = co_await get->close();
  if (!stats) co_return std::unexpected(stats.error());
  out.stats = *stats;
  co_return out;
}

// ---- Serving side ----

namespace detail {

struct ServeReads {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> peak{0};
};

}  // namespace detail

BlobServer::BlobServer(BlobStore store, asio::any_io_executor blocking, BlobServeLimits limits, HeldLookup held)
    : store_(std::move(store)),
      blocking_(std::move(blocking)),
      limits_(limits),
      held_(std::move(held)),
      reads_(std::make_shared<detail::ServeReads>()) {}

BlobServeStats BlobServer::stats() const {
  return {reads_->read.load(), reads_->held.load(), reads_->peak.load()};
}

namespace {

// Groups of a whole-blob answer go out in batches of about this many bytes: one store read and
// one write each.
constexpr std::uint64_t kServeBatch = 1 << 20;
// A held blob is written from memory as it is: its parts are listed this many bytes at a time.
constexpr std::uint64_t kHeldBatch = 256 << 10;
// The next batch is read once no more than this is left in the send buffer.
constexpr std::size_t kReadAheadBelow = kServeBatch;

// A batch read from the store, counted as the server's while it lives.
class StoreBatch {
 public:
  StoreBatch(std::shared_ptr<detail::ServeReads> reads, std::uint64_t len) : reads_(std::move(reads)), len_(len) {
    reads_->read += len;
    const std::uint64_t now = reads_->held += len;
    std::uint64_t peak = reads_->peak.load();
    while (now > peak && !reads_->peak.compare_exchange_weak(peak, now)) {
    }
  }
  StoreBatch(StoreBatch&& o) noexcept
      : bytes(std::move(o.bytes)), reads_(std::move(o.reads_)), len_(std::exchange(o.len_, 0)) {}
  StoreBatch& operator=(StoreBatch&& o) noexcept {
    if (this != &o) {
      release();
      bytes = std::move(o.bytes);
      reads_ = std::move(o.reads_);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  StoreBatch(const StoreBatch&) = delete;
  StoreBatch& operator=(const StoreBatch&) = delete;
  ~StoreBatch() { release(); }

  Bytes bytes;

 private:
  void release() {
    bytes = Bytes();
    if (reads_ && len_ != 0) reads_->held -= len_;
    len_ = 0;
  }

  std::shared_ptr<detail::ServeReads> reads_;
  std::uint64_t len_ = 0;
};

// The length of the answer's next part.
std::uint64_t next_part_len(const TreeWalk& walk) { return walk.current().is_leaf() ? walk.leaf_len() : kParentLen; }

// The answer's next parts, as many as fit `within` bytes.
std::vector<BlobPart> parts_within(TreeWalk& walk, std::uint64_t within) {
  std::vector<BlobPart> parts;
  std::uint64_t total = 0;
  while (!walk.done() && total + next_part_len(walk) <= within) {
    if (walk.current().is_leaf()) {
      parts.push_back({BlobPart::Source::Data, walk.leaf_offset(), walk.leaf_len()});
      walk.pop_leaf();
    } else {
      parts.push_back({BlobPart::Source::Outboard, walk.current().parent_index * kParentLen, kParentLen});
      walk.descend({}, {});
    }
    total += parts.back().len;
  }
  return parts;
}

// Runs `f` on the blocking pool and resumes on the caller's executor with its result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(const asio::any_io_executor& pool, F f) {
  std::optional<std::invoke_result_t<F&>> out;
  co_await asio::co_spawn(
      pool, [&]() -> asio::awaitable<void> {
        out.emplace(f());
        co_return;
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// The request runs to the end of the peer's side; its length, which passes kMaxRequestLen when
// the request is too long.
asio::awaitable<Result<std::size_t>> read_request(Stream& stream, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  for (;;) {
    auto n = co_await stream.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return got;
    got += *n;
    if (got > kMaxRequestLen) co_return got;
  }
}

// The next batch of an answer read from the store. After the first it waits until the stream
// holds no more than kReadAheadBelow for the peer. Then it takes send budget for the batch, so
// that what is read counts against the endpoint's budget before it is read, and reads no more
// than the budget admitted (at least the next part). `credit` is the budget taken and not yet
// written.
asio::awaitable<Result<BlobResult<StoreBatch>>> next_store_batch(Stream& stream, const BlobStore& store,
                                                                 const asio::any_io_executor& pool, const Hash& hash,
                                                                 TreeWalk& walk, std::uint64_t& credit,
                                                                 const std::shared_ptr<detail::ServeReads>& reads,
                                                                 bool after_drain) {
  if (after_drain) {
    auto taken = co_await stream.drained(kReadAheadBelow);
    if (!taken) co_return std::unexpected(taken.error());
  }
  // A whole batch, or what is left of the answer when that is less (a small blob takes no more).
  TreeWalk ahead = walk;
  std::uint64_t whole = 0;
  for (const auto& p : parts_within(ahead, kServeBatch)) whole += p.len;
  // An empty blob's answer has no parts.
  const std::uint64_t first = walk.done() ? 0 : next_part_len(walk);
  if (credit < whole) {
    const auto want = static_cast<std::size_t>(whole - credit);
    const auto least = static_cast<std::size_t>(first > credit ? first - credit : 0);
    auto reserving = stream.reserve_send(want, least);
    auto got = co_await std::move(reserving);
    if (!got) co_return std::unexpected(got.error());
    credit += *got;
  }
  const std::vector<BlobPart> parts = parts_within(walk, credit);
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.len;
  credit -= total;
  StoreBatch batch(reads, total);
  auto reading = on_pool(pool, [&store, &hash, &parts, &batch] { return store.read_parts(hash, parts, batch.bytes); });
  auto read = co_await std::move(reading);
  if (!read) co_return BlobResult<StoreBatch>(std::unexpected(read.error()));
  co_return BlobResult<StoreBatch>(std::move(batch));
}

// Writes a batch read from the store. The stream lets it go as soon as it has its copy: from
// then on the bytes are the stream's to count.
asio::awaitable<Result<void>> write_store_batch(Stream& stream, StoreBatch batch) {
  auto owned = std::make_shared<StoreBatch>(std::move(batch));
  const ByteSpan bytes(owned->bytes);
  auto writing = stream.write_copy(std::move(owned), bytes);
  co_return co_await std::move(writing);
}

// The streams of one connection being answered, and a wake-up for the accept loop that waits for
// one of them to end. Used on one strand only.
struct ServingSlots {
  explicit ServingSlots(const asio::any_io_executor& ex) : freed(ex) {}
  std::size_t busy = 0;
  asio::steady_timer freed;
};

// A held blob's answer, written from where the blob is held: runs of parts that lie one after
// another make one run, and each batch's runs go to the stream in one write. Nothing is copied
// for the answer, so an answer whose peer does not read costs no buffer of its own beside the
// transport's queue.
template <class NextBatch>
asio::awaitable<BlobResult<void>> write_held(Stream& stream, std::shared_ptr<const HeldBlob> blob,
                                             const NextBatch& next_batch, const TreeWalk& walk) {
  std::vector<ByteSpan> runs;
  while (!walk.done()) {
    const std::vector<BlobPart> parts = next_batch();
    runs.clear();
    std::size_t i = 0;
    while (i < parts.size()) {
      const Bytes& from = parts[i].source == BlobPart::Source::Data ? blob->data : blob->outboard;
      const std::uint64_t begin = parts[i].offset;
      std::uint64_t end = begin;
      for (; i < parts.size(); ++i) {
        const auto& p = parts[i];
        const Bytes& of = p.source == BlobPart::Source::Data ? blob->data : blob->outboard;
        if (&of != &from || p.offset != end) break;
        end += p.len;
      }
      if (end > from.size()) co_return std::unexpected(BlobError::database("часть за концом блоба"));
      const ByteSpan run = ByteSpan(from).subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
      if (!run.empty()) runs.push_back(run);
    }
    if (runs.empty()) continue;
    // The blob stays held while the transport still has any of it queued.
    auto writing = stream.write_held_runs(blob, runs);
    auto sent = co_await std::move(writing);
    if (!sent) co_return std::unexpected(BlobError::transport(sent.error()));
  }
  co_return BlobResult<void>{};
}

asio::awaitable<void> serve_detached(BlobServer server, StreamPtr stream, std::shared_ptr<ServingSlots> slots) {
  (void)co_await server.serve_stream(std::move(stream));
  --slots->busy;
  slots->freed.cancel();
}

}  // namespace

// g++ 12 sees Asio's frame operator new (aligned_alloc) meet the frame's own operator delete and
// warns, not knowing that the latter frees with std::free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<BlobResult<void>> BlobServer::serve_stream(StreamPtr stream) const {
  // A peer that never ends its request would hold the stream for ever.
  std::array<std::uint8_t, kMaxRequestLen + 1> buf;
  auto reading = read_request(*stream, buf);
  auto read = co_await within(std::move(reading), limits_.request_limit);
  if (!read) {
    stream->reset(kResetSlowRequest);
    co_return std::unexpected(BlobError::transport(TransportError(TransportError::Kind::Timeout)));
  }
  if (!*read) co_return std::unexpected(BlobError::transport(read->error()));
  const std::size_t got = **read;
  if (got > kMaxRequestLen) {
    stream->reset(kResetBadRequest);
    co_return std::unexpected(BlobError::bad_request());
  }
  Reader reader(ByteSpan(buf).first(got));
  auto request = BlobRequest::decode(reader);
  if (!request || !reader.at_end()) {
    stream->reset(kResetBadRequest);
    co_return std::unexpected(BlobError::bad_request());
  }
  if (request->kind != BlobRequest::Kind::Get) {
    stream->reset(kResetRefused);
    co_return std::unexpected(BlobError::refused());
  }
  const Hash hash = request->hash;
  const ChunkRange range = request->range;
  if (range.empty()) {
    auto fin = co_await stream->finish();
    if (!fin) co_return std::unexpected(BlobError::transport(fin.error()));
    co_return BlobResult<void>{};
  }

  const BlobStore& store = store_;
  // Held once for the whole answer: a release while it is sent does not cut it short.
  const std::shared_ptr<const HeldBlob> held = held_ ? held_(hash) : nullptr;
  decltype(store.size(hash)) size;
  if (held) {
    size = std::optional<std::uint64_t>(held->data.size());
  } else {
    size = co_await on_pool(blocking_, [&] { return store.size(hash); });
  }
  if (!size) {
    stream->reset(kResetInternal);
    co_return std::unexpected(size.error());
  }
  if (!*size) {
    stream->reset(kResetNotFound);
    co_return std::unexpected(BlobError::not_found());
  }

  std::array<std::uint8_t, kSizeHeaderLen> header;
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(**size >> (8 * i));
  auto wrote = co_await stream->write_all(header);
  if (!wrote) co_return std::unexpected(BlobError::transport(wrote.error()));

  TreeWalk walk(**size, range);
  if (held) {
    // The next stretch of the answer, as parts of the held blob.
    const auto next_batch = [&walk] { return parts_within(walk, kHeldBatch); };
    auto writing = write_held(*stream, held, next_batch, walk);
    auto sent = co_await std::move(writing);
    if (!sent) {
      if (sent.error().kind() == BlobError::Kind::Database) stream->reset(kResetInternal);
      co_return std::unexpected(sent.error());
    }
    auto fin = co_await stream->finish();
    if (!fin) co_return std::unexpected(BlobError::transport(fin.error()));
    co_return BlobResult<void>{};
  }
  // Each batch is read from the store while the one before it is being written, but only once
  // the send buffer has drained below kReadAheadBelow, and only as much as the send budget
  // admits: a peer that reads nothing costs the send buffer's batch and no more, and all the
  // answers of an endpoint together no more than its budget.
  std::uint64_t credit = 0;
  auto first = next_store_batch(*stream, store, blocking_, hash, walk, credit, reads_, false);
  Result<BlobResult<StoreBatch>> batch = co_await std::move(first);
  for (;;) {
    if (!batch) co_return std::unexpected(BlobError::transport(batch.error()));
    if (!*batch) {
      // Collected since the answer began: the peer asks another holder.
      stream->reset(batch->error().kind() == BlobError::Kind::NotFound ? kResetNotFound : kResetInternal);
      co_return std::unexpected(batch->error());
    }
    auto writing = write_store_batch(*stream, std::move(**batch));
    if (walk.done()) {
      auto sent = co_await std::move(writing);
      if (!sent) co_return std::unexpected(BlobError::transport(sent.error()));
      break;
    }
    auto reading = next_store_batch(*stream, store, blocking_, hash, walk, credit, reads_, true);
    auto [sent, following] = co_await (std::move(writing) && std::move(reading));
    if (!sent) co_return std::unexpected(BlobError::transport(sent.error()));
    batch = std::move(following);
  }
  auto fin = co_await stream->finish();
  if (!fin) co_return std::unexpected(BlobError::transport(fin.error()));
  co_return BlobResult<void>{};
}
#pragma GCC diagnostic pop

namespace {

asio::awaitable<void> accept_loop(BlobServer server, BlobServer::AcceptBi accept_bi, std::size_t max_busy) {
  const auto strand = co_await asio::this_coro::executor;
  auto slots = std::make_shared<ServingSlots>(strand);
  for (;;) {
    // Further streams wait in the transport, which bounds how many the peer may open.
    while (slots->busy >= max_busy) {
      std::error_code ec;
      slots->freed.expires_at(asio::steady_timer::time_point::max());
      co_await slots->freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto stream = co_await accept_bi();
    if (!stream) co_return;
    ++slots->busy;
    asio::co_spawn(strand, serve_detached(server, std::move(*stream), slots), asio::detached);
  }
}

}  // namespace

asio::awaitable<void> BlobServer::serve(AcceptBi accept_bi) const {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const std::size_t max_busy = std::max<std::size_t>(limits_.streams_per_connection, 1);
  co_await asio::co_spawn(strand, accept_loop(*this, std::move(accept_bi), max_busy), asio::use_awaitable);
}

}  // namespace store_transport

// Byte-range reads: the file range mapped onto segment pieces, up to segments_in_flight of
// them read at once and delivered in order to a writer on the blocking pool; each piece tries
// the sealed chunks it needs from the data shards first, else decodes the whole stripe.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "store_client/data/stripes.h"
#include "store_client/net/runtime_threads.h"
#include "store_client/state/nodes.h"
#include "store_core/log.h"
#include "store_core/rs.h"
#include "store_proto/api_client.h"
#include "store_proto/placement.h"
#include "log_target.h"
#include "net/task.h"
#include "net/task_set.h"

namespace store_client {

namespace {

using detail::kTarget;
constexpr std::uint64_t kChunk = store_core::crypto::kPieceLen;
constexpr std::size_t kRankedExtras = 4;
// The start of a read as a piece of its own, read before the others, so that a reader that
// streams the file has its first bytes after one short piece instead of several whole segments.
constexpr std::uint64_t kLeadPiece = std::uint64_t{1} << 20;

std::string net_text(const NetError& e) {
  std::vector<std::string> causes;
  e.causes(causes);
  std::string text = e.display();
  for (const auto& c : causes) text += ": " + c;
  return text;
}

using Chunks = asio::experimental::concurrent_channel<void(asio::error_code, store_core::ChunkBytes)>;

// Writes what arrives until an empty chunk marks the end (closing the channel would drop what
// it still holds); the first write error ends it.
asio::awaitable<std::expected<void, store_core::IoError>> run_writer(std::shared_ptr<BlockingPool> pool,
                                                                      std::shared_ptr<Chunks> chunks,
                                                                      std::shared_ptr<RangeWriter> writer) {
  for (;;) {
    asio::error_code ec;
    store_core::ChunkBytes bytes = co_await chunks->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || bytes.empty()) break;
    auto held = std::make_shared<store_core::ChunkBytes>(std::move(bytes));
    std::function<std::expected<void, store_core::IoError>()> write = [writer, held]() { return (*writer)(held->span()); };
    auto r = co_await pool->run(std::move(write));
    if (!r) {
      chunks->close();
      co_return r;
    }
  }
  co_return std::expected<void, store_core::IoError>{};
}

struct CloseChunks {
  std::shared_ptr<Chunks> chunks;
  ~CloseChunks() { chunks->close(); }
};

using Opened = std::expected<store_core::ChunkBytes, store_core::CoreError>;

// A run of sealed pieces from piece `first` on, opened into a buffer that is not zero-filled
// first: every byte handed on is written by the opening.
Opened open_pieces(const store_core::FileKey& key, store_core::ByteSpan sealed, std::uint64_t first, std::uint64_t len) {
  auto plain = store_core::ChunkBytes::for_overwrite(sealed.size());
  auto n = store_core::crypto::decrypt_segment_into(key, sealed, first, len, std::span(plain.data(), plain.size()));
  if (!n) return std::unexpected(n.error());
  plain.shrink_to(*n);
  return plain;
}

// The same, a MiB of sealed pieces at a time on several pool threads: a piece read is handed on
// only once it is open, and a segment opened on one thread takes several milliseconds.
Opened open_pieces_on(BlockingPool& pool, const store_core::FileKey& key, store_core::ByteSpan sealed,
                      std::uint64_t first, std::uint64_t len) {
  constexpr std::size_t kPartPieces = 16;
  constexpr std::size_t kPartSealed = kPartPieces * store_core::crypto::kSealedPieceLen;
  constexpr std::size_t kHelpers = 3;
  const std::size_t parts = (sealed.size() + kPartSealed - 1) / kPartSealed;
  if (parts <= 1) return open_pieces(key, sealed, first, len);
  auto plain = store_core::ChunkBytes::for_overwrite(sealed.size());
  std::vector<std::expected<std::size_t, store_core::CoreError>> opened(parts, std::size_t{0});
  pool.run_parts(parts, kHelpers, [&](std::size_t p) {
    const std::size_t at = p * kPartSealed;
    const auto run = sealed.subspan(at, std::min(kPartSealed, sealed.size() - at));
    // Every part but the last holds whole pieces, so its plaintext starts where the pieces before it end.
    const std::span<std::uint8_t> out(plain.data() + p * kPartPieces * store_core::crypto::kPieceLen, run.size());
    opened[p] = store_core::crypto::decrypt_segment_into(key, run, first + p * kPartPieces, len, out);
  });
  std::size_t n = 0;
  for (const auto& o : opened) {
    if (!o) {
      store_core::secure_zero(plain.data(), plain.size());
      return std::unexpected(o.error());
    }
    n += *o;
  }
  plain.shrink_to(n);
  return plain;
}

// Bytes [from, to) of an opened run: from its first byte, the run itself cut down (the last
// piece's padding, or the rest of the segment, dropped); else a copy.
store_core::ChunkBytes cut(store_core::ChunkBytes plain, std::uint64_t from, std::uint64_t to) {
  if (from == 0) {
    plain.shrink_to(static_cast<std::size_t>(to));
    return plain;
  }
  return store_core::ChunkBytes::copy_of(
      plain.span().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

}  // namespace

std::vector<std::vector<PlacementNode>> Stripes::shard_holders(const store_core::Stripe& stripe,
                                                               const NodeRegistrySnapshot& snapshot) {
  const std::size_t n = stripe.shard_hashes.size();
  std::vector<std::vector<PlacementNode>> out =
      store_proto::placement::stripe_candidates(snapshot.active, stripe.hash.bytes, n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& list = out[i];
    std::set<PeerId> seen;
    for (const auto& p : list) seen.insert(p.node_id);
    std::size_t extras = 0;
    for (const PlacementNode* p : store_proto::placement::rank(snapshot.nodes, stripe.hash.bytes, i)) {
      if (extras == kRankedExtras) break;
      ++extras;
      if (seen.insert(p->node_id).second) list.push_back(*p);
    }
  }
  return out;
}

asio::awaitable<std::expected<std::uint64_t, ClientError>> Stripes::read_file_range(
    store_core::FileRecord record, store_core::Manifest manifest, std::uint64_t offset,
    std::optional<std::uint64_t> length, RangeWriter writer) {
  // Opening the packets of a download keeps more than one of the runtime's threads busy.
  const auto ex = co_await asio::this_coro::executor;
  const MoreThreads more(ex);
  auto reg = co_await nodes_->load_registry();
  if (!reg) co_return std::unexpected(std::move(reg).error());
  const Duration hedge = (*reg)->params.hedge;
  transfer::ReadPlan plan = transfer::plan_read(record, manifest, offset, length);
  if (!plan.pieces.empty() && plan.pieces.front().end - plan.pieces.front().start > kLeadPiece) {
    FilePiece rest = plan.pieces.front();
    rest.start += kLeadPiece;
    plan.pieces.front().end = rest.start;
    plan.pieces.insert(plan.pieces.begin() + 1, std::move(rest));
  }
  auto self = shared_from_this();
  PieceReader read = [self, hedge](FilePiece piece) {
    return holding(self, self->read_piece(std::move(piece), hedge));
  };
  const std::size_t in_flight = std::max<std::uint64_t>(config_->segments_in_flight, 1);
  std::shared_ptr<BlockingPool> pool(net_, &net_->pool());
  auto total = co_await read_pieces(std::move(plan.pieces), in_flight, std::move(read), std::move(pool),
                                    std::move(writer));
  if (!total) co_return total;
  if (*total != plan.bytes)
    co_return std::unexpected(ClientError::other(fmt::format("прочитано {} байт, ожидалось {}", *total, plan.bytes)));
  co_return total;
}

asio::awaitable<std::expected<std::uint64_t, ClientError>> Stripes::read_pieces(std::vector<FilePiece> pieces,
                                                                                std::size_t in_flight, PieceReader read,
                                                                                std::shared_ptr<BlockingPool> pool,
                                                                                RangeWriter writer) {
  auto ex = co_await asio::this_coro::executor;
  auto chunks = std::make_shared<Chunks>(ex, 2);
  CloseChunks close_chunks{chunks};
  auto held_writer = std::make_shared<RangeWriter>(std::move(writer));
  auto consumer = TaskHandle<std::expected<void, store_core::IoError>>::start(ex, run_writer(pool, chunks, held_writer));
  held_writer.reset();

  in_flight = std::max<std::size_t>(in_flight, 1);
  using PieceTask = TaskHandle<std::expected<store_core::ChunkBytes, ClientError>>;
  std::deque<std::pair<PieceTask, std::uint64_t>> queue;  // with the piece's planned length
  std::size_t next = 0;
  std::uint64_t total = 0;
  // A short first piece goes alone: beside whole segments its few streams would get a small
  // share of the links, and a reader that streams the file waits for it.
  bool lead = pieces.size() > 1 && pieces.front().end - pieces.front().start <= kLeadPiece;
  while (next < pieces.size() || !queue.empty()) {
    while (queue.size() < (lead ? 1 : in_flight) && next < pieces.size()) {
      FilePiece& piece = pieces[next++];
      const std::uint64_t planned = piece.end - piece.start;
      auto work = read(std::move(piece));
      queue.emplace_back(PieceTask::start(ex, std::move(work)), planned);
    }
    auto [task, planned] = std::move(queue.front());
    queue.pop_front();
    lead = false;
    auto r = co_await task.join();
    if (!r) co_return std::unexpected(ClientError::other("задача чтения куска прервана"));
    if (!*r) co_return std::unexpected(std::move(*r).error());
    // A short or long piece would shift every later byte of the file.
    if ((*r)->size() != planned)
      co_return std::unexpected(ClientError::other(fmt::format("прочитано {} байт, ожидалось {}", (*r)->size(), planned)));
    total += planned;
    if ((*r)->empty()) continue;
    asio::error_code ec;
    co_await chunks->async_send(asio::error_code{}, std::move(**r), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the writer failed; its error is reported below
  }
  {
    asio::error_code ec;
    co_await chunks->async_send(asio::error_code{}, store_core::ChunkBytes{}, asio::redirect_error(asio::use_awaitable, ec));
  }
  auto written = co_await consumer.join();
  if (!written) co_return std::unexpected(ClientError::other("задача записи прервана"));
  if (!*written) co_return std::unexpected(ClientError::io(std::move(*written).error()));
  co_return total;
}

namespace transfer {

ReadPlan plan_read(const store_core::FileRecord& record, const store_core::Manifest& manifest, std::uint64_t offset,
                   std::optional<std::uint64_t> length) {
  std::vector<std::uint64_t> sizes;
  std::uint64_t base = 0;
  std::uint64_t file_size = 0;
  if (manifest.packed) {
    sizes.push_back(manifest.packed->length);
    base = manifest.packed->offset;
    file_size = manifest.packed->length;
  } else {
    for (auto l : manifest.lengths) {
      sizes.push_back(l);
      file_size += l;
    }
  }
  const std::uint64_t start = std::min(offset, file_size);
  std::uint64_t end = file_size;
  if (length) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    end = std::min(*length > max - offset ? max : offset + *length, file_size);
  }
  ReadPlan plan;
  plan.bytes = end > start ? end - start : 0;
  const std::size_t count =
      std::min({record.stripes.size(), manifest.keys.size(), sizes.size(), manifest.lengths.size()});
  std::uint64_t p = 0;
  for (std::size_t j = 0; j < count && start < end; ++j) {
    const std::uint64_t size = sizes[j];
    if (!(p + size <= start || p >= end)) {
      FilePiece piece;
      piece.stripe = record.stripes[j];
      piece.segment_key = manifest.keys[j];
      piece.length = manifest.lengths[j];
      piece.start = base + std::max(start, p) - p;
      piece.end = base + std::min(end, p + size) - p;
      plan.pieces.push_back(std::move(piece));
    }
    p += size;
  }
  return plan;
}

}  // namespace transfer

namespace {

// What a piece read waits for: a span of its ranged read, a whole shard of its stripe read, or
// the stripe read's hedge. Every task it starts sends exactly one, also when it is stopped.
struct Arrival {
  enum class Kind { Span, Shard, Tick };
  Kind kind = Kind::Tick;
  std::size_t index = 0;  // the span's number, or the shard's index
  std::size_t node = 0;   // a shard's: its place in the shard's candidate list
  NetResult<void> span;
  NetResult<store_core::Bytes> shard = std::unexpected(NetError("нет"));
};
using Arrivals = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Arrival>)>;

asio::awaitable<void> hedge_tick(std::shared_ptr<Arrivals> channel, Duration hedge) {
  asio::steady_timer timer(co_await asio::this_coro::executor, hedge);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  channel->try_send(asio::error_code{}, std::make_shared<Arrival>());
}

// The sealed run of a ranged read, each span fetched straight into its place in one buffer that
// every fetch holds (one still running when the read returns ends later). The buffer starts at
// `base` in the stripe's data buffer: at the run's start, or at 0 when it holds all k data
// shards, so that a failed read leaves the spans where the whole-stripe read wants them. Its
// bytes are all written before they are read, so it is not zero-filled first.
struct SealedRun {
  std::vector<store_core::ShardPiece> spans;
  std::uint64_t base = 0;
  std::uint64_t from = 0, to = 0;  // the run in the data buffer
  std::size_t size = 0;
  std::shared_ptr<std::uint8_t[]> bytes;
  // Per span: arrived whole, and whether its shard can stand in for the whole shard.
  std::vector<bool> arrived;
  std::size_t outstanding = 0;

  std::span<std::uint8_t> at(std::uint64_t pos, std::size_t len) const {
    return {bytes.get() + (pos - base), len};
  }
};

// The whole-stripe read's fetches: at most one running per shard index, the first holders of
// the shards first, then the others in candidate order, recently failed holders skipped.
class ShardFetches {
 public:
  ShardFetches(std::shared_ptr<Net> net, const store_core::Stripe& stripe,
               const std::vector<std::vector<PlacementNode>>& holders, Duration limit,
               std::shared_ptr<Arrivals> channel, TaskSet& tasks)
      : net_(std::move(net)), stripe_(stripe), holders_(holders), limit_(limit), channel_(std::move(channel)),
        tasks_(tasks), n_(stripe.shard_hashes.size()), position_(n_, 0), running_(n_, false), have_(n_, false),
        slots_(n_) {}

  // Shard i is in hand already, or coming by another fetch of the read.
  void take(std::size_t i) {
    have_[i] = true;
    ++got_;
  }
  void coming(std::size_t i) {
    running_[i] = true;
    ++active_;
  }
  // That other fetch has ended, with the shard or without it.
  void ended(std::size_t i, bool with_shard) {
    running_[i] = false;
    --active_;
    if (with_shard) {
      if (!have_[i]) take(i);
    } else {
      launch_next();
    }
  }

  bool launch_next() {
    while (counter_ < n_) {
      const std::size_t i = counter_++;
      position_[i] = 1;
      if (have_[i] || running_[i]) continue;
      if (!holders_[i].empty() && !net_->recently_failed(holders_[i][0].node_id)) {
        spawn(i, 0);
        return true;
      }
    }
    for (std::size_t i = 0; i < n_; ++i) {
      if (have_[i] || running_[i]) continue;
      while (position_[i] < holders_[i].size()) {
        const std::size_t at = position_[i]++;
        if (net_->recently_failed(holders_[i][at].node_id)) continue;
        spawn(i, at);
        return true;
      }
    }
    return false;
  }

  // A whole shard has come, or its fetch failed.
  void arrived(Arrival& a) {
    const std::size_t i = a.index;
    running_[i] = false;
    --active_;
    if (a.shard) {
      if (!have_[i]) {
        slots_[i] = std::move(*a.shard);
        take(i);
      }
      return;
    }
    store_core::log::debug(kTarget, "чтение: " + net_text(a.shard.error()),
                           {{"shard", i}, {"node", store_proto::short_form(holders_[i][a.node].node_id)}});
    launch_next();
  }

  // No fetch is running and none can be started: the read cannot get k shards.
  bool stuck() {
    if (active_ != 0 || launch_next()) return false;
    std::string tried;
    std::string got;
    for (std::size_t i = 0; i < n_; ++i) {
      tried += fmt::format("{}{}", i ? "," : "", position_[i]);
      got += have_[i] ? '1' : '0';
    }
    store_core::log::debug(kTarget, "страйп не читается", {{"tried", tried}, {"got", got}});
    return true;
  }

  std::size_t got() const { return got_; }
  std::size_t active() const { return active_; }
  bool has(std::size_t i) const { return have_[i]; }
  std::vector<std::optional<store_core::Bytes>>& slots() { return slots_; }

 private:
  void spawn(std::size_t i, std::size_t at) {
    coming(i);
    auto blob = net_->get_blob(holders_[i][at], stripe_.shard_hashes[i], limit_);
    auto fetch = holding(net_, std::move(blob));
    tasks_.spawn(std::move(fetch), [channel = channel_, i, at](std::optional<NetResult<store_core::Bytes>> r) {
      auto a = std::make_shared<Arrival>();
      a->kind = Arrival::Kind::Shard;
      a->index = i;
      a->node = at;
      a->shard = r ? std::move(*r) : NetResult<store_core::Bytes>(std::unexpected(NetError("задача прервана")));
      channel->try_send(asio::error_code{}, std::move(a));
    });
  }

  std::shared_ptr<Net> net_;
  const store_core::Stripe& stripe_;
  const std::vector<std::vector<PlacementNode>>& holders_;
  Duration limit_;
  std::shared_ptr<Arrivals> channel_;
  TaskSet& tasks_;
  std::size_t n_;
  std::vector<std::size_t> position_;
  std::vector<bool> running_;
  std::vector<bool> have_;
  std::vector<std::optional<store_core::Bytes>> slots_;
  std::size_t counter_ = 0;
  std::size_t got_ = 0;
  std::size_t active_ = 0;
};

// A span that arrived stands in for its whole data shard when the bytes it lacks are the length
// prefix or the zero fill, which the stripe's layout fixes: those are written in before decoding.
bool span_is_shard(const store_core::ShardPiece& span, std::uint64_t shard_len, std::uint64_t sealed_end) {
  const std::uint64_t first = span.shard * shard_len;
  const std::uint64_t begin = first + span.offset;
  const std::uint64_t end = begin + span.length;
  return begin <= std::max(first, std::uint64_t{store_core::codec::kLengthPrefix}) &&
         end >= std::min(first + shard_len, sealed_end);
}

// A Reed-Solomon stripe's segment from its data buffer `data` (k shards in place, those in
// `missing` restored there from the others), opened and cut to its length. The transport has
// checked every shard against its hash; the pieces' tags check the restored ones.
Opened open_in_place(BlockingPool& pool, const store_core::Stripe& stripe, const store_core::FileKey& key,
                     std::uint64_t len, std::span<std::uint8_t> data, const std::vector<bool>& in_place,
                     const std::vector<std::optional<store_core::Bytes>>& parity) {
  const std::size_t k = stripe.k;
  const std::size_t shard_len = static_cast<std::size_t>(stripe.shard_len);
  const std::uint64_t sealed = store_core::crypto::sealed_segment_len(len);
  std::vector<store_core::rs::ShardRef> originals;
  std::vector<store_core::rs::ShardRef> recovery;
  std::vector<std::span<std::uint8_t>> places(k);
  bool restoring = false;
  for (std::size_t i = 0; i < k; ++i) {
    const auto shard = data.subspan(i * shard_len, shard_len);
    if (in_place[i]) {
      originals.push_back({i, shard});
    } else {
      places[i] = shard;
      restoring = true;
    }
  }
  for (std::size_t j = 0; j < stripe.m; ++j)
    if (parity[k + j]) recovery.push_back({j, *parity[k + j]});
  if (restoring) {
    store_core::rs::Decoder decoder;
    if (auto d = decoder.decode_into(k, stripe.m, originals, recovery, places); !d)
      return std::unexpected(store_core::CoreError::reed_solomon(d.error().display(), d.error().debug()));
  }
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < store_core::codec::kLengthPrefix; ++i) prefix |= std::uint64_t{data[i]} << (8 * i);
  if (prefix != sealed) return std::unexpected(store_core::CoreError::decrypt());
  auto plain = open_pieces_on(pool, key, data.subspan(store_core::codec::kLengthPrefix, sealed), 0, len);
  if (plain && plain->size() > len) plain->shrink_to(len);
  return plain;
}

}  // namespace

asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> Stripes::read_piece(FilePiece piece, Duration hedge) {
  auto ranged = co_await read_piece_keeping(piece, hedge);
  if (ranged) co_return std::move(*ranged);
  if (ranged.error()) co_return std::unexpected(std::move(*ranged.error()));

  auto slots = co_await read_stripe(piece.stripe, hedge);
  if (!slots) co_return std::unexpected(std::move(slots).error());
  auto held = std::make_shared<std::vector<std::optional<store_core::Bytes>>>(std::move(*slots));
  const store_core::Stripe stripe = piece.stripe;
  const store_core::FileKey key = piece.segment_key;
  const std::uint64_t len = piece.length;
  std::function<Opened()> open = [held, stripe, key, len]() -> Opened {
    std::vector<store_core::ShardSlot> views;
    views.reserve(held->size());
    for (const auto& s : *held) views.push_back(s ? store_core::ShardSlot(store_core::ByteSpan(*s)) : std::nullopt);
    auto sealed = store_core::codec::decode_stripe(stripe, views);
    if (!sealed) return std::unexpected(std::move(sealed).error());
    held->clear();
    if (sealed->size() != store_core::crypto::sealed_segment_len(len)) return std::unexpected(store_core::CoreError::decrypt());
    auto plain = open_pieces(key, *sealed, 0, len);
    if (plain && plain->size() > len) plain->shrink_to(len);
    return plain;
  };
  std::optional<Opened> opened;
  try {
    opened.emplace(co_await net_->pool().run(std::move(open)));
  } catch (const std::exception& e) {
    co_return std::unexpected(ClientError::other(fmt::format("декодирование страйпа: {}", e.what())));
  }
  if (!*opened) co_return std::unexpected(ClientError::format(std::move(*opened).error()));
  store_core::ChunkBytes& plain = **opened;
  // A segment shorter than its record says: never hand out a short piece as success.
  if (plain.size() < piece.end) co_return std::unexpected(ClientError::format(store_core::CoreError::decrypt()));
  co_return cut(std::move(plain), piece.start, piece.end);
}

asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> Stripes::read_range(store_core::Stripe stripe,
                                                                                 store_core::FileKey segment_key,
                                                                                 std::uint32_t length,
                                                                                 std::uint64_t start,
                                                                                 std::uint64_t end) {
  FilePiece piece;
  piece.stripe = std::move(stripe);
  piece.segment_key = segment_key;
  piece.length = length;
  piece.start = start;
  piece.end = end;
  auto r = co_await read_piece_keeping(std::move(piece), std::nullopt);
  if (r) co_return std::move(*r);
  co_return std::unexpected(std::move(*r.error()));
}

asio::awaitable<std::expected<store_core::ChunkBytes, std::optional<ClientError>>> Stripes::read_piece_keeping(
    FilePiece piece, std::optional<Duration> hedge) {
  using Result = std::expected<store_core::ChunkBytes, std::optional<ClientError>>;
  const store_core::Stripe& stripe = piece.stripe;
  const std::uint64_t start = piece.start;
  const std::uint64_t end = piece.end;
  const std::uint64_t length = piece.length;
  // A failure of the ranged read: with a hedge the whole-stripe read follows, without it the
  // failure is the result.
  const auto failed = [&](ClientError e) -> Result {
    if (!hedge) return std::unexpected(std::optional<ClientError>(std::move(e)));
    store_core::log::debug(kTarget, "побайтовое чтение не удалось, качаю страйп целиком: " + e.display());
    return std::unexpected(std::optional<ClientError>());
  };
  if (start >= end) co_return store_core::ChunkBytes{};
  if (end > length) co_return failed(ClientError::other("диапазон за концом сегмента"));
  auto spans = store_core::codec::shard_ranges(stripe, length, start, end);
  if (!spans) co_return failed(ClientError::other(spans.error().display()));
  if (spans->empty()) co_return failed(ClientError::other("диапазон вне страйпа"));
  auto reg = co_await nodes_->load_registry();
  if (!reg) {
    if (!hedge) co_return std::unexpected(std::optional<ClientError>(std::move(reg).error()));
    co_return std::unexpected(std::optional<ClientError>());
  }
  const auto holders = shard_holders(stripe, **reg);
  const std::size_t n = stripe.shard_hashes.size();
  for (const auto& span : *spans)
    if (span.shard >= holders.size()) co_return failed(ClientError::other("диапазон вне страйпа"));

  const std::size_t k = stripe.k;
  const std::uint64_t shard_len = stripe.shard_len;
  SealedRun run;
  run.spans = std::move(*spans);
  run.from = run.spans.front().shard * shard_len + run.spans.front().offset;
  run.to = run.spans.back().shard * shard_len + run.spans.back().offset + run.spans.back().length;
  // A run over every data shard of a Reed-Solomon stripe is read into the whole data buffer:
  // should the ranged read fail, the spans that came stand in for their shards.
  const bool keeps = hedge && stripe.code == store_core::StripeCode::Rs && stripe.m > 0 && n == k + stripe.m &&
                     run.spans.front().shard == 0 && run.spans.back().shard + 1 == k &&
                     k * shard_len <= std::numeric_limits<std::size_t>::max();
  run.base = keeps ? 0 : run.from;
  run.size = static_cast<std::size_t>(keeps ? k * shard_len : run.to - run.from);
  run.bytes = std::make_shared_for_overwrite<std::uint8_t[]>(run.size);
  run.arrived.assign(run.spans.size(), false);

  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Arrivals>(ex, run.spans.size() + n + 2);
  // Whatever is still running when the read returns is stopped then.
  TaskSet fetching(ex);
  for (std::size_t s = 0; s < run.spans.size(); ++s) {
    const auto& span = run.spans[s];
    const auto place = run.at(span.shard * shard_len + span.offset, static_cast<std::size_t>(span.length));
    auto range = net_->fetch_range_into(span.shard, holders[span.shard], stripe.shard_hashes[span.shard], span.offset,
                                        place, config_->node_timeout, s);
    auto held = holding(run.bytes, std::move(range));
    auto fetch = holding(net_, std::move(held));
    fetching.spawn(std::move(fetch), [channel, s](std::optional<std::pair<std::uint64_t, NetResult<void>>> r) {
      auto a = std::make_shared<Arrival>();
      a->kind = Arrival::Kind::Span;
      a->index = s;
      a->span = r ? std::move(r->second) : NetResult<void>(std::unexpected(NetError("задача прервана")));
      channel->try_send(asio::error_code{}, std::move(a));
    });
    ++run.outstanding;
  }
  std::vector<bool> reported(run.spans.size(), false);
  std::optional<ClientError> failure;
  for (std::size_t got = 0; got < run.spans.size();) {
    asio::error_code ec;
    auto a = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !a) co_return failed(ClientError::other(ec.message()));
    reported[a->index] = true;
    --run.outstanding;
    if (!a->span) {
      failure = ClientError::other(net_text(a->span.error()));
      break;
    }
    run.arrived[a->index] = true;
    ++got;
  }
  if (!failure) {
    const std::uint64_t c0 = start / kChunk;
    const auto sealed = run.at(run.from, static_cast<std::size_t>(run.to - run.from));
    std::function<Opened()> open = [pool = &net_->pool(), bytes = run.bytes, sealed, key = piece.segment_key, c0,
                                    length]() { return open_pieces_on(*pool, key, sealed, c0, length); };
    std::optional<Opened> opened;
    try {
      opened.emplace(co_await net_->pool().run(std::move(open)));
    } catch (const std::exception& e) {
      co_return failed(ClientError::other(e.what()));
    }
    if (!*opened) co_return failed(ClientError::other((*opened).error().display()));
    store_core::ChunkBytes& plain = **opened;
    const std::uint64_t from = start - kChunk * c0;
    const std::uint64_t to = end - kChunk * c0;
    if (plain.size() < to)
      co_return failed(ClientError::other(fmt::format("расшифровано {} байт, нужно {}", plain.size(), to)));
    co_return cut(std::move(plain), from, to);
  }
  auto fallback = failed(std::move(*failure));
  if (!keeps) co_return fallback;

  // The whole-stripe read, started with the shards the spans brought: a span still coming is the
  // fetch of its shard, and one that fails is followed by the next fetch as any other.
  ShardFetches shards(net_, stripe, holders, config_->node_timeout, channel, fetching);
  const std::uint64_t sealed_end = store_core::codec::kLengthPrefix + store_core::crypto::sealed_segment_len(length);
  std::vector<bool> stands(run.spans.size(), false);
  for (std::size_t s = 0; s < run.spans.size(); ++s) {
    stands[s] = span_is_shard(run.spans[s], shard_len, sealed_end);
    if (!reported[s]) {
      shards.coming(run.spans[s].shard);
    } else if (run.arrived[s] && stands[s]) {
      shards.take(run.spans[s].shard);
    }
  }
  for (std::size_t i = shards.got() + shards.active(); i < k; ++i) shards.launch_next();
  asio::co_spawn(ex, hedge_tick(channel, *hedge), asio::detached);
  while (shards.got() < k) {
    if (shards.stuck()) co_return std::unexpected(std::optional<ClientError>(ClientError::unreadable(shards.got(), k)));
    asio::error_code ec;
    auto a = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !a) co_return std::unexpected(std::optional<ClientError>(ClientError::other("чтение страйпа: " + ec.message())));
    switch (a->kind) {
      case Arrival::Kind::Tick:
        shards.launch_next();
        shards.launch_next();
        break;
      case Arrival::Kind::Span: {
        const std::size_t s = a->index;
        reported[s] = true;
        --run.outstanding;
        run.arrived[s] = a->span.has_value();
        shards.ended(run.spans[s].shard, run.arrived[s] && stands[s]);
        break;
      }
      case Arrival::Kind::Shard:
        shards.arrived(*a);
        break;
    }
  }
  // The spans still out write into the buffer the shards are restored in: they are stopped, and
  // waited for, first. A stopped fetch ends at once.
  fetching.stop();
  while (run.outstanding > 0) {
    asio::error_code ec;
    auto a = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !a) co_return std::unexpected(std::optional<ClientError>(ClientError::other("чтение страйпа: " + ec.message())));
    if (a->kind != Arrival::Kind::Span) continue;
    reported[a->index] = true;
    --run.outstanding;
  }

  std::vector<bool> in_place(k, false);
  std::vector<bool> from_span(k, false);
  for (std::size_t s = 0; s < run.spans.size(); ++s) {
    const std::size_t i = run.spans[s].shard;
    if (run.arrived[s] && stands[s] && shards.has(i)) from_span[i] = in_place[i] = true;
  }
  auto slots = std::make_shared<std::vector<std::optional<store_core::Bytes>>>(std::move(shards.slots()));
  for (std::size_t i = 0; i < k; ++i)
    if ((*slots)[i]) in_place[i] = true;
  const store_core::FileKey key = piece.segment_key;
  std::function<Opened()> open = [pool = &net_->pool(), stripe, key, length, bytes = run.bytes, size = run.size,
                                  in_place, from_span, slots, sealed_end]() -> Opened {
    const std::span<std::uint8_t> data(bytes.get(), size);
    const std::size_t shard_len = static_cast<std::size_t>(stripe.shard_len);
    for (std::size_t i = 0; i < in_place.size(); ++i) {
      auto shard = data.subspan(i * shard_len, shard_len);
      if (!from_span[i]) {
        if ((*slots)[i]) std::memcpy(shard.data(), (*slots)[i]->data(), shard_len);
        continue;
      }
      // What a span lacks of its shard is the length prefix or the zero fill.
      const std::uint64_t first = i * stripe.shard_len;
      if (i == 0) {
        const std::uint64_t sealed = sealed_end - store_core::codec::kLengthPrefix;
        for (std::size_t b = 0; b < store_core::codec::kLengthPrefix; ++b)
          shard[b] = static_cast<std::uint8_t>(sealed >> (8 * b));
      }
      if (first + shard_len > sealed_end) {
        const std::size_t fill = static_cast<std::size_t>(std::max(sealed_end, first) - first);
        std::memset(shard.data() + fill, 0, shard_len - fill);
      }
    }
    return open_in_place(*pool, stripe, key, length, data, in_place, *slots);
  };
  std::optional<Opened> opened;
  try {
    opened.emplace(co_await net_->pool().run(std::move(open)));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::optional<ClientError>(ClientError::other(fmt::format("декодирование страйпа: {}", e.what()))));
  }
  // A stripe these shards do not restore is read again the way that checks every hash.
  if (!*opened) {
    store_core::log::debug(kTarget, "страйп не собрался из полученных шардов: " + (*opened).error().display());
    co_return std::unexpected(std::optional<ClientError>());
  }
  store_core::ChunkBytes& plain = **opened;
  if (plain.size() < end) co_return std::unexpected(std::optional<ClientError>(ClientError::format(store_core::CoreError::decrypt())));
  co_return cut(std::move(plain), start, end);
}

asio::awaitable<std::expected<std::vector<std::optional<store_core::Bytes>>, ClientError>> Stripes::read_stripe(
    store_core::Stripe stripe, Duration hedge) {
  auto reg = co_await nodes_->load_registry();
  if (!reg) co_return std::unexpected(std::move(reg).error());
  const std::size_t k = stripe.k;
  const auto holders = shard_holders(stripe, **reg);

  auto ex = co_await asio::this_coro::executor;
  // At most one fetch per shard runs, plus one tick.
  auto channel = std::make_shared<Arrivals>(ex, stripe.shard_hashes.size() + 1);
  // Fetches still running once k shards are in (or the read fails) are stopped on return.
  TaskSet fetching(ex);
  ShardFetches shards(net_, stripe, holders, config_->node_timeout, channel, fetching);
  for (std::size_t i = 0; i < k; ++i) shards.launch_next();
  asio::co_spawn(ex, hedge_tick(channel, hedge), asio::detached);
  while (shards.got() < k) {
    if (shards.stuck()) {
      channel->close();
      co_return std::unexpected(ClientError::unreadable(shards.got(), k));
    }
    asio::error_code ec;
    auto received = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !received) co_return std::unexpected(ClientError::other("чтение страйпа: " + ec.message()));
    if (received->kind == Arrival::Kind::Tick) {
      shards.launch_next();
      shards.launch_next();
      continue;
    }
    shards.arrived(*received);
  }
  channel->close();
  co_return std::move(shards.slots());
}

}  // namespace store_client

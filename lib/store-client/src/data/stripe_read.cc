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
#include <deque>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "store_client/data/stripes.h"
#include "store_client/net/runtime_threads.h"
#include "store_client/state/nodes.h"
#include "store_core/log.h"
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

asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> Stripes::read_piece(FilePiece piece, Duration hedge) {
  auto ranged = co_await read_range(piece.stripe, piece.segment_key, piece.length, piece.start, piece.end);
  if (ranged) co_return std::move(*ranged);
  store_core::log::debug(kTarget, "побайтовое чтение не удалось, качаю страйп целиком: " + ranged.error().display());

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
  if (start >= end) co_return store_core::ChunkBytes{};
  if (end > length) co_return std::unexpected(ClientError::other("диапазон за концом сегмента"));
  auto spans = store_core::codec::shard_ranges(stripe, length, start, end);
  if (!spans) co_return std::unexpected(ClientError::other(spans.error().display()));
  if (spans->empty()) co_return std::unexpected(ClientError::other("диапазон вне страйпа"));
  auto reg = co_await nodes_->load_registry();
  if (!reg) co_return std::unexpected(std::move(reg).error());
  const auto holders = shard_holders(stripe, **reg);

  // The pieces lie one after another in the sealed run: each is fetched straight into its place
  // in one buffer, which every fetch holds, since one still running when the read returns ends
  // later. Its bytes are all written before they are read, so it is not zero-filled first.
  std::size_t total = 0;
  for (const auto& span : *spans) total += static_cast<std::size_t>(span.length);
  std::shared_ptr<std::uint8_t[]> sealed = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  auto ex = co_await asio::this_coro::executor;
  using Fetched = std::pair<std::uint64_t, NetResult<void>>;
  using FetchChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Fetched>)>;
  auto results = std::make_shared<FetchChannel>(ex, spans->size());
  // The first failure ends the read: the other spans are stopped when it returns.
  TaskSet fetching(ex);
  std::size_t at = 0;
  for (std::size_t s = 0; s < spans->size(); ++s) {
    const auto& span = (*spans)[s];
    if (span.shard >= holders.size()) co_return std::unexpected(ClientError::other("диапазон вне страйпа"));
    const std::span<std::uint8_t> place(sealed.get() + at, static_cast<std::size_t>(span.length));
    at += place.size();
    auto range = net_->fetch_range_into(span.shard, holders[span.shard], stripe.shard_hashes[span.shard], span.offset,
                                        place, config_->node_timeout, s);
    auto held = holding(sealed, std::move(range));
    auto fetch = holding(net_, std::move(held));
    fetching.spawn(std::move(fetch), [results, s](std::optional<Fetched> r) {
      auto out = std::make_shared<Fetched>(s, NetResult<void>(std::unexpected(NetError("задача прервана"))));
      if (r) out->second = std::move(r->second);
      results->try_send(asio::error_code{}, std::move(out));
    });
  }
  for (std::size_t got = 0; got < spans->size(); ++got) {
    asio::error_code ec;
    auto received = co_await results->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !received) co_return std::unexpected(ClientError::other(ec.message()));
    Fetched& r = *received;
    if (!r.second) {
      results->close();
      co_return std::unexpected(ClientError::other(net_text(r.second.error())));
    }
  }

  const std::uint64_t c0 = start / kChunk;
  std::function<Opened()> open = [pool = &net_->pool(), sealed, total, segment_key, c0, length]() {
    return open_pieces_on(*pool, segment_key, store_core::ByteSpan(sealed.get(), total), c0, length);
  };
  std::optional<Opened> opened;
  try {
    opened.emplace(co_await net_->pool().run(std::move(open)));
  } catch (const std::exception& e) {
    co_return std::unexpected(ClientError::other(e.what()));
  }
  if (!*opened) co_return std::unexpected(ClientError::other((*opened).error().display()));
  store_core::ChunkBytes& plain = **opened;
  const std::uint64_t from = start - kChunk * c0;
  const std::uint64_t to = end - kChunk * c0;
  if (plain.size() < to)
    co_return std::unexpected(ClientError::other(fmt::format("расшифровано {} байт, нужно {}", plain.size(), to)));
  co_return cut(std::move(plain), from, to);
}

namespace {

struct ShardFetched {
  std::size_t shard = 0;
  std::size_t node = 0;  // index in the shard's candidate list
  bool tick = false;
  NetResult<store_core::Bytes> bytes = std::unexpected(NetError("нет"));
};
using ShardChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<ShardFetched>)>;

asio::awaitable<void> hedge_tick(std::shared_ptr<ShardChannel> channel, Duration hedge) {
  asio::steady_timer timer(co_await asio::this_coro::executor, hedge);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto tick = std::make_shared<ShardFetched>();
  tick->tick = true;
  channel->try_send(asio::error_code{}, std::move(tick));
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::optional<store_core::Bytes>>, ClientError>> Stripes::read_stripe(
    store_core::Stripe stripe, Duration hedge) {
  auto reg = co_await nodes_->load_registry();
  if (!reg) co_return std::unexpected(std::move(reg).error());
  const std::size_t n = stripe.shard_hashes.size();
  const std::size_t k = stripe.k;
  const auto holders = shard_holders(stripe, **reg);

  auto ex = co_await asio::this_coro::executor;
  // At most one fetch per shard runs, plus one tick.
  auto channel = std::make_shared<ShardChannel>(ex, n + 1);
  std::vector<std::size_t> position(n, 0);
  std::vector<bool> running(n, false);
  std::vector<std::optional<store_core::Bytes>> slots(n);
  std::size_t counter = 0;
  std::size_t got = 0;
  std::size_t active = 0;
  auto net = net_;
  const Duration limit = config_->node_timeout;
  // Fetches still running once k shards are in (or the read fails) are stopped on return.
  TaskSet fetching(ex);

  const auto spawn = [&](std::size_t i, std::size_t at) {
    running[i] = true;
    ++active;
    auto blob = net->get_blob(holders[i][at], stripe.shard_hashes[i], limit);
    auto fetch = holding(net, std::move(blob));
    fetching.spawn(std::move(fetch), [channel, i, at](std::optional<NetResult<store_core::Bytes>> r) {
      auto f = std::make_shared<ShardFetched>();
      f->shard = i;
      f->node = at;
      f->bytes = r ? std::move(*r) : NetResult<store_core::Bytes>(std::unexpected(NetError("задача прервана")));
      channel->try_send(asio::error_code{}, std::move(f));
    });
  };
  const auto launch_next = [&]() -> bool {
    while (counter < n) {
      const std::size_t i = counter++;
      position[i] = 1;
      if (!holders[i].empty() && !net->recently_failed(holders[i][0].node_id)) {
        spawn(i, 0);
        return true;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (slots[i] || running[i]) continue;
      while (position[i] < holders[i].size()) {
        const std::size_t at = position[i]++;
        if (net->recently_failed(holders[i][at].node_id)) continue;
        spawn(i, at);
        return true;
      }
    }
    return false;
  };

  for (std::size_t i = 0; i < k; ++i) launch_next();
  asio::co_spawn(ex, hedge_tick(channel, hedge), asio::detached);
  while (got < k) {
    if (active == 0 && !launch_next()) {
      std::string tried;
      std::string have;
      for (std::size_t i = 0; i < n; ++i) {
        tried += fmt::format("{}{}", i ? "," : "", position[i]);
        have += slots[i] ? '1' : '0';
      }
      store_core::log::debug(kTarget, "страйп не читается", {{"tried", tried}, {"got", have}});
      channel->close();
      co_return std::unexpected(ClientError::unreadable(got, k));
    }
    asio::error_code ec;
    auto received = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !received) co_return std::unexpected(ClientError::other("чтение страйпа: " + ec.message()));
    ShardFetched& f = *received;
    if (f.tick) {
      launch_next();
      launch_next();
      continue;
    }
    running[f.shard] = false;
    --active;
    if (f.bytes) {
      if (!slots[f.shard]) {
        slots[f.shard] = std::move(*f.bytes);
        ++got;
      }
    } else {
      store_core::log::debug(kTarget, "чтение: " + net_text(f.bytes.error()),
                             {{"shard", f.shard}, {"node", store_proto::short_form(holders[f.shard][f.node].node_id)}});
      launch_next();
    }
  }
  channel->close();
  co_return slots;
}

}  // namespace store_client

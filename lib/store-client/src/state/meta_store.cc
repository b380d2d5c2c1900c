/*
 * Stores and reads metadata blobs addressed by their BLAKE3 hash, with a bounded in-memory cache
 * in front of the network. A write is hashed and cached, then either parked in the caller's batch
 * or passed through flush to store_meta, which asks nodes until enough distinct domains hold it. A
 * batched blob reaches no node until its list is given to flush. A read tries the batch, then the
 * cache, then asks holders one after another, overlapping requests when answers are slow. Cache
 * state is guarded by meta_mu_; results of spawned work travel through shared slots, because that
 * work can outlive the coroutine that started it.
 */
#include "store_client/state/meta_store.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "store_client/state/nodes.h"
#include "store_core/blake3.h"
#include "store_core/debug.h"
#include "store_core/log.h"
#include "store_proto/api_client.h"
#include "store_proto/placement.h"
#include "net/latch.h"
#include "net/task.h"
#include "net/task_set.h"
#include "log_target.h"

namespace store_client {

using store_core::Bytes;
using store_proto::CtlRequest;
using store_proto::CtlResponse;

namespace {

using detail::kTarget;
// Upper bound on blobs stored at the same time by one flush: 70 blobs go out as rounds of 32, 32
// and 6.
constexpr std::size_t kFlushChunk = 32;

std::string outcome_text(const NetResult<CtlResponse>& r) {
  if (r) return store_core::debug_text(*r);
  std::vector<std::string> causes;
  r.error().causes(causes);
  std::string out = r.error().display();
  for (const auto& c : causes) out += ": " + c;
  return out;
}

using FetchDone = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;

// One slot per holder, at the same index as in the holder list. The channel carries only that
// index; the answer itself waits here under mu.
struct FetchSlots {
  std::mutex mu;
  std::vector<std::optional<NetResult<Bytes>>> results;
};

// The largest size_t, which no holder index can reach, so one channel can carry both ticks and
// answers.
constexpr std::size_t kTick = static_cast<std::size_t>(-1);

// Shared by the reading coroutine and its timer: stop is set once when the read ends, queued is
// raised by the timer and lowered by the reader.
struct Ticks {
  std::atomic<bool> stop{false};
  // At most one tick waits in the channel, so answers always find room.
  std::atomic<bool> queued{false};
};

// Runs detached and owns its state through shared pointers, so it may outlive the read. It notices
// stop only when the timer wakes, up to one period later.
asio::awaitable<void> hedge_ticks(std::shared_ptr<FetchDone> done, std::shared_ptr<Ticks> ticks,
                                  std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ticks->stop.load()) {
    timer.expires_after(period);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The read may have finished during the wait, so stop is tested again before sending.
    if (ticks->stop.load()) break;
    // exchange returns the old value: a tick is sent only if the previous one has been taken out.
    // A slow reader therefore finds one tick, not a backlog.
    if (!ticks->queued.exchange(true)) done->try_send(asio::error_code{}, kTick);
  }
}

using MetaItems = std::vector<std::pair<Hash, MetaBatch::Blob>>;

// Each store shares the list: a flush whose wait is cancelled returns while they still run.
asio::awaitable<std::expected<void, ClientError>> store_into(std::shared_ptr<MetaStore> self,
                                                             std::shared_ptr<const MetaItems> items, std::size_t i) {
  // The references point into the shared list, which the by-value items parameter keeps alive for
  // as long as this coroutine runs.
  const auto& [hash, blob] = (*items)[i];
  co_return co_await self->store_meta(hash, blob.get());
}

}  // namespace

MetaStore::MetaStore(std::shared_ptr<Net> net, std::shared_ptr<const ClientConfig> config, std::shared_ptr<Nodes> nodes)
    : net_(std::move(net)), config_(std::move(config)), nodes_(std::move(nodes)) {}

std::optional<Bytes> MetaStore::batch_lookup(const BatchRef& batch, const Hash& hash) {
  if (!batch) return std::nullopt;
  return batch->get(hash);
}

void MetaStore::cache_meta(const Hash& hash, const Bytes& blob) {
  // Tested here as well as in the overload below, so that a blob too large to be cached is not
  // copied first.
  if (blob.size() > kMetaCacheBlobMax) return;
  cache_meta(hash, std::make_shared<const Bytes>(blob));
}

// Evicts in insertion order; a lookup does not renew an entry. The queue, the map and the byte
// total have to change together under the lock, or the limits are measured against the wrong size.
void MetaStore::cache_meta(const Hash& hash, MetaBatch::Blob blob) {
  if (blob->size() > kMetaCacheBlobMax) return;
  std::lock_guard lock(meta_mu_);
  // A second insert of the same hash would queue it twice and count its bytes twice. Equal hashes
  // mean equal content, so keeping the first loses nothing.
  if (meta_cache_.contains(hash)) return;
  // Drops the oldest until both limits leave room. With a 100-byte limit, 90 bytes held and a
  // 20-byte blob, entries go until at most 80 bytes remain. The empty-queue test ends the loop
  // when nothing is left to drop.
  while (!meta_cache_order_.empty() &&
         (meta_cache_.size() >= kMetaCacheEntriesMax || meta_cache_bytes_ + blob->size() > kMetaCacheBytesMax)) {
    auto oldest = meta_cache_.find(meta_cache_order_.front());
    meta_cache_order_.pop_front();
    if (oldest == meta_cache_.end()) continue;
    meta_cache_bytes_ -= oldest->second->size();
    meta_cache_.erase(oldest);
  }
  // Read the size before the last line moves the pointer away.
  meta_cache_bytes_ += blob->size();
  meta_cache_order_.push_back(hash);
  meta_cache_.emplace(hash, std::move(blob));
}

std::optional<Bytes> MetaStore::cached_meta(const Hash& hash) const {
  std::lock_guard lock(meta_mu_);
  auto it = meta_cache_.find(hash);
  if (it == meta_cache_.end()) return std::nullopt;
  return *it->second;
}

std::pair<std::size_t, std::uint64_t> MetaStore::meta_cache_size() const {
  std::lock_guard lock(meta_mu_);
  return {meta_cache_.size(), meta_cache_bytes_};
}

asio::awaitable<std::expected<Hash, ClientError>> MetaStore::put_meta(Bytes bytes, BatchRef batch) {
  co_return co_await put_meta(std::make_shared<const Bytes>(std::move(bytes)), std::move(batch));
}

// The blob enters the cache before any node has it, so a read through this object can find it at
// once. With a batch the hash comes back without network traffic; without one the call waits for
// the store and reports its failure.
asio::awaitable<std::expected<Hash, ClientError>> MetaStore::put_meta(MetaBatch::Blob bytes, BatchRef batch) {
  const Hash hash = store_core::blake3::hash(*bytes);
  cache_meta(hash, bytes);
  if (batch) {
    batch->put(hash, std::move(bytes));
    co_return hash;
  }
  std::vector<std::pair<Hash, MetaBatch::Blob>> one;
  one.emplace_back(hash, std::move(bytes));
  auto r = co_await flush(std::move(one));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return hash;
}

asio::awaitable<std::expected<void, ClientError>> MetaStore::flush(std::vector<std::pair<Hash, Bytes>> list) {
  std::vector<std::pair<Hash, MetaBatch::Blob>> shared;
  shared.reserve(list.size());
  for (auto& [h, b] : list) shared.emplace_back(h, std::make_shared<const Bytes>(std::move(b)));
  co_return co_await flush(std::move(shared));
}

// Rounds run in sequence, blobs within a round at the same time. A round is waited for in full;
// then the first error in list order is returned and later rounds are not started, though blobs
// already stored stay on their nodes.
asio::awaitable<std::expected<void, ClientError>> MetaStore::flush(std::vector<std::pair<Hash, MetaBatch::Blob>> list) {
  if (list.empty()) co_return std::expected<void, ClientError>{};
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  const auto items = std::make_shared<const MetaItems>(std::move(list));
  for (std::size_t start = 0; start < items->size(); start += kFlushChunk) {
    const std::size_t end = std::min(items->size(), start + kFlushChunk);
    // Owned jointly with the completion handlers, which may still write here after a cancelled
    // wait has ended this coroutine.
    auto slots = std::make_shared<std::vector<std::optional<std::expected<void, ClientError>>>>(end - start);
    auto done = std::make_shared<Latch>(ex, end - start);
    for (std::size_t i = start; i < end; ++i) {
      // The handler counts down after an exception too, turning it into an error result; otherwise
      // one throwing store would leave the latch waiting forever.
      asio::co_spawn(ex, store_into(self, items, i),
                     [slots, done, i, start](std::exception_ptr err, std::expected<void, ClientError> r) {
                       (*slots)[i - start] =
                           err ? std::expected<void, ClientError>(std::unexpect, ClientError::other("внутренняя ошибка"))
                               : std::move(r);
                       done->count_down();
                     });
    }
    auto waited = co_await done->wait();
    if (!waited) co_return std::unexpected(ClientError::other(waited.error().display()));
    for (auto& s : *slots) {
      if (!s) co_return std::unexpected(ClientError::other("внутренняя ошибка"));
      if (!*s) co_return std::unexpected(std::move(*s).error());
    }
  }
  co_return std::expected<void, ClientError>{};
}

// The blob is passed as a plain pointer, so the caller must keep it alive until this finishes;
// store_into does so through its shared list.
asio::awaitable<std::expected<void, ClientError>> MetaStore::store_meta(Hash hash, const Bytes* blob) {
  auto reg = co_await nodes_->load_registry();
  if (!reg) co_return std::unexpected(std::move(reg).error());
  const NodeRegistrySnapshot& snap = **reg;
  // The request sent below names a hash, a size and this client's address, not the bytes. The blob
  // therefore has to be on offer locally before the first request and stay so until the last round
  // is over.
  auto staged = co_await net_->add_blob(*blob);
  if (!staged) {
    std::vector<std::string> causes;
    staged.error().causes(causes);
    co_return std::unexpected(ClientError::other(staged.error().display(), std::move(causes)));
  }
  const std::size_t copies = std::size_t{snap.params.m} + 1;
  const auto candidates = store_proto::placement::providers(snap.active, hash.bytes, copies);
  // n is the number of copies aimed for, required the number that counts as success. Without
  // overrides, m = 4 and t = 1 give 5 and 3; with only four candidates n drops to 4 while required
  // stays 3.
  std::uint64_t n = config_->meta_copies.value_or(copies);
  n = std::min<std::uint64_t>(n, candidates.size());
  const std::uint64_t required = config_->meta_quorum.value_or(std::uint64_t{snap.params.t} + 2);

  // Counts domains rather than nodes, so two nodes in one domain make a single copy.
  std::set<std::string> holders;
  bool quota = false;
  // Marks the first candidate not yet asked. Those beyond n are spares, used to replace failures.
  std::size_t cursor = std::min<std::size_t>(n, candidates.size());
  std::vector<PlacementNode> targets(candidates.begin(), candidates.begin() + cursor);
  while (!targets.empty()) {
    CtlRequest::Store store;
    store.hash = hash;
    store.size = blob->size();
    store.kind = store_proto::StoreKind(store_proto::StoreKind::Meta{});
    store.providers = {net_->self_addr()};
    CtlRequest request(std::move(store));
    auto results = co_await nodes_->ctl_request_many(targets, std::move(request), config_->store_timeout);
    std::size_t failures = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& r = results[i];
      const PlacementNode& node = targets[i];
      if (r && (r->is<CtlResponse::Stored>() || r->is<CtlResponse::StoredDeleteOnly>())) {
        // A store into a domain already counted adds nothing to the quorum, so it is treated as a
        // failure to bring in another candidate.
        if (!holders.insert(node.domain).second) ++failures;
        if (const auto* d = r->get_if<CtlResponse::StoredDeleteOnly>()) nodes_->warn_delete_only(d->meta_left);
        continue;
      }
      ++failures;
      if (r && r->is<CtlResponse::QuotaExceeded>()) quota = true;
      if (r) {
        // The node refused because of the registry version. Invalidation helps later loads; this
        // call carries on with the snapshot it already has.
        if (const auto* v = r->get_if<CtlResponse::DeniedVersion>()) nodes_->invalidate_registry(v->registry_version);
      }
      store_core::log::debug(kTarget, fmt::format("мета {}: {}", hash.to_string(), outcome_text(r)),
                             {{"node", store_proto::short_form(node.node_id)}});
    }
    // Each further round asks as many spares as there were failures. With n = 5 and three new
    // domains, one repeated domain and one error, two more are asked; if only one spare is left,
    // one is. With none left targets becomes empty and the loop ends.
    if (holders.size() >= n || failures == 0) break;
    const std::size_t next = std::min(failures, candidates.size() - cursor);
    targets.assign(candidates.begin() + cursor, candidates.begin() + cursor + next);
    cursor += next;
  }
  net_->release_blob(hash);
  // Fewer than n copies is still success once required is met. Below that, a quota refusal from
  // any node takes precedence over the plain quorum error.
  if (holders.size() >= required) co_return std::expected<void, ClientError>{};
  if (quota) co_return std::unexpected(ClientError::quota_exceeded());
  co_return std::unexpected(ClientError::quorum(holders.size(), required));
}

asio::awaitable<std::expected<Bytes, ClientError>> MetaStore::fetch_meta(Hash hash, BatchRef batch) {
  auto shared = co_await fetch_shared(hash, std::move(batch));
  if (!shared) co_return std::unexpected(std::move(shared).error());
  // Copies the bytes because the blob may be shared with the cache or the batch.
  co_return Bytes(**shared);
}

// Returns the first successful answer. Holders are asked one by one, the next being added when one
// fails or when a tick finds the read still waiting, so a slow node delays the read by about one
// hedge period and not by its full timeout.
asio::awaitable<std::expected<MetaBatch::Blob, ClientError>> MetaStore::fetch_shared(Hash hash, BatchRef batch) {
  MetaBatch::Blob held = batch ? batch->get_shared(hash) : nullptr;
  if (!held) {
    std::lock_guard lock(meta_mu_);
    if (auto it = meta_cache_.find(hash); it != meta_cache_.end()) held = it->second;
  }
  if (held) co_return held;
  auto reg = co_await nodes_->load_registry();
  if (!reg) co_return std::unexpected(std::move(reg).error());
  const NodeRegistrySnapshot& snap = **reg;

  const std::size_t count = config_->meta_copies.value_or(std::uint64_t{snap.params.m} + 1);
  std::vector<PlacementNode> holders;
  std::set<PeerId> seen;
  // Preferred places come first, then the remaining ranked nodes as a fallback. A place may be
  // empty, and seen keeps a node that appears in both lists from being asked twice.
  for (auto& p : store_proto::placement::place(snap.nodes, hash.bytes, count)) {
    if (p && seen.insert(p->node_id).second) holders.push_back(std::move(*p));
  }
  for (const PlacementNode* p : store_proto::placement::rank(snap.nodes, hash.bytes, 0)) {
    if (seen.insert(p->node_id).second) holders.push_back(*p);
  }
  // Nodes that failed recently move to the back but stay in the list, so they are still asked if
  // the others do not deliver. The partition is stable, which keeps the placement order within
  // both groups.
  std::stable_partition(holders.begin(), holders.end(),
                        [&](const PlacementNode& p) { return !net_->recently_failed(p.node_id); });
  if (holders.empty()) co_return std::unexpected(ClientError::meta_unavailable(hash, ClientError::Miss::Unreached));

  auto ex = co_await asio::this_coro::executor;
  auto slots = std::make_shared<FetchSlots>();
  slots->results.resize(holders.size());
  // One place per holder plus one for a waiting tick: three holders need four. The senders use
  // try_send and ignore its result, so a smaller channel could lose an answer and leave the loop
  // waiting.
  auto done = std::make_shared<FetchDone>(ex, holders.size() + 1);
  std::size_t next = 0;
  std::size_t in_flight = 0;
  // Whatever still runs when this returns is stopped: one answer is all the read needs.
  TaskSet asking(ex);
  // Only a blob that every asked holder says it lacks is absent; a time limit or a dead node
  // leaves it unreached.
  bool absent = true;
  // Callers must first check that next is within holders. The index is captured before next
  // advances, so the answer lands in the slot of the node that was asked.
  const auto ask = [&] {
    auto get = holding(net_, net_->get_blob(holders[next], hash, config_->node_timeout));
    asking.spawn(std::move(get), [slots, done, index = next](std::optional<NetResult<Bytes>> r) {
      {
        std::lock_guard lock(slots->mu);
        slots->results[index] = r ? std::move(*r) : NetResult<Bytes>(std::unexpected(NetError("задача прервана")));
      }
      // The channel holds one message per holder, so this never waits.
      done->try_send(asio::error_code{}, index);
    });
    ++next;
    ++in_flight;
  };
  ask();
  // Ticks arrive through the same channel as answers: racing a receive against a timer could
  // drop an answer that came in as the timer fired.
  auto ticks = std::make_shared<Ticks>();
  asio::co_spawn(ex, hedge_ticks(done, ticks, snap.params.hedge), asio::detached);
  // A destructor covers every way out, including the early return with a blob and an exception.
  struct StopTicks {
    std::shared_ptr<Ticks> ticks;
    ~StopTicks() { ticks->stop.store(true); }
  } stop_ticks{ticks};
  while (in_flight > 0) {
    asio::error_code ec;
    const std::size_t got = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Answers can no longer be received, so absence cannot be established.
      absent = false;
      break;
    }
    if (got == kTick) {
      // Lowered first so the timer can queue its next tick. A tick answers no request, so
      // in_flight is not reduced. With a 200 ms period and a silent first holder, the second is
      // asked at about 200 ms and the third at 400 ms, while earlier requests keep running.
      ticks->queued.store(false);
      if (next < holders.size()) ask();
      continue;
    }
    const std::size_t index = got;
    --in_flight;
    NetResult<Bytes> r = std::unexpected(NetError("внутренняя ошибка"));
    {
      std::lock_guard lock(slots->mu);
      if (slots->results[index]) r = std::move(*slots->results[index]);
    }
    if (r) {
      auto blob = std::make_shared<const Bytes>(std::move(*r));
      cache_meta(hash, blob);
      co_return blob;
    }
    // One failure of any other kind settles it: two holders that lack the blob and one that times
    // out give Unreached, not Absent.
    if (!r.error().absent()) absent = false;
    std::vector<std::string> causes;
    r.error().causes(causes);
    std::string text = r.error().display();
    for (const auto& c : causes) text += ": " + c;
    store_core::log::debug(kTarget, fmt::format("мета {}: {}", hash.to_string(), text),
                           {{"node", store_proto::short_form(holders[index].node_id)}});
    // A failure brings in the next holder at once, without waiting for a tick. This also means
    // in_flight can reach zero through failures only after the whole list has been asked.
    if (next < holders.size()) ask();
  }
  co_return std::unexpected(
      ClientError::meta_unavailable(hash, absent ? ClientError::Miss::Absent : ClientError::Miss::Unreached));
}

// No hash stands for an empty directory and needs no network. Otherwise the shared blob is decoded
// in place, without the copy fetch_meta would make.
asio::awaitable<std::expected<store_core::Dir, ClientError>> MetaStore::read_meta(std::optional<Hash> dir,
                                                                                 BatchRef batch) {
  if (!dir) co_return store_core::Dir{};
  auto blob = co_await fetch_shared(*dir, std::move(batch));
  if (!blob) co_return std::unexpected(std::move(blob).error());
  auto decoded = store_core::format::decode_dir(**blob);
  if (!decoded) co_return std::unexpected(ClientError(std::move(decoded).error()));
  co_return std::move(*decoded);
}

}  // namespace store_client

// Stripe write: stage the shards, one shard store per index, the quorum over distinct failure
// domains, and the tail that keeps the staged shards until every store has finished.

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "net/latch.h"
#include "net/task.h"
#include "store_client/data/stripes.h"
#include "store_client/net/background.h"
#include "store_client/state/nodes.h"
#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_core/log.h"
#include "store_proto/api_client.h"
#include "store_proto/placement.h"
#include "log_target.h"

namespace store_client {

using store_proto::CtlResponse;

namespace {

using detail::kTarget;
// Shards up to this size are staged without a permit.
constexpr std::uint64_t kPermitFreeShard = 65'536;
// Counts repeats, not passes: the retry loops test it before incrementing, so passes run with
// rewrites at 0, 1 and 2. A third pass that still asks for a rewrite ends in a quorum error.
constexpr int kMaxRewrites = 2;

using OutcomeChannel = asio::experimental::concurrent_channel<void(asio::error_code, ShardStoreOutcome)>;

std::string store_outcome_text(const NetResult<CtlResponse>& r) {
  if (r) return fmt::format("Ok({})", store_core::debug_text(*r));
  return fmt::format("Err({})", r.error().debug());
}

double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The part of a segment's length not yet reported; never more than what is left, so the
// reports of one segment add up to its length whatever the passes.
std::uint64_t left_of(std::uint64_t len, std::uint64_t counter_before) { return len - std::min(counter_before, len); }

}  // namespace

// Gives a staging permit back once; a moved-from or empty one does nothing.
struct StagingPermit {
  std::shared_ptr<Stripes::Semaphore> sem;
  // Points into the owning Stripes, so that object must outlive a held permit.
  std::atomic<std::uint64_t>* in_use = nullptr;
  // Copying the struct copies this flag too, so whoever hands a permit over has to clear it on the
  // source, or the slot would be given back twice.
  bool held = false;

  // The semaphore is a bounded channel in which each buffered message is a taken slot, so
  // receiving one message frees a slot for a waiting sender. The counter drops before the slot is
  // freed and rises only after one is taken, so it does not exceed the number of permits.
  void release() {
    if (!held) return;
    held = false;
    in_use->fetch_sub(1);
    sem->try_receive([](asio::error_code, bool) {});
  }
};

// The capacity is at least 1 because a channel with no buffer makes a sender wait for a receiver,
// and a permit is received back only by its holder: with 0 the first large stripe would wait
// forever. staging_ reads net_ and config_ rather than the moved-from parameters, so both members
// must be initialised before it.
Stripes::Stripes(std::shared_ptr<Net> net, std::shared_ptr<const ClientConfig> config, std::shared_ptr<Nodes> nodes,
                 std::shared_ptr<Epochs> epochs, std::shared_ptr<Background> background)
    : net_(std::move(net)),
      config_(std::move(config)),
      nodes_(std::move(nodes)),
      epochs_(std::move(epochs)),
      background_(std::move(background)),
      staging_(std::make_shared<Semaphore>(net_->executor(), std::max<std::uint64_t>(config_->staging_permits, 1))) {}

// Tries the candidates in order and returns at the first node that takes the shard, dropping what
// earlier nodes refused with. If none takes it, a newer registry version outranks a quota refusal,
// because the caller can act on it by placing the stripe again; anything else becomes Failed.
asio::awaitable<ShardStoreOutcome> Stripes::store_shard(ShardStore task) {
  auto self = shared_from_this();
  std::optional<store_proto::VersionNo> newer;
  bool quota = false;
  const Duration pause = std::min(config_->retry_wait, kMaxStoreRetryPause);
  for (const auto& node : task.candidates) {
    const std::string who = store_proto::short_form(node.node_id);
    // The second attempt is reached only through the continue below, when the node's registry is
    // behind; the other refusals move on to the next candidate.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Built afresh for each attempt, since the call consumes the request. The provider is this
      // client's own address, which is why the shard has to stay staged while the store runs.
      store_proto::CtlRequest::Store store;
      store.hash = task.hash;
      store.size = task.length;
      store.kind = store_proto::StoreKind(task.key);
      store.providers = {net_->self_addr()};
      store_proto::CtlRequest request(std::move(store));
      auto r = co_await nodes_->ctl_request(node, std::move(request), config_->store_timeout);
      if (r && r->is<CtlResponse::Stored>()) co_return shard_outcome::Stored{node.domain};
      if (r) {
        // A delete-only answer still counts as stored; the node is merely flagged with a warning.
        if (const auto* d = r->get_if<CtlResponse::StoredDeleteOnly>()) {
          nodes_->warn_delete_only(d->meta_left);
          co_return shard_outcome::Stored{node.domain};
        }
        if (const auto* v = r->get_if<CtlResponse::DeniedVersion>()) {
          // With placement_version 7, an answer of 9 is remembered and the next candidate is
          // tried, while 5 earns one pause and a repeat on the same node. A second 5, or an answer
          // of 7, falls through to the log line and the next candidate.
          const auto& got = v->registry_version;
          if (got > task.placement_version) {
            if (!newer || got > *newer) newer = got;
            store_core::log::debug(kTarget, "Store: реестр узла новее",
                                   {{"node", who}, {"shard", task.shard_index}, {"version", got.to_string()}});
            break;
          }
          if (got < task.placement_version && attempt == 0) {
            store_core::log::debug(kTarget, "Store: реестр узла старше, повтор",
                                   {{"node", who}, {"shard", task.shard_index}, {"version", got.to_string()}});
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
          }
        }
        if (r->is<CtlResponse::QuotaExceeded>()) quota = true;
      }
      store_core::log::debug(kTarget, fmt::format("Store: {}", store_outcome_text(r)),
                             {{"node", who}, {"shard", task.shard_index}});
      break;
    }
  }
  if (newer) co_return shard_outcome::NewerRegistry{*newer};
  if (quota) co_return shard_outcome::QuotaExceeded{};
  co_return shard_outcome::Failed{};
}

// Runs one pass: starts a store for each shard at once, then reads outcomes as they arrive. It
// returns as soon as enough distinct domains have answered, leaving the slower stores running; the
// returned latch tells when they are done. Without a quorum it returns only after the stores have
// ended, so the caller may release the blobs immediately.
asio::awaitable<std::expected<WritePass, ClientError>> Stripes::put_shards(StoreParams params, NodeRegistryPtr snapshot,
                                                                           store_core::Stripe stripe,
                                                                           std::function<void()> on_new_domain) {
  const std::uint64_t need = params.quorum_domains();
  const std::size_t n = stripe.shard_hashes.size();
  auto ex = co_await asio::this_coro::executor;
  // Every store sends exactly one outcome, so a channel of n never blocks a sender.
  auto outcomes = std::make_shared<OutcomeChannel>(ex, std::max<std::size_t>(n, 1));
  auto all_done = std::make_shared<Latch>(ex, n);
  // The key carries the index and the shard count as 8-bit values, so n must not exceed 255.
  const store_core::Hash stripe_key = stripe.stripe_key();
  auto self = shared_from_this();
  // Placement and placement_version below come from the same snapshot, so a node's version answer
  // is compared with the registry that actually chose it.
  auto candidates = store_proto::placement::stripe_candidates(snapshot->active, stripe.hash.bytes, n);
  for (std::size_t i = 0; i < n; ++i) {
    ShardStore task;
    task.candidates = std::move(candidates[i]);
    store_proto::StoreKind::Shard key;
    key.stripe_key = stripe_key;
    key.stripe_hash = stripe.hash;
    key.index = static_cast<std::uint8_t>(i);
    key.shards = static_cast<std::uint8_t>(n);
    key.stripe = stripe;
    task.key = std::move(key);
    task.hash = stripe.shard_hashes[i];
    task.length = stripe.shard_len;
    task.placement_version = snapshot->version;
    task.shard_index = i;
    auto store = self->store_shard(std::move(task));
    // The store may outlive this coroutine once the quorum is met, so it holds the Stripes object,
    // and the handler shares ownership of the channel and the latch.
    asio::co_spawn(ex, holding(self, std::move(store)),
                   [outcomes, all_done](std::exception_ptr err, ShardStoreOutcome outcome) {
                     // A store that throws still sends an outcome and counts down; otherwise the
                     // receive loop and those waiting on the latch would hang. Sending first means
                     // that all outcomes are in the channel by the time the latch opens.
                     if (err) outcome = shard_outcome::Failed{};
                     outcomes->try_send(asio::error_code{}, std::move(outcome));
                     all_done->count_down();
                   });
  }

  std::uint64_t stored = 0;
  std::set<std::string> domains;
  std::uint64_t quota_refusals = 0;
  std::optional<store_proto::VersionNo> newest;
  for (std::size_t received = 0; received < n; ++received) {
    asio::error_code ec;
    ShardStoreOutcome outcome = co_await outcomes->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Shards and domains are counted apart. With need 3 and answers from domains a, a, b, c, the
    // pass ends on the fourth with stored at 4; the second a calls no progress callback.
    if (const auto* s = std::get_if<shard_outcome::Stored>(&outcome)) {
      ++stored;
      if (domains.insert(s->domain).second && on_new_domain) on_new_domain();
    } else if (std::holds_alternative<shard_outcome::QuotaExceeded>(outcome)) {
      ++quota_refusals;
    } else if (const auto* v = std::get_if<shard_outcome::NewerRegistry>(&outcome)) {
      if (!newest || v->version > *newest) newest = v->version;
    }
    // Checked before refusals are weighed, so a quorum wins even when some node reported a newer
    // registry or a full quota.
    if (domains.size() >= need) co_return WritePass(QuorumMet{stored, all_done});
  }
  co_await all_done->wait();
  // One newer version is enough to ask for a rewrite, even beside quota refusals, as a new
  // placement may choose other nodes. The highest version seen is passed on.
  if (newest) co_return WritePass(RewriteWith{*newest});
  if (quota_refusals > 0) co_return std::unexpected(ClientError::quota_exceeded());
  co_return std::unexpected(ClientError::quorum(domains.size(), need));
}

namespace {

// Holds the stripes: the permit counts in them.
asio::awaitable<void> run_tail(std::shared_ptr<Stripes> stripes, std::shared_ptr<Net> net, std::shared_ptr<Latch> drain,
                               std::vector<store_core::Hash> staged, StagingPermit permit) {
  // The latch opens only when the last store of the pass has ended, successful or not. Releasing
  // blobs earlier would take them away from stores still in flight.
  co_await drain->wait();
  for (const auto& h : staged) net->release_blob(h);
  permit.release();
  // Comes last because the permit's counter lives inside this object.
  stripes.reset();
}

}  // namespace

// Stages the shards once and reuses them for up to three placement passes, then hands the blobs
// and the permit to a background tail and returns at quorum. The result is the number of shards
// stored at that moment, which may grow afterwards. Each error return after staging begins must go
// through release_all.
asio::awaitable<std::expected<std::uint64_t, ClientError>> Stripes::store_stripe(StoreParams params,
                                                                                 store_core::EncodedSegment segment,
                                                                                 Progress progress,
                                                                                 std::vector<Bytes> outboards) {
  const store_core::Stripe stripe = segment.stripe;
  const std::uint64_t len = segment.plain_len;
  const std::uint64_t need = params.quorum_domains();
  // Rounded up so that need reports cover the whole length: len 100 with need 3 gives 34, reported
  // as 34, 34 and 32. need is the divisor and must not be zero.
  const std::uint64_t step = (len + need - 1) / need;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);

  const auto start = std::chrono::steady_clock::now();
  StagingPermit permit{staging_, &staging_in_use_, false};
  // A shard of exactly 65536 bytes passes without a permit. The slot is taken before the first
  // blob is added, and held is set only after the send succeeds, so a failed wait gives nothing
  // back.
  if (stripe.shard_len > kPermitFreeShard) {
    asio::error_code ec;
    co_await staging_->async_send(asio::error_code{}, true, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ClientError::other("staging: " + ec.message()));
    permit.held = true;
    staging_in_use_.fetch_add(1);
  }
  const auto staging_start = std::chrono::steady_clock::now();
  const auto t_wait = staging_start - start;

  std::vector<store_core::Hash> staged;
  staged.reserve(segment.shards.size());
  // Works on staged and permit by reference, so after a failure halfway it releases just the blobs
  // added so far. It must not be called once these have been handed to the tail.
  const auto release_all = [&] {
    for (const auto& h : staged) net_->release_blob(h);
    permit.release();
  };
  // Trees are used only when there is one per shard; shards, hashes and outboards are matched by
  // index.
  const bool have_trees = outboards.size() == segment.shards.size();
  for (std::size_t i = 0; i < segment.shards.size(); ++i) {
    std::optional<store_transport::BlobTree> tree;
    if (have_trees) tree = store_transport::BlobTree{stripe.shard_hashes[i], std::move(outboards[i])};
    auto added = co_await net_->add_blob(std::move(segment.shards[i]), std::move(tree));
    if (!added) {
      release_all();
      std::vector<std::string> causes;
      added.error().causes(causes);
      co_return std::unexpected(ClientError::other(added.error().display(), std::move(causes)));
    }
    staged.push_back(*added);
  }
  segment.shards.clear();
  const auto t_add = std::chrono::steady_clock::now() - staging_start;

  // The counter outlives a single pass while the domain set does not. If a first pass reported 68
  // of 100, the next pass's first domain reports 32 and later ones nothing, so a rewrite does not
  // push progress past the length.
  std::function<void()> on_new_domain = [counter, step, len, progress] {
    const std::uint64_t before = counter->fetch_add(step);
    const std::uint64_t report = std::min(step, left_of(len, before));
    if (report > 0 && progress && *progress) (*progress)(report);
  };
  std::optional<QuorumMet> met;
  for (int rewrites = 0;;) {
    // Loaded again on each pass, so the invalidation at the bottom of the loop takes effect before
    // shards are placed anew.
    auto reg = co_await nodes_->load_registry();
    if (!reg) {
      release_all();
      co_return std::unexpected(std::move(reg).error());
    }
    auto pass = co_await put_shards(params, *reg, stripe, on_new_domain);
    if (!pass) {
      release_all();
      co_return std::unexpected(std::move(pass).error());
    }
    if (auto* q = std::get_if<QuorumMet>(&*pass)) {
      met = std::move(*q);
      break;
    }
    const auto version = std::get<RewriteWith>(*pass).version;
    if (rewrites >= kMaxRewrites) {
      release_all();
      co_return std::unexpected(ClientError::quorum(0, need));
    }
    ++rewrites;
    store_core::log::debug(kTarget, "реестр узла новее: страйп пишется заново",
                           {{"stripe", stripe.hash.to_string()}, {"version", version.to_string()}});
    nodes_->invalidate_registry(version);
  }

  const std::uint64_t before = counter->fetch_add(len);
  const std::uint64_t top_up = left_of(len, before);
  if (top_up > 0 && progress && *progress) (*progress)(top_up);
  // The quorum time runs from the start of staging, so it includes t_add but not t_wait.
  store_core::log::debug(kTarget, "страйп загружен",
                         {{"stripe", stripe.hash.to_string()},
                          {"shard_len", std::uint64_t{stripe.shard_len}},
                          {"t_wait", fmt::format("{:.3f}ms", millis(t_wait))},
                          {"t_add", fmt::format("{:.3f}ms", millis(t_add))},
                          {"quorum", fmt::format("{:.3f}ms", millis(std::chrono::steady_clock::now() - staging_start))}});
  // Ownership of the slot moves by hand: the tail gets the held copy and the local one is
  // disarmed. Large stripes therefore keep their slot until the slowest store ends, not just until
  // quorum.
  StagingPermit tail_permit = permit;
  permit.held = false;
  background_->spawn(run_tail(shared_from_this(), net_, met->drain, std::move(staged), tail_permit));
  co_return met->stored;
}

// Stores stripes one after another without staging anything, so the shards must already be
// available from this client. Stops at the first error, leaving earlier stripes written.
asio::awaitable<std::expected<void, ClientError>> Stripes::write_stripe(StoreParams params,
                                                                        std::vector<store_core::Stripe> stripes) {
  const std::uint64_t need = params.quorum_domains();
  for (const auto& stripe : stripes) {
    for (int rewrites = 0;;) {
      auto reg = co_await nodes_->load_registry();
      if (!reg) co_return std::unexpected(std::move(reg).error());
      std::function<void()> nothing;
      auto pass = co_await put_shards(params, *reg, stripe, std::move(nothing));
      if (!pass) co_return std::unexpected(std::move(pass).error());
      if (auto* q = std::get_if<QuorumMet>(&*pass)) {
        auto drain = q->drain;
        // Unlike store_stripe, this waits for the slow stores as well, so no store of this stripe
        // is running when the next one starts or the method returns.
        co_await drain->wait();
        break;
      }
      if (rewrites >= kMaxRewrites) co_return std::unexpected(ClientError::quorum(0, need));
      ++rewrites;
      nodes_->invalidate_registry(std::get<RewriteWith>(*pass).version);
    }
  }
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<std::expected<UploadedSegment, ClientError>> Stripes::upload_segment(store_core::ChunkBytes chunk,
                                                                                     StoreParams params,
                                                                                     Key segment_subkey,
                                                                                     Progress progress) {
  using Encoded = std::expected<store_core::EncodedSegment, store_core::CoreError>;
  // Each shard's blob tree is built while the encoder hashes it; staging takes the outboards.
  struct Trees {
    Encoded encoded;
    std::vector<Bytes> outboards;
  };
  // std::function requires a copyable callable; sharing the chunk lets the closure be copied
  // without duplicating the data.
  auto chunk_ptr = std::make_shared<store_core::ChunkBytes>(std::move(chunk));
  std::function<Trees()> encode = [chunk_ptr, params, segment_subkey]() {
    std::vector<Bytes> outboards;
    const store_core::codec::ShardHasher hasher = [&outboards](std::size_t index, store_core::ByteSpan shard) {
      store_transport::BlobTree tree = store_transport::build_tree(shard);
      // Growing on demand accepts shards in whatever order the encoder reports them. The returned
      // root becomes the shard's hash, which is what lets staging pair it with this outboard.
      if (outboards.size() <= index) outboards.resize(index + 1);
      outboards[index] = std::move(tree.outboard);
      return tree.root;
    };
    auto r = store_core::codec::encode_segment(*chunk_ptr, params.k, params.m, params.clay, segment_subkey, hasher);
    // This coroutine also holds chunk_ptr until the upload ends, so the plaintext is emptied here
    // explicitly rather than kept through the network phase.
    chunk_ptr->clear();
    return Trees{std::move(r), std::move(outboards)};
  };
  std::optional<Trees> coded;
  try {
    coded.emplace(co_await net_->pool().run(std::move(encode)));
  } catch (const std::exception& e) {
    co_return std::unexpected(ClientError::other(fmt::format("кодирование сегмента: {}", e.what())));
  }
  Encoded& encoded = coded->encoded;
  if (!encoded) co_return std::unexpected(ClientError::format(std::move(encoded).error()));
  // These fields are copied out before the encoded segment is moved into store_stripe.
  UploadedSegment out;
  out.stripe = encoded->stripe;
  out.segment_key = encoded->segment_key;
  out.length = encoded->plain_len;
  auto stored = co_await store_stripe(params, std::move(*encoded), std::move(progress), std::move(coded->outboards));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  out.shards_acked = *stored;
  co_return out;
}

}  // namespace store_client

/*
 * Reads the node registry from the control plane, checks it and keeps a snapshot for later
 * callers, and sends control requests to nodes, one at a time or many at once. A registry read
 * gathers pages of one version, accepts that version, verifies each entry, adds the cluster's
 * parameters and only then replaces the cached snapshot. The cache and the accepted version have
 * separate locks; neither is held across a suspension or together with the other. The code
 * parameters and the metadata encoding both start from this read.
 */
#include "store_client/state/nodes.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_core/log.h"
#include "net/latch.h"
#include "log_target.h"

namespace store_client {

using store_proto::ApiRequest;
using store_proto::ApiResponse;
using store_proto::CtlRequest;
using store_proto::CtlResponse;

namespace {

using detail::kTarget;
constexpr std::uint32_t kPageLimit = 10000;
// A read survives this many version changes between its pages and fails at the next.
constexpr int kMaxChanges = 4;

// Below this many entries the signatures are checked in place.
constexpr std::size_t kParallelFrom = 256;

// Whether each view's entry carries the cluster's signature, as received. One Ed25519 check
// per entry is most of a large read, so big registries are split over the blocking pool.
asio::awaitable<std::vector<char>> verify_entries(BlockingPool& pool, std::shared_ptr<const std::vector<store_proto::NodeView>> views,
                                                  store_core::crypto::PublicKey cluster_key) {
  const std::size_t n = views->size();
  // Chars, not vector<bool>: the jobs write neighbouring elements from different threads, which
  // packed bits would turn into a data race. Shared ownership keeps both vectors alive for jobs
  // that are still running if this coroutine is destroyed.
  auto ok = std::make_shared<std::vector<char>>(n, 0);
  auto check = [views, ok, cluster_key](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) (*ok)[i] = (*views)[i].entry.verify(cluster_key).has_value();
  };
  if (n < kParallelFrom) {
    check(0, n);
    co_return std::move(*ok);
  }
  // hardware_concurrency may return 0 when it is unknown; the clamp makes that 2 parts.
  const std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  // Rounded up so the last entries are covered: 257 entries in 8 parts give a step of 33, seven
  // full jobs and one of 26. There are never more jobs than parts, so the channel's capacity holds
  // every completion and try_send has room.
  const std::size_t step = (n + parts - 1) / parts;
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, parts);
  std::size_t jobs = 0;
  for (std::size_t from = 0; from < n; from += step, ++jobs) {
    const std::size_t to = std::min(n, from + step);
    pool.post([check, done, from, to] {
      check(from, to);
      done->try_send(asio::error_code{}, to - from);
    });
  }
  // The results may be read only after every job has reported; the channel also orders the jobs'
  // writes before that read.
  for (std::size_t i = 0; i < jobs; ++i) co_await done->async_receive(asio::use_awaitable);
  co_return std::move(*ok);
}

}  // namespace

Nodes::Nodes(std::shared_ptr<Net> net, std::shared_ptr<store_proto::ApiClient> api,
             std::shared_ptr<const ClientConfig> config)
    : net_(std::move(net)), api_(std::move(api)), config_(std::move(config)) {
  // These ids are the signers against which load_registry checks a registry version.
  for (const auto& n : config_->control_plane) control_ids_.push_back(n.node_id);
}

asio::awaitable<NetResult<CtlResponse>> Nodes::ctl_request(PlacementNode node, CtlRequest request, Duration limit) {
  auto net = net_;
  // Named, not a temporary: g++ 12 destroys a temporary argument of a co_await twice.
  Net::Op<CtlResponse> op = [net, request = std::move(request)](ConnectionPtr c) mutable {
    // The request is moved out here, so this op is good for one call.
    return net->ctl_exchange(std::move(c), std::move(request));
  };
  auto r = co_await net->connect_node<CtlResponse>(node, kCtlAlpn, limit, std::move(op));
  co_return r;
}

// Starts all requests at once, each with its own copy of the request and the full limit, and
// returns the answers in the order of nodes. A failed request becomes an error in its own slot and
// does not stop the others.
asio::awaitable<std::vector<NetResult<CtlResponse>>> Nodes::ctl_request_many(std::vector<PlacementNode> nodes,
                                                                             CtlRequest request,
                                                                             Duration limit) {
  std::vector<NetResult<CtlResponse>> out;
  if (nodes.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  // Each request writes only its own slot; the latch orders those writes before the read below.
  auto slots = std::make_shared<std::vector<std::optional<NetResult<CtlResponse>>>>(nodes.size());
  auto done = std::make_shared<Latch>(ex, nodes.size());
  auto self = shared_from_this();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    asio::co_spawn(ex, self->ctl_request(nodes[i], request, limit),
                   [slots, done, i, self](std::exception_ptr err, NetResult<CtlResponse> r) {
                     (*slots)[i] = err ? NetResult<CtlResponse>(std::unexpected(NetError("внутренняя ошибка")))
                                       : std::move(r);
                     // Reached after an exception too; a request that did not count down would
                     // leave wait() hanging.
                     done->count_down();
                   });
  }
  co_await done->wait();
  for (auto& s : *slots) out.push_back(s ? std::move(*s) : NetResult<CtlResponse>(std::unexpected(NetError::timeout())));
  co_return out;
}

MonoTime Nodes::now() const { return config_->clock ? config_->clock->now() : std::chrono::steady_clock::now(); }

// The flag is set on every call, but the exchange lets just one caller log while the warning flag
// stays set, even when several arrive together.
void Nodes::warn_delete_only(std::uint64_t meta_left) {
  delete_only_.store(true);
  if (warned_delete_only_.exchange(true)) return;
  store_core::log::warn(kTarget, "узел сообщил «только удаление»: метаданные у предела", {{"meta_left", meta_left}});
}

asio::awaitable<std::expected<NodeRegistryPtr, ClientError>> Nodes::load_registry() {
  {
    std::shared_lock lock(registry_mu_);
    if (registry_) {
      const MonoTime t = now();
      // A clock at or behind fetched_at gives age zero instead of a negative age.
      const Duration age = t > registry_->fetched_at ? Duration(t - registry_->fetched_at) : Duration::zero();
      if (age < config_->registry_max_age) co_return registry_;
    }
  }

  std::vector<store_proto::NodeView> views;
  // The version of the first page in this pass; every later page must match it.
  std::optional<store_proto::SignedVersion> held;
  std::optional<PeerId> cursor;
  // The cursors this pass followed: a control plane repeating one would page for ever.
  std::set<PeerId> followed;
  int changes = 0;
  for (;;) {
    // The set holds one cursor for each page already read in this pass, so a pass reads at most
    // kMaxNodeRegistryPages pages. A restart clears it, and the limit on changes bounds the number
    // of passes.
    if (followed.size() >= kMaxNodeRegistryPages)
      co_return std::unexpected(ClientError::rejected("ListNodes: слишком много страниц"));
    ApiRequest request(ApiRequest::ListNodes{cursor, kPageLimit});
    auto answer = co_await api_->call(request);
    if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
    auto* page = answer->get_if<ApiResponse::Nodes>();
    if (!page) co_return std::unexpected(ClientError::rejected(fmt::format("ListNodes: {}", store_core::debug_text(*answer))));
    // A page of another version discards everything gathered, itself included, and reading starts
    // again without a cursor. Four such changes are tolerated, giving at most five passes; the
    // fifth change ends the read with an error.
    if (held && page->version.v != held->v) {
      if (++changes > kMaxChanges) co_return std::unexpected(ClientError::rejected("ListNodes: реестр меняется во время чтения"));
      views.clear();
      held.reset();
      cursor.reset();
      followed.clear();
      continue;
    }
    if (!held) held = page->version;
    for (auto& v : page->nodes) views.push_back(std::move(v));
    if (!page->next) break;
    if (!followed.insert(*page->next).second)
      co_return std::unexpected(ClientError::rejected("ListNodes: курсор повторяется"));
    cursor = page->next;
  }

  {
    // Check and store share one lock, so of two reads finishing together the second is checked
    // against what the first stored. The accepted version stays in place even if a later step of
    // this read fails.
    std::lock_guard lock(accepted_mu_);
    if (auto c = check_node_registry_version(control_ids_, accepted_version_, *held, views); !c)
      co_return std::unexpected(std::move(c).error());
    accepted_version_ = held->v;
  }

  auto all = std::make_shared<const std::vector<store_proto::NodeView>>(std::move(views));
  const std::vector<char> signed_ok = co_await verify_entries(net_->pool(), all, config_->cluster_key);
  auto snapshot = std::make_shared<NodeRegistrySnapshot>();
  for (std::size_t i = 0; i < all->size(); ++i) {
    const auto& view = (*all)[i];
    // Verified as received: the current status the control plane adds is not signed.
    if (!signed_ok[i]) {
      store_core::log::warn(kTarget, "запись реестра без подписи кластера",
                            {{"node", store_proto::short_form(view.entry.record.node_id)}});
      continue;
    }
    auto placed = store_proto::PlacementNode::from_entry(view.current_entry());
    // A record that cannot be turned into a placement node is left out, and the rest of the
    // registry stays usable.
    if (!placed) continue;
    // This copy must come before the move below. Every active node is thus also in nodes, while
    // nodes holds inactive ones as well.
    if (placed->second) snapshot->active.push_back(placed->first);
    snapshot->nodes.push_back(std::move(placed->first));
  }

  // Fetched before the snapshot is published: if this call fails, registry_ is left as it was and
  // no caller sees a snapshot without parameters.
  ApiRequest config_request(ApiRequest::GetConfig{});
  auto config = co_await api_->call(config_request);
  if (!config) co_return std::unexpected(ClientError::control_plane(std::move(config).error()));
  const auto* values = config->get_if<ApiResponse::Config>();
  if (!values) co_return std::unexpected(ClientError::rejected(fmt::format("GetConfig: {}", store_core::debug_text(*config))));
  snapshot->params = StoreParams::from(ClusterParams(values->value));
  snapshot->version = held->v.number();
  snapshot->fetched_at = now();

  NodeRegistryPtr out = std::move(snapshot);
  {
    std::unique_lock lock(registry_mu_);
    registry_ = out;
  }
  co_return out;
}

// Drops the cached snapshot only for a strictly newer version: with 12 cached, a report of 13
// forces the next load_registry to read again, while 12 or 11 changes nothing. Callers that
// already hold the old snapshot can go on using it.
void Nodes::invalidate_registry(store_proto::VersionNo reported) {
  std::unique_lock lock(registry_mu_);
  if (registry_ && registry_->version < reported) registry_.reset();
}

std::optional<store_proto::RegistryVersion> Nodes::accepted_registry_version() const {
  std::lock_guard lock(accepted_mu_);
  return accepted_version_;
}

// Gives out the parameters only when the active nodes span enough domains for a quorum; several
// nodes in one domain count once.
asio::awaitable<std::expected<StoreParams, ClientError>> Nodes::code_params() {
  auto registry = co_await load_registry();
  if (!registry) co_return std::unexpected(std::move(registry).error());
  const std::uint64_t have = (*registry)->active_domains();
  const StoreParams& params = (*registry)->params;
  if (have < params.quorum_domains())
    co_return std::unexpected(ClientError::not_enough_nodes(have, params.quorum_domains()));
  co_return params;
}

// The registry acts only as a gate here: the record is not encoded when it cannot be loaded, but
// none of its values reach the encoded bytes.
asio::awaitable<std::expected<store_core::Bytes, ClientError>> Nodes::encode_meta(store_core::FileRecord record) {
  auto registry = co_await load_registry();
  if (!registry) co_return std::unexpected(std::move(registry).error());
  // The format is always 5, the only version every reader accepts.
  co_return store_core::format::encode_file_record(record);
}

}  // namespace store_client

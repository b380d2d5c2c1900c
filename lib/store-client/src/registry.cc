/*
 * Loads the set of storage nodes the client works from and keeps it as a cached snapshot.
 * load_registry answers from the cache while it is young enough; otherwise it pages through
 * ListNodes, checks the collected pages as one whole against a signed version, drops entries
 * without the cluster's signature, adds the parameters from GetConfig and publishes the result.
 * registry_mu_ guards the snapshot and accepted_mu_ the last accepted version, which stays when
 * the snapshot is dropped, so a reload is still compared with it. code_params and encode_meta go
 * through load_registry first.
 */
#include "store_client/registry.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_core/log.h"

namespace store_client {

using store_proto::ApiRequest;
using store_proto::ApiResponse;

namespace {

constexpr std::string_view kTarget = "store_client::client";
// Only a limit asked for: the read ends when a page has no `next`, not when a page comes back
// short.
constexpr std::uint32_t kPageLimit = 10000;
// A read survives this many version changes between its pages and fails at the next.
constexpr int kMaxChanges = 4;

}  // namespace

// Counts distinct domains, not nodes: active nodes in domains a, a and b give 2.
std::uint64_t RegistrySnapshot::active_domains() const {
  std::set<std::string_view> domains;
  for (const auto& n : active) domains.insert(n.domain);
  return domains.size();
}

// The signature comes first, because the hash compared after it is taken from that same signed
// version. Nothing is stored here; the caller records the version as accepted only on success.
std::expected<void, std::string> check_registry_version(std::span<const store_proto::PeerId> control_nodes,
                                                        const std::optional<store_proto::RegistryVersion>& accepted,
                                                        const store_proto::SignedVersion& read,
                                                        std::span<const store_proto::NodeView> views) {
  if (auto v = read.verify(control_nodes); !v)
    return std::unexpected(fmt::format("ListNodes: подпись версии {}: {}", read.v.to_string(), v.error().display()));
  // One hash over every page: a per-page hash would let pages of different registries mix.
  if (store_proto::page_hash(views) != read.v.hash)
    return std::unexpected(fmt::format("ListNodes: записи не сходятся с хэшем версии {}", read.v.to_string()));
  if (auto c = store_proto::check_registry_version(accepted, read.v); !c)
    return std::unexpected(fmt::format("ListNodes: {}", c.error().display()));
  return {};
}

asio::awaitable<std::expected<RegistryPtr, ClientError>> Client::load_registry() {
  {
    // Held only for the lookup and released before the first co_await. Two callers that both find
    // the cache stale each do a full load.
    std::shared_lock lock(registry_mu_);
    if (registry_) {
      const MonoTime t = now();
      // A fetched_at that is not before t counts as age zero, so the age is never negative.
      const Duration age = t > registry_->fetched_at ? Duration(t - registry_->fetched_at) : Duration::zero();
      if (age < config_.registry_max_age) co_return registry_;
    }
  }

  std::vector<store_proto::NodeView> views;
  std::optional<store_proto::SignedVersion> held;
  std::optional<PeerId> cursor;
  int changes = 0;
  for (;;) {
    ApiRequest request(ApiRequest::ListNodes{cursor, kPageLimit});
    auto answer = co_await api_->call(request);
    if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
    auto* page = answer->get_if<ApiResponse::Nodes>();
    if (!page) co_return std::unexpected(ClientError::rejected(fmt::format("ListNodes: {}", store_core::debug_text(*answer))));
    // The cursor belonged to the old version, so the new page is dropped together with those
    // collected, and the read starts again without a cursor. `changes` is not reset by a restart:
    // the first four changes restart the read, the fifth ends it with an error.
    if (held && page->version.v != held->v) {
      if (++changes > kMaxChanges) co_return std::unexpected(ClientError::rejected("ListNodes: реестр меняется во время чтения"));
      views.clear();
      held.reset();
      cursor.reset();
      continue;
    }
    if (!held) held = page->version;
    for (auto& v : page->nodes) views.push_back(std::move(v));
    if (!page->next) break;
    cursor = page->next;
  }

  {
    // Check and store happen under one lock, so two loads ending together cannot both be compared
    // with the same old version. `held` is set by now, since the loop breaks only after taking a
    // page.
    std::lock_guard lock(accepted_mu_);
    if (auto c = check_registry_version(control_ids_, accepted_version_, *held, views); !c)
      co_return std::unexpected(ClientError::rejected(std::move(c).error()));
    // The version stays accepted even if GetConfig fails below and no snapshot is published.
    accepted_version_ = held->v;
  }

  auto snapshot = std::make_shared<RegistrySnapshot>();
  // A refused entry costs only that node; the rest of the list still makes a snapshot.
  for (const auto& view : views) {
    // Verified as received: the current status the control plane adds is not signed.
    if (!view.entry.verify(config_.cluster_key)) {
      store_core::log::warn(kTarget, "запись реестра без подписи кластера",
                            {{"node", store_proto::short_form(view.entry.record.node_id)}});
      continue;
    }
    auto placed = store_proto::PlacementNode::from_entry(view.current_entry());
    if (!placed) continue;
    // The copy into `active` must come before the move into `nodes` on the next line, which
    // empties the value.
    if (placed->second) snapshot->active.push_back(placed->first);
    snapshot->nodes.push_back(std::move(placed->first));
  }

  // A failure from here on returns without touching registry_, so a snapshot cached earlier stays
  // in place.
  ApiRequest config_request(ApiRequest::GetConfig{});
  auto config = co_await api_->call(config_request);
  if (!config) co_return std::unexpected(ClientError::control_plane(std::move(config).error()));
  const auto* values = config->get_if<ApiResponse::Config>();
  if (!values) co_return std::unexpected(ClientError::rejected(fmt::format("GetConfig: {}", store_core::debug_text(*config))));
  snapshot->params = StoreParams::from(ClusterParams(values->value));
  snapshot->version = held->v.number();
  // Age counts from the end of the load, so the time spent on paging does not shorten the cache's
  // life.
  snapshot->fetched_at = now();

  RegistryPtr out = std::move(snapshot);
  {
    std::unique_lock lock(registry_mu_);
    registry_ = out;
  }
  co_return out;
}

// Drops the snapshot only when it is older than the reported version: with 7 cached, a report of 8
// drops it, while 7 or 6 keeps it. Callers already holding the pointer keep their snapshot.
void Client::invalidate_registry(store_proto::VersionNo reported) {
  std::unique_lock lock(registry_mu_);
  if (registry_ && registry_->version < reported) registry_.reset();
}

std::optional<store_proto::RegistryVersion> Client::accepted_registry_version() const {
  std::lock_guard lock(accepted_mu_);
  return accepted_version_;
}

// Gives out the parameters only when the active nodes span enough domains for a quorum. Ten active
// nodes in one domain count as 1.
asio::awaitable<std::expected<StoreParams, ClientError>> Client::code_params() {
  auto registry = co_await load_registry();
  if (!registry) co_return std::unexpected(std::move(registry).error());
  const std::uint64_t have = (*registry)->active_domains();
  // Refers into the snapshot, which the local `registry` keeps alive; the caller gets a copy.
  const StoreParams& params = (*registry)->params;
  if (have < params.quorum_domains())
    co_return std::unexpected(ClientError::not_enough_nodes(have, params.quorum_domains()));
  co_return params;
}

asio::awaitable<std::expected<store_core::Bytes, ClientError>> Client::encode_meta(store_core::FileRecord record) {
  auto registry = co_await load_registry();
  if (!registry) co_return std::unexpected(std::move(registry).error());
  // The format is always 5, the only version every reader accepts.
  co_return store_core::format::encode_file_record(record);
}

}  // namespace store_client

// The usage figures: every node of the registry asked at once with one signed query, the
// answers for this account added up, the result stored for the window's offline display.

#include <fmt/format.h>

#include <limits>

#include "runtime/call.h"
#include "session_account.h"
#include "store_client/state/roots.h"
#include "store_client/tree/item_tree.h"
#include "store_core/debug.h"
#include "store_core/log.h"
#include "store_proto/ctl.h"
#include "store_proto/util.h"
#include "store_client/state/nodes.h"

namespace store_ffi {

using store_client::Client;
using store_client::ClientError;
using store_proto::CtlResponse;

namespace session {

namespace {

constexpr std::string_view kClientTarget = "store_client::client";

// Comparing with max - b keeps the check itself from wrapping. A sum past the top stays at the
// maximum: max - 1 plus 5 gives max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The data share of a raw byte count, rounded down: 900 bytes with k = 4 and m = 2 give 900 * 4 /
// 6 = 600. The product is taken in 128 bits because total * k can pass 64; the quotient fits
// again, being no larger than total. k + m must not be zero, which the caller ensures by raising k
// to at least 1.
std::uint64_t scaled(std::uint64_t total, std::uint64_t k, std::uint64_t m) {
  const store_core::uint128 product = static_cast<store_core::uint128>(total) * k;
  return static_cast<std::uint64_t>(product / (k + m));
}

// The content bytes of the files in ".shares"; 0 when it is missing or cannot be read.
asio::awaitable<std::uint64_t> shared_bytes(std::shared_ptr<Client> client) {
  namespace items = store_client::items;
  auto reading = items::current_root(client);
  auto root = co_await std::move(reading);
  if (!root || !*root) co_return 0;
  auto top = items::list_folder(client, items::no_dir_cache(), (*root)->dir, false);
  auto entries = co_await std::move(top);
  if (!entries) co_return 0;
  const store_client::ListedEntry* shares = nullptr;
  for (const auto& e : *entries)
    if (e.name == ".shares" && e.is_dir) shares = &e;
  // The pointer refers into *entries, so that list has to stay alive and unchanged until the last
  // use of shares.
  if (!shares) co_return 0;
  auto inner = items::list_folder(client, items::no_dir_cache(), shares->blob, false);
  auto listed = co_await std::move(inner);
  if (!listed) co_return 0;
  std::vector<store_client::LocatedEntry> files;
  // Folders inside are skipped and not descended into, so files deeper down do not count.
  for (auto& e : *listed)
    if (!e.is_dir) files.push_back({std::move(e), shares->id});
  auto loading = items::load_records(client, std::move(files));
  auto records = co_await std::move(loading);
  if (!records) co_return 0;
  std::uint64_t total = 0;
  for (const auto& r : *records) total = add_saturating(total, r.size);
  co_return total;
}

// Steps up to the figures; an error here may be served from the stored figures.
asio::awaitable<Result<UsageSnapshot>> online(StatePtr st) {
  auto up = co_await network_up(st, NetAccess::Read);
  if (!up) co_return std::unexpected(up.error());
  std::shared_ptr<Client> client = *up;
  auto loading = client->nodes().load_registry();
  auto registry = co_await std::move(loading);
  if (!registry) co_return std::unexpected(SessionError::from_client(registry.error()));
  const auto nodes = (*registry)->nodes;
  // One signed request, carrying the device's signature, the current time and the user, serves for
  // the whole list of nodes.
  const store_proto::CtlRequest request =
      store_proto::CtlRequest::Usage{store_proto::sign_usage_query(client->device_key(), store_proto::util::now_ms(), client->user())};
  auto asking = client->nodes().ctl_request_many(nodes, request, client->config().node_timeout);
  auto results = co_await std::move(asking);

  UsageSnapshot u;
  u.nodes_asked = static_cast<std::uint32_t>(nodes.size());
  std::uint64_t data = 0, freeing = 0, delete_only = 0;
  std::optional<std::uint64_t> logical_version;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A failed call and a reply of another type are treated alike: logged under the node's id and
    // left out of nodes_answered. The index pairs a result with its node, so both lists must keep
    // the same order.
    const auto* answer = results[i] ? results[i]->get_if<CtlResponse::Usage>() : nullptr;
    if (!answer) {
      const std::string shown = results[i] ? store_core::debug_text(*results[i]) : results[i].error().debug();
      store_core::log::debug(kClientTarget, fmt::format("Usage: {}", shown), {{"node", nodes[i].node_id.to_string()}});
      continue;
    }
    ++u.nodes_answered;
    for (const auto& e : answer->value->users) {
      if (e.user != client->user()) continue;
      data = add_saturating(data, e.data);
      freeing = add_saturating(freeing, e.freeing);
      // Byte counts are summed over the nodes, but the quota is the largest one reported: 10 and
      // 12 give 12, not 22.
      if (e.quota) u.quota = u.quota ? std::max(*u.quota, *e.quota) : *e.quota;
      u.frozen = u.frozen || e.frozen;
      if (e.delete_only) ++delete_only;
      if (e.logical) {
        const std::uint64_t v = e.logical_version.value_or(0);
        const std::uint64_t chosen = logical_version.value_or(0);
        // The file total comes from one answer: the highest version wins, and at equal versions
        // the larger total. With (version 5, 100), (7, 80) and (7, 90) the result is 90. A missing
        // version ranks as 0.
        if (!u.files_total || v > chosen || (v == chosen && *e.logical > *u.files_total)) {
          u.files_total = e.logical;
          logical_version = e.logical_version;
        }
      }
    }
  }
  // Zeros from a cluster nobody could reach would pass for fresh figures over the last good ones.
  if (u.nodes_asked > 0 && u.nodes_answered == 0)
    co_return std::unexpected(SessionError::no_network("ни один узел не ответил на Usage"));
  // With an empty registry nobody was asked, so the client's flag is left as it was.
  if (u.nodes_answered > 0) client->nodes().set_delete_only(delete_only > 0);
  if (u.files_total) {
    auto rooting = client->roots().get_root(false);
    auto root = co_await std::move(rooting);
    // The total is stale when the root has moved past the version it was counted at, or when that
    // version is unknown. If the root cannot be read, the flag stays unchanged.
    if (root && *root) u.stale = !logical_version || (*root)->version > *logical_version;
  }
  auto coding = client->nodes().code_params();
  auto params = co_await std::move(coding);
  if (!params) co_return std::unexpected(SessionError::from_client(params.error()));
  // Keeps the divisor in scaled above zero even when both parameters are 0.
  const std::uint64_t k = params->k == 0 ? 1 : params->k;
  const std::uint64_t m = params->m;
  u.files = u.files_total;
  u.used = scaled(data, k, m);
  u.freeing = scaled(freeing, k, m);
  u.delete_only = delete_only > 0;
  u.shared = co_await shared_bytes(client);
  co_return u;
}

}  // namespace

// Tries the nodes first and falls back to the stored figures on NoNetwork or Busy; the second
// field of the result is true for those. Other errors go straight to the caller.
asio::awaitable<Result<Usage>> usage(StatePtr st) {
  auto figures = co_await online(st);
  // Figures read in a folder that cannot be written are answered, not kept.
  if (figures && st->read_only.load()) co_return Usage{std::move(*figures), false};
  if (figures) {
    auto storing = catalog_store_usage(st, *figures);
    if (auto s = co_await std::move(storing); !s) co_return std::unexpected(s.error());
    co_return Usage{std::move(*figures), false};
  }
  const auto kind = figures.error().kind();
  if (kind != SessionError::Kind::NoNetwork && kind != SessionError::Kind::Busy)
    co_return std::unexpected(figures.error());
  auto reading = catalog_usage(st);
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(stored.error());
  // With nothing stored, the caller gets the error of the online attempt rather than an empty
  // result.
  if (!*stored) co_return std::unexpected(figures.error());
  co_return Usage{std::move(**stored), true};
}

}  // namespace session

Result<Usage> Session::usage() const {
  return run_task(nullptr, [](StatePtr st) { return session::usage(std::move(st)); });
}

}  // namespace store_ffi

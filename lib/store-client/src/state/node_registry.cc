/*
 * Checks a node registry read from the control plane before the client accepts it, and counts the
 * distinct domains among a snapshot's active nodes. The check goes from the version's signature to
 * the hash over the whole read and then to the last accepted version, stopping at the first
 * failure, so the hash is compared only once it is known to be signed.
 */
#include "store_client/state/node_registry.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

namespace store_client {

std::uint64_t NodeRegistrySnapshot::active_domains() const {
  // Active nodes in domains a, a and b give 2.
  std::set<std::string_view> domains;
  for (const auto& n : active) domains.insert(n.domain);
  return domains.size();
}

std::expected<void, ClientError> check_node_registry_version(std::span<const store_proto::PeerId> control_nodes,
                                                             const std::optional<store_proto::RegistryVersion>& accepted,
                                                             const store_proto::SignedVersion& read,
                                                             std::span<const store_proto::NodeView> views) {
  if (auto v = read.verify(control_nodes); !v)
    return std::unexpected(
        ClientError::rejected(fmt::format("ListNodes: подпись версии {}: {}", read.v.to_string(), v.error().display())));
  // One hash over every page: a per-page hash would let pages of different registries mix.
  if (store_proto::page_hash(views) != read.v.hash)
    return std::unexpected(
        ClientError::rejected(fmt::format("ListNodes: записи не сходятся с хэшем версии {}", read.v.to_string())));
  if (auto c = store_proto::check_registry_version(accepted, read.v); !c)
    return std::unexpected(ClientError::rejected(fmt::format("ListNodes: {}", c.error().display())));
  return {};
}

}  // namespace store_client

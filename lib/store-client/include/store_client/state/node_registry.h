#pragma once

// The verified node registry with the cluster parameters read with it, as the client hands it
// to placement: an immutable snapshot shared by every task that loaded it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "store_client/error.h"
#include "store_client/state/params.h"
#include "store_proto/placement.h"
#include "store_proto/registry.h"
#include "store_proto/types.h"

namespace store_client {

struct NodeRegistrySnapshot {
  // Every entry with a valid cluster signature whose status is not Removed, in page order.
  std::vector<store_proto::PlacementNode> nodes;
  // Those of them that are Active.
  std::vector<store_proto::PlacementNode> active;
  StoreParams params;
  // Monotonic time when the snapshot was completed (after the parameters arrived).
  std::chrono::steady_clock::time_point fetched_at{};
  store_proto::VersionNo version;

  // Distinct failure domains among the active nodes.
  std::uint64_t active_domains() const;
};

using NodeRegistryPtr = std::shared_ptr<const NodeRegistrySnapshot>;

// Pages one registry read follows before it gives up: ten million entries at the page size the
// client asks for, far beyond any cluster, yet a bound on a control plane that pages for ever.
inline constexpr std::size_t kMaxNodeRegistryPages = 1000;

// Checks a whole read: the version's signer is a control-plane node and its signature holds;
// its hash covers all views of all pages; it is not older than the accepted version, nor the
// same numbers with another hash. A failure is the control plane's refusal ("ListNodes: …").
std::expected<void, ClientError> check_node_registry_version(std::span<const store_proto::PeerId> control_nodes,
                                                             const std::optional<store_proto::RegistryVersion>& accepted,
                                                             const store_proto::SignedVersion& read,
                                                             std::span<const store_proto::NodeView> views);

}  // namespace store_client

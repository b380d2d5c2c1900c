#pragma once

// Shard placement by BLAKE3 rendezvous hashing: every device with the same node list and the
// same 32-byte key places the shards of a stripe on the same nodes, no two in one failure
// domain, and orders spares and providers alike. Pure functions; the caller's list is never
// changed and results are copies (rank returns pointers into the list).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_proto/registry.h"
#include "store_proto/types.h"

namespace store_proto {

struct PlacementNode {
  std::string domain;
  std::vector<std::string> addrs;
  PeerId node_id;

  // Nothing for a Removed entry; else the node and whether it is Active.
  static std::optional<std::pair<PlacementNode, bool>> from_entry(const NodeEntry& entry);

  friend bool operator==(const PlacementNode&, const PlacementNode&) = default;
};

namespace placement {

using Key = Bytes32;
using Score = Bytes32;  // compared as a 256-bit big-endian number
using Placed = std::vector<std::optional<PlacementNode>>;

// BLAKE3(node_id ‖ key ‖ the low byte of index).
Score score(const PeerId& node_id, const Key& key, std::size_t index);
// BLAKE3(key ‖ domain bytes).
Score domain_score(const Key& key, std::string_view domain);

// The best node (score for index 255) of each domain, in ascending domain order; an equal score
// keeps the node seen first.
std::vector<PlacementNode> domain_representatives(std::span<const PlacementNode> nodes, const Key& key);
// n entries; index i gets the best untaken domain representative for i, absent once every
// domain is taken.
Placed place(std::span<const PlacementNode> nodes, const Key& key, std::size_t n);
// The placed node of index i, then at most one spare from the i-th unused domain.
std::vector<PlacementNode> candidates_after(std::span<const PlacementNode> nodes, const Key& key, const Placed& placed,
                                            std::size_t i);
std::vector<PlacementNode> shard_candidates(std::span<const PlacementNode> nodes, const Key& key, std::size_t n,
                                            std::size_t i);
// shard_candidates of every index below n, the placement worked out once for all of them.
std::vector<std::vector<PlacementNode>> stripe_candidates(std::span<const PlacementNode> nodes, const Key& key,
                                                          std::size_t n);
// Every node, best score for `index` first; equal scores keep list order.
std::vector<const PlacementNode*> rank(std::span<const PlacementNode> nodes, const Key& key, std::size_t index);
// The placed nodes in shard-index order, then the spares, each node id once.
std::vector<PlacementNode> providers(std::span<const PlacementNode> nodes, const Key& key, std::size_t n);

}  // namespace placement
}  // namespace store_proto

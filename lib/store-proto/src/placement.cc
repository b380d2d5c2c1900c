/*
 * Decides which nodes hold the pieces of a key by hashing node ids with the key, so anyone with
 * the same node list gets the same answer without coordination. Each domain first puts forward its
 * best-scoring node, then place gives every slot the best representative still free. Domains left
 * over become spares, at most one per slot, and the candidate functions list the placed node
 * followed by its spare. providers merges those lists into one order for the whole key.
 */
#include "store_proto/placement.h"

#include <algorithm>
#include <map>
#include <set>

#include "store_core/blake3.h"

namespace store_proto {

// Removed nodes give nothing. For the others the flag tells whether the node is Active, leaving it
// to the caller what to do with the rest.
std::optional<std::pair<PlacementNode, bool>> PlacementNode::from_entry(const NodeEntry& entry) {
  if (entry.status == NodeStatus::Removed) return std::nullopt;
  PlacementNode n{entry.record.domain, entry.addrs, entry.record.node_id};
  return std::pair{std::move(n), entry.status == NodeStatus::Active};
}

namespace placement {

namespace {
// The score of a node within its own domain.
constexpr std::size_t kDomainIndex = 255;
}  // namespace

// Hashes 32 bytes of node id, 32 of key and one index byte. Only the low byte of index counts, so
// slot numbers must stay below 255 to differ from each other and from kDomainIndex.
Score score(const PeerId& node_id, const Key& key, std::size_t index) {
  std::uint8_t input[65];
  std::copy(node_id.bytes.begin(), node_id.bytes.end(), input);
  std::copy(key.begin(), key.end(), input + 32);
  input[64] = static_cast<std::uint8_t>(index);
  return store_core::blake3::hash(input).bytes;
}

Score domain_score(const Key& key, std::string_view domain) {
  store_core::blake3::Hasher h;
  h.update(key).update(store_core::as_bytes(domain));
  return h.finalize().bytes;
}

std::vector<PlacementNode> domain_representatives(std::span<const PlacementNode> nodes, const Key& key) {
  // Keyed by domain name, so the representatives come out in name order however the nodes are
  // listed; place relies on that order for its tie rule.
  std::map<std::string, std::pair<Score, const PlacementNode*>> best;
  for (const auto& n : nodes) {
    const Score s = score(n.node_id, key, kDomainIndex);
    auto [it, inserted] = best.try_emplace(n.domain, s, &n);
    // The strict comparison leaves a tie with the node seen first.
    if (!inserted && it->second.first < s) it->second = {s, &n};
  }
  std::vector<PlacementNode> out;
  out.reserve(best.size());
  for (const auto& [domain, entry] : best) out.push_back(*entry.second);
  return out;
}

Placed place(std::span<const PlacementNode> nodes, const Key& key, std::size_t n) {
  const auto reps = domain_representatives(nodes, key);
  std::vector<bool> taken(reps.size(), false);
  Placed out(n);
  // Slots are filled in order and a domain is used once, so an early slot can take a node that
  // would also win a later one.
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<std::size_t> best;
    Score best_score{};
    for (std::size_t j = 0; j < reps.size(); ++j) {
      if (taken[j]) continue;
      const Score s = score(reps[j].node_id, key, i);
      // Ties go to the later domain.
      if (!best || !(best_score > s)) {
        best = j;
        best_score = s;
      }
    }
    // With fewer domains than slots the rest stay empty: 2 domains and n = 3 leave slot 2 without
    // a node.
    if (!best) continue;
    taken[*best] = true;
    out[i] = reps[*best];
  }
  return out;
}

namespace {

// The domains no placed node is in, in the order the spare slots take them.
std::vector<std::string> spare_domains(std::span<const PlacementNode> nodes, const Key& key, const Placed& placed) {
  std::set<std::string> used;
  for (const auto& p : placed)
    if (p) used.insert(p->domain);
  std::set<std::string> free_domains;
  for (const auto& n : nodes)
    if (!used.contains(n.domain)) free_domains.insert(n.domain);
  std::vector<std::pair<Score, std::string>> spares;
  spares.reserve(free_domains.size());
  for (const auto& d : free_domains) spares.emplace_back(domain_score(key, d), d);
  // The lowest score comes first here, whereas nodes are chosen by the highest. Equal scores keep
  // the name order of the set.
  std::stable_sort(spares.begin(), spares.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(spares.size());
  for (auto& s : spares) out.push_back(std::move(s.second));
  return out;
}

std::vector<PlacementNode> candidates_with(std::span<const PlacementNode> nodes, const Key& key, const Placed& placed,
                                           const std::vector<std::string>& spares, std::size_t i) {
  std::vector<PlacementNode> out;
  if (i >= placed.size() || !placed[i]) return out;
  out.push_back(*placed[i]);
  // Spare i belongs to slot i alone. With 5 domains and 3 slots there are 2 spares, so slots 0 and
  // 1 have two candidates and slot 2 has one.
  if (i >= spares.size()) return out;

  const std::string& domain = spares[i];
  const PlacementNode* best = nullptr;
  Score best_score{};
  for (const auto& n : nodes) {
    if (n.domain != domain) continue;
    const Score s = score(n.node_id, key, kDomainIndex);
    // Ties go to the later node.
    if (!best || !(best_score > s)) {
      best = &n;
      best_score = s;
    }
  }
  // best is set because spare domains are taken from the same node list; spares computed from
  // another list would break this.
  out.push_back(*best);
  return out;
}

}  // namespace

std::vector<PlacementNode> candidates_after(std::span<const PlacementNode> nodes, const Key& key, const Placed& placed,
                                            std::size_t i) {
  return candidates_with(nodes, key, placed, spare_domains(nodes, key, placed), i);
}

std::vector<PlacementNode> shard_candidates(std::span<const PlacementNode> nodes, const Key& key, std::size_t n,
                                            std::size_t i) {
  return candidates_after(nodes, key, place(nodes, key, n), i);
}

std::vector<std::vector<PlacementNode>> stripe_candidates(std::span<const PlacementNode> nodes, const Key& key,
                                                          std::size_t n) {
  // Placement and spares are computed once for all slots; each list equals what shard_candidates
  // returns for that slot.
  const Placed placed = place(nodes, key, n);
  const std::vector<std::string> spares = spare_domains(nodes, key, placed);
  std::vector<std::vector<PlacementNode>> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = candidates_with(nodes, key, placed, spares, i);
  return out;
}

// Orders all nodes by score, best first, ignoring domains; ties keep the input order. The pointers
// refer into nodes, which must outlive the result.
std::vector<const PlacementNode*> rank(std::span<const PlacementNode> nodes, const Key& key, std::size_t index) {
  std::vector<std::pair<Score, const PlacementNode*>> scored;
  scored.reserve(nodes.size());
  for (const auto& n : nodes) scored.emplace_back(score(n.node_id, key, index), &n);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const PlacementNode*> out;
  out.reserve(scored.size());
  for (const auto& s : scored) out.push_back(s.second);
  return out;
}

std::vector<PlacementNode> providers(std::span<const PlacementNode> nodes, const Key& key, std::size_t n) {
  const std::vector<std::vector<PlacementNode>> lists = stripe_candidates(nodes, key, n);
  std::size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());
  std::vector<PlacementNode> out;
  std::set<PeerId> seen;
  // Goes round by round, so placed nodes precede all spares: lists {a, d}, {b, e}, {c} give a, b,
  // c, d, e. A node id already seen is skipped.
  for (std::size_t r = 0; r < longest; ++r)
    for (std::size_t i = 0; i < n; ++i)
      if (r < lists[i].size() && seen.insert(lists[i][r].node_id).second) out.push_back(lists[i][r]);
  return out;
}

}  // namespace placement
}  // namespace store_proto

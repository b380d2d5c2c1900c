/*
 * Tests how shards of a stripe are assigned to nodes by hash scores computed from node id, key and
 * index. Each domain first puts forward one representative, its highest scorer for index 255;
 * shard indices then pick in turn among the representatives still free, so no domain holds two
 * shards. Unused domains become spares for the first indices, and providers lists the placed nodes
 * followed by the spares. The tests recompute these choices from score and domain_score instead of
 * storing expected placements, so they hold for whatever hashes the keys give.
 */
#include "store_proto/placement.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "store_core/blake3.h"
#include "test_util.h"

namespace store_proto {
namespace {

using placement::Key;

Key key_of(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// `per_domain` nodes in each of `domains` domains named "d0", "d1", …
std::vector<PlacementNode> cluster(int domains, int per_domain) {
  std::vector<PlacementNode> out;
  // The seed runs on across domains, so cluster(3, 2) gives ids 1 to 6, with d0 holding 1 and 2.
  // Braced initialisation evaluates left to right, so the address text reads seed before
  // peer(seed++) advances it. Being one byte, it keeps ids distinct only for small clusters.
  std::uint8_t seed = 1;
  for (int d = 0; d < domains; ++d)
    for (int j = 0; j < per_domain; ++j)
      out.push_back(PlacementNode{"d" + std::to_string(d), {"node" + std::to_string(seed) + ":1"}, test::peer(seed++)});
  return out;
}

std::set<std::string> domains_of(const placement::Placed& placed) {
  // Empty slots are skipped, so the size of the result equals the number of filled slots only when
  // no domain was used twice. The tests rely on that to detect a repeated domain.
  std::set<std::string> out;
  for (const auto& p : placed)
    if (p) out.insert(p->domain);
  return out;
}

// The node of `domain` with the highest score for index 255.
PeerId domain_best(const std::vector<PlacementNode>& nodes, const Key& key, const std::string& domain) {
  // The strict comparison keeps the earlier node on equal scores. The domain must have at least
  // one node, because best is dereferenced without a check.
  const PlacementNode* best = nullptr;
  for (const auto& n : nodes)
    if (n.domain == domain && (!best || placement::score(best->node_id, key, 255) < placement::score(n.node_id, key, 255)))
      best = &n;
  return best->node_id;
}

TEST(Placement, ScoreInputs) {
  const PeerId id = test::peer(1);
  const Key key = key_of(7);
  // A node score hashes the id, then the key, then one index byte; the domain score below puts the
  // key first and has no index. Changing the order or width of these inputs would move shards to
  // other nodes.
  const store_core::Bytes input = test::cat({id.bytes, key, test::hex("03")});
  EXPECT_EQ(placement::score(id, key, 3), store_core::blake3::hash(input).bytes);
  // Only the low eight bits of the index count.
  EXPECT_EQ(placement::score(id, key, 3 + 256), placement::score(id, key, 3));
  const std::string domain = "rack-1";
  const store_core::Bytes d = test::cat({key, store_core::as_bytes(domain)});
  EXPECT_EQ(placement::domain_score(key, domain), store_core::blake3::hash(d).bytes);
}

TEST(Placement, EmptyListAndZeroShards) {
  const std::vector<PlacementNode> none;
  const Key key = key_of(1);
  const auto placed = placement::place(none, key, 4);
  // place returns one slot per shard even without nodes; the slots are just empty. Callers must
  // test a slot before using it.
  ASSERT_EQ(placed.size(), 4u);
  for (const auto& p : placed) EXPECT_FALSE(p.has_value());
  EXPECT_TRUE(placement::candidates_after(none, key, placed, 0).empty());
  EXPECT_TRUE(placement::shard_candidates(none, key, 4, 1).empty());
  EXPECT_TRUE(placement::rank(none, key, 0).empty());
  EXPECT_TRUE(placement::providers(none, key, 4).empty());
  EXPECT_TRUE(placement::domain_representatives(none, key).empty());

  const auto nodes = cluster(3, 2);
  EXPECT_TRUE(placement::place(nodes, key, 0).empty());
  EXPECT_TRUE(placement::providers(nodes, key, 0).empty());
  // Index 2 is one past the two slots of this placement, and the answer is an empty list.
  EXPECT_TRUE(placement::candidates_after(nodes, key, placement::place(nodes, key, 2), 2).empty());
}

TEST(Placement, ThreeDomainsFiveShards) {
  const auto nodes = cluster(3, 3);
  for (std::uint8_t k = 0; k < 8; ++k) {
    const Key key = key_of(k);
    const auto placed = placement::place(nodes, key, 5);
    ASSERT_EQ(placed.size(), 5u);
    // Nine nodes are available, but three domains can serve only three shards. The slots fill from
    // index 0, so it is the last two that stay empty.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(placed[i].has_value());
    EXPECT_FALSE(placed[3].has_value());
    EXPECT_FALSE(placed[4].has_value());
    EXPECT_EQ(domains_of(placed).size(), 3u);
    // Only each domain's best node for index 255 is ever placed.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(placed[i]->node_id, domain_best(nodes, key, placed[i]->domain));
    // Every domain is used: no spares.
    for (std::size_t i = 0; i < 5; ++i) {
      const auto c = placement::candidates_after(nodes, key, placed, i);
      // A placed index lists its own node and nothing more when no spare exists; an index with an
      // empty slot has no candidates at all.
      EXPECT_EQ(c.size(), i < 3 ? 1u : 0u);
    }
    const auto prov = placement::providers(nodes, key, 5);
    // The two empty slots are left out, so providers is shorter than the shard count of 5.
    ASSERT_EQ(prov.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(prov[i], *placed[i]);
  }
}

TEST(Placement, DistinctDomainsAndTheBestForEachIndex) {
  const auto nodes = cluster(8, 2);
  const Key key = key_of(0x5c);
  const auto reps = placement::domain_representatives(nodes, key);
  ASSERT_EQ(reps.size(), 8u);
  for (std::size_t j = 0; j < reps.size(); ++j) {
    EXPECT_EQ(reps[j].domain, "d" + std::to_string(j));
    EXPECT_EQ(reps[j].node_id, domain_best(nodes, key, reps[j].domain));
  }
  const auto placed = placement::place(nodes, key, 6);
  EXPECT_EQ(domains_of(placed).size(), 6u);
  // Index i went to the representative with the highest score for i among those still free.
  std::set<std::string> taken;
  for (std::size_t i = 0; i < 6; ++i) {
    for (const auto& r : reps) {
      // Domains taken by lower indices may well score higher for this index, but they are no
      // longer free. The placed node is skipped too, since a strict comparison with itself would
      // fail.
      if (taken.contains(r.domain) || r.domain == placed[i]->domain) continue;
      EXPECT_LT(placement::score(r.node_id, key, i), placement::score(placed[i]->node_id, key, i));
    }
    taken.insert(placed[i]->domain);
  }
}

TEST(Placement, SparesComeFromTheUnusedDomainsInScoreOrder) {
  const auto nodes = cluster(6, 3);
  const Key key = key_of(0x21);
  const auto placed = placement::place(nodes, key, 4);
  const auto used = domains_of(placed);
  std::vector<std::string> spare_domains;
  for (int d = 0; d < 6; ++d)
    if (!used.contains("d" + std::to_string(d))) spare_domains.push_back("d" + std::to_string(d));
  ASSERT_EQ(spare_domains.size(), 2u);
  // Spares go by ascending domain score, lowest first, the opposite of nodes, where the highest
  // score wins.
  std::sort(spare_domains.begin(), spare_domains.end(), [&](const auto& a, const auto& b) {
    return placement::domain_score(key, a) < placement::domain_score(key, b);
  });

  const auto all = placement::stripe_candidates(nodes, key, 4);
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = placement::candidates_after(nodes, key, placed, i);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], *placed[i]);
    // Four of six domains are placed, which leaves two spares. They are handed out one each, the
    // lowest-scored to index 0 and the next to index 1, so indices 2 and 3 have only their own
    // node.
    if (i < 2) {
      ASSERT_EQ(c.size(), 2u);
      EXPECT_EQ(c[1].domain, spare_domains[i]);
      EXPECT_EQ(c[1].node_id, domain_best(nodes, key, spare_domains[i]));
    } else {
      EXPECT_EQ(c.size(), 1u);
    }
    // The three ways to ask must agree: from a ready placement, for a single shard, and for the
    // whole stripe at once.
    EXPECT_EQ(placement::shard_candidates(nodes, key, 4, i), c);
    EXPECT_EQ(all[i], c);
  }

  // Providers: placed nodes in index order, then the spares of indices 0 and 1.
  const auto prov = placement::providers(nodes, key, 4);
  ASSERT_EQ(prov.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(prov[i], *placed[i]);
  EXPECT_EQ(prov[4].domain, spare_domains[0]);
  EXPECT_EQ(prov[5].domain, spare_domains[1]);
}

TEST(Placement, OtherNodesOfAUsedDomainAreRankedButNeverPlaced) {
  const auto nodes = cluster(2, 4);
  const Key key = key_of(3);
  const auto placed = placement::place(nodes, key, 2);
  std::set<PeerId> chosen;
  // Two shards over two domains fill both slots, so the optionals can be dereferenced unchecked.
  for (const auto& p : placed) chosen.insert(p->node_id);
  for (std::size_t i = 0; i < 2; ++i)
    for (const auto& c : placement::candidates_after(nodes, key, placed, i)) EXPECT_TRUE(chosen.contains(c.node_id));
  // rank scores by the given index, here 0, and covers all eight nodes, while representatives are
  // chosen with index 255. The first ranked node is therefore not necessarily a placed one.
  const auto ranked = placement::rank(nodes, key, 0);
  ASSERT_EQ(ranked.size(), nodes.size());
  for (std::size_t j = 1; j < ranked.size(); ++j)
    EXPECT_FALSE(placement::score(ranked[j - 1]->node_id, key, 0) < placement::score(ranked[j]->node_id, key, 0));
  // rank refers into the caller's list.
  for (const auto* p : ranked) EXPECT_TRUE(p >= nodes.data() && p < nodes.data() + nodes.size());
}

TEST(Placement, DeterministicAndIndependentOfListOrder) {
  auto nodes = cluster(5, 3);
  const Key key = key_of(0x99);
  // Seven shards over five domains also leave two empty slots, so the comparisons cover those as
  // well.
  const auto placed = placement::place(nodes, key, 7);
  const auto prov = placement::providers(nodes, key, 7);
  EXPECT_EQ(placement::place(nodes, key, 7), placed);
  // The ids all differ, so reversing the list changes positions but not scores. With equal scores,
  // list order would matter, as the tie test shows.
  std::reverse(nodes.begin(), nodes.end());
  EXPECT_EQ(placement::place(nodes, key, 7), placed);
  EXPECT_EQ(placement::providers(nodes, key, 7), prov);
  // Another key gives another placement (for this data).
  EXPECT_NE(placement::place(nodes, key_of(0x98), 7), placed);
}

TEST(Placement, TiesKeepTheNodeSeenFirstWithinADomain) {
  // The same node id twice in one domain: an equal score keeps the first.
  const PeerId id = test::peer(1);
  // A score depends on id, key and index but not on the address, so these two nodes tie exactly.
  // The addresses differ only to show which one was kept.
  const std::vector<PlacementNode> nodes = {PlacementNode{"d", {"first:1"}, id}, PlacementNode{"d", {"second:1"}, id}};
  const auto reps = placement::domain_representatives(nodes, key_of(1));
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].addrs[0], "first:1");
  // rank is stable for equal scores.
  const auto ranked = placement::rank(nodes, key_of(1), 0);
  EXPECT_EQ(ranked[0], &nodes[0]);
  EXPECT_EQ(ranked[1], &nodes[1]);
}

TEST(PlacementNode, FromEntry) {
  NodeEntry e;
  e.record = NodeRecord{test::peer(1), "rack", 0};
  e.addrs = {"a:1", "b:2"};
  struct Case {
    NodeStatus status;
    bool present;
    bool active;
  };
  // A removed node yields no placement node at all. Draining and outdated nodes are still
  // returned, but with the flag false, so a caller can tell them from active ones.
  const Case cases[] = {{NodeStatus::Active, true, true},
                        {NodeStatus::Draining, true, false},
                        {NodeStatus::Outdated, true, false},
                        {NodeStatus::Removed, false, false}};
  for (const auto& c : cases) {
    e.status = c.status;
    auto n = PlacementNode::from_entry(e);
    ASSERT_EQ(n.has_value(), c.present);
    if (!n) continue;
    EXPECT_EQ(n->second, c.active);
    EXPECT_EQ(n->first, (PlacementNode{"rack", {"a:1", "b:2"}, test::peer(1)}));
  }
}

}  // namespace
}  // namespace store_proto

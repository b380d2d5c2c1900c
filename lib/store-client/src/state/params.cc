/*
 * Turns the cluster's textual settings into the typed parameters the client works with. Each
 * lookup tries the cluster's own value, then the built-in default, and ends at 0.
 */
#include "store_client/state/params.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace store_client {

namespace {

// Every key the cluster knows, with its default; the client reads k, m, t, hedge_ms, code and
// format_target and carries the rest.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kDefaults{{
    {"k", "8"},
    {"m", "6"},
    {"t", "2"},
    {"hedge_ms", "200"},
    {"dead_timeout_s", "86400"},
    {"repair_node_pct", "30"},
    {"repair_domain_pct", "20"},
    {"grace_s", "604800"},
    {"margin_pct", "30"},
    {"audit_failures_per_day", "3"},
    {"audit_min_age_s", "604800"},
    {"max_users", "10000"},
    {"max_devices_per_user", "16"},
    {"max_escrow_bytes", "65536"},
    {"code", "0"},
    {"rotate_delay_s", "259200"},
    {"repair_t_s", "1209600"},
    {"drain_t_s", "1209600"},
    {"repair_a_pct", "220"},
    {"registrar_nodes_per_day", "100"},
    {"registrar_users_per_day", "1000"},
    {"min_version", "0"},
    {"format_target", "5"},
    {"raft_level", "1"},
}};

}  // namespace

// Accepts decimal digits with one optional leading plus. Empty text, a lone plus, a minus, spaces
// and values above 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a digit of 5 passes and gives exactly the maximum, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A value that does not parse is treated like a missing one: k set to "abc" yields the default 8.
// A key without a default yields 0.
std::uint64_t ClusterParams::get(std::string_view key) const {
  if (auto it = values_.find(std::string(key)); it != values_.end()) {
    if (auto v = parse_u64(it->second)) return *v;
  }
  for (const auto& [k, v] : kDefaults) {
    if (k == key) return parse_u64(v).value_or(0);
  }
  return 0;
}

StoreParams StoreParams::from(const ClusterParams& params) {
  StoreParams p;
  p.k = static_cast<std::uint8_t>(params.get("k"));
  p.m = static_cast<std::uint8_t>(params.get("m"));
  p.t = static_cast<std::uint8_t>(params.get("t"));
  // Zero is raised to 1 ms below, so the hedge delay is always positive.
  const std::uint64_t hedge_ms = params.get("hedge_ms");
  // Capped so the duration cannot overflow; 49 days is beyond any useful hedge.
  p.hedge = std::chrono::milliseconds(hedge_ms == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                              hedge_ms, std::uint64_t{1} << 32)));
  // Only the exact value 1 selects this; any other number leaves it off.
  p.clay = params.get("code") == 1;
  (void)params.get("format_target");  // looked up; the written format stays 5
  p.format = kStoreFormat;
  return p;
}

}  // namespace store_client

/*
 * Checks how string settings turn into numbers and then into StoreParams. Values that do not parse
 * fall back to the default of their key, and StoreParams applies limits of its own on top.
 */
#include "store_client/state/params.h"

#include <gtest/gtest.h>

#include <string>

namespace store_client {
namespace {

using namespace std::chrono_literals;

ClusterParams of(std::map<std::string, std::string> values) { return ClusterParams(std::move(values)); }

TEST(ClusterParams, GetParsesOrFallsBack) {
  struct Case {
    const char* value;
    std::uint64_t want;
  };
  // Values of "k", whose default is 8.
  const Case cases[] = {
      {"+8", 8}, {"08", 8}, {"12", 12}, {"-1", 8}, {"", 8}, {" 8", 8}, {"8 ", 8}, {"+", 8}, {"++8", 8},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 8}, {"0x10", 8},
  };
  // 18446744073709551615 is the largest 64-bit value and is returned as it is; one more falls back
  // to 8 and does not wrap to 0.
  for (const auto& c : cases) {
    const ClusterParams p = of({{"k", c.value}});
    EXPECT_EQ(p.get("k"), c.want) << '"' << c.value << '"';
  }
  const ClusterParams empty;
  EXPECT_EQ(empty.get("raft_level"), 1u);
  EXPECT_EQ(empty.get("grace_s"), 604800u);
  EXPECT_EQ(empty.get("nonexistent"), 0u);
  // A key without a built-in default still has its value parsed; only the fallback is 0.
  EXPECT_EQ(of({{"nonexistent", "7"}}).get("nonexistent"), 7u);
  EXPECT_EQ(of({{"nonexistent", "x"}}).get("nonexistent"), 0u);
}

TEST(StoreParams, BuiltFromTheSixKeys) {
  const StoreParams defaults = StoreParams::from(ClusterParams{});
  EXPECT_EQ(defaults.k, 8);
  EXPECT_EQ(defaults.m, 6);
  EXPECT_EQ(defaults.t, 2);
  EXPECT_EQ(defaults.hedge, 200ms);
  EXPECT_FALSE(defaults.clay);
  EXPECT_EQ(defaults.format, 5);
  // The quorum is k + t + 1, here 8 + 2 + 1.
  EXPECT_EQ(defaults.quorum_domains(), 11u);

  struct Case {
    std::map<std::string, std::string> values;
    StoreParams want;
  };
  // Starts from default parameters, so a case states only the field it expects to change.
  auto with = [](auto f) {
    StoreParams p;
    f(p);
    return p;
  };
  const Case cases[] = {
      {{{"hedge_ms", "0"}}, with([](StoreParams& p) { p.hedge = 1ms; })},
      {{{"hedge_ms", "1500"}}, with([](StoreParams& p) { p.hedge = 1500ms; })},
      {{{"code", "1"}}, with([](StoreParams& p) { p.clay = true; })},
      {{{"code", "+1"}}, with([](StoreParams& p) { p.clay = true; })},
      {{{"code", "2"}}, StoreParams{}},
      {{{"code", "0"}}, StoreParams{}},
      {{{"k", "264"}}, StoreParams{}},
      {{{"k", "255"}, {"t", "255"}}, with([](StoreParams& p) { p.k = 255, p.t = 255; })},
      {{{"format_target", "7"}}, StoreParams{}},
  };
  // A hedge of 0 is raised to 1 ms, only code 1 turns clay on, and k = 264, too large for 8 bits,
  // leaves k at 8.
  for (const auto& c : cases) EXPECT_EQ(StoreParams::from(of(c.values)), c.want);
  // k + t + 1 without 8-bit overflow.
  EXPECT_EQ(StoreParams::from(of({{"k", "255"}, {"t", "255"}})).quorum_domains(), 511u);
}

}  // namespace
}  // namespace store_client

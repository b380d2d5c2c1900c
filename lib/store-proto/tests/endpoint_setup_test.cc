/*
 * Runs lib::endpoint_builder on lists of relay texts and checks the three things it returns or
 * changes: the builder's relay URLs, the optional relay_guess lookup, and the transport settings.
 * A text that does not parse as a URL is dropped with a warning while the call still returns a
 * setup, so the tests capture the log beside the result.
 */
#include "store_proto/endpoint_setup.h"

#include <gtest/gtest.h>

#include "store_core/log.h"
#include "support/log_capture.h"

namespace store_proto {
namespace {

using Warnings = veltrane::testing::LogCapture;

std::vector<std::string> texts(const std::vector<RelayUrl>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.text());
  return out;
}

TEST(EndpointSetup, RelayTextsMakeTheMapAndTheGuess) {
  // The capture is created before the call so that the warning logged during it is recorded.
  Warnings warnings;
  auto setup = lib::endpoint_builder(
      {" https://relay.example/\n", "not a url", "https://a.example:443/", "https://relay.example/"}, 9000);
  // The map holds each kept URL once, in text order; the guess keeps the list as given.
  EXPECT_EQ(setup.builder.relay_urls(), (std::vector<std::string>{"https://a.example:443/", "https://relay.example/"}));
  ASSERT_TRUE(setup.relay_guess);
  EXPECT_EQ(texts(setup.relay_guess->urls),
            (std::vector<std::string>{"https://relay.example/", "https://a.example:443/", "https://relay.example/"}));
  EXPECT_EQ(warnings.lines(), (std::vector<std::string>{
                                  "store_proto::util: relay-URL пропущен: relative URL without a base url=\"not a url\""}));

  PeerId peer;
  peer.bytes[0] = 7;
  const auto record = setup.relay_guess->lookup(peer);
  EXPECT_EQ(record.source, "relay-guess");
  EXPECT_EQ(record.addr.id, peer);
  // The guess lists three URLs, but a record's addresses form a set, so the repeated relay.example
  // collapses and two remain. The peer id is simply echoed back.
  const std::set<DialAddr> want{DialAddr(dial::Relay{"https://a.example:443/"}),
                                DialAddr(dial::Relay{"https://relay.example/"})};
  EXPECT_EQ(record.addr.addrs, want);
  EXPECT_EQ(store_core::debug_text(*setup.relay_guess),
            "RelayGuess { urls: [\"https://relay.example/\", \"https://a.example:443/\", \"https://relay.example/\"] }");
}

TEST(EndpointSetup, NoRelayLeftMeansNoRelaysAndNoLookup) {
  for (const std::vector<std::string>& relays :
       {std::vector<std::string>{}, std::vector<std::string>{"relay.example", "https://bad host/"}}) {
    // A fresh capture per round keeps the count below to this list's warnings: zero for the empty
    // list, two for the list with two unusable texts.
    Warnings warnings;
    auto setup = lib::endpoint_builder(relays, 9000);
    EXPECT_TRUE(setup.builder.relay_urls().empty());
    EXPECT_FALSE(setup.relay_guess);
    EXPECT_EQ(warnings.lines().size(), relays.size());
  }
}

TEST(EndpointSetup, TransportSettingsChangeOnlyMtuAndCongestionControl) {
  store_transport::TransportSettings base;
  // Set to false so that the true expected below can only come from endpoint_builder overriding
  // the base.
  base.bbr = false;
  base.idle_timeout = std::chrono::milliseconds(1234);
  const store_transport::TransportSettings defaults;
  // The MTU is capped, not refused: 9000 and 65527 pass unchanged, while 65535 comes back as
  // 65527.
  for (auto [mtu, want] : {std::pair<std::uint16_t, std::uint16_t>{9000, 9000}, {65527, 65527}, {65535, 65527}}) {
    auto setup = lib::endpoint_builder({}, mtu, base);
    const auto& s = setup.builder.settings();
    EXPECT_EQ(s.mtu_upper_bound, want);
    EXPECT_TRUE(s.bbr);
    EXPECT_EQ(s.idle_timeout, base.idle_timeout);
    EXPECT_EQ(s.initial_rtt, defaults.initial_rtt);
    EXPECT_EQ(s.stream_window, defaults.stream_window);
  }
}

}  // namespace
}  // namespace store_proto

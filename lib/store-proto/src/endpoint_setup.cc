/*
 * Prepares an endpoint's transport settings and relay list, and keeps the same relays as a
 * fallback guess for where a peer may be reached.
 */
#include "store_proto/endpoint_setup.h"

#include <algorithm>
#include <set>

namespace store_proto {

// Makes no query: whatever the peer, the answer is its id with every configured relay as an
// address.
AddrRecord RelayGuess::lookup(const PeerId& peer) const {
  AddrRecord out;
  out.addr.id = peer;
  for (const auto& url : urls) out.addr.addrs.insert(DialAddr(dial::Relay{url.text()}));
  out.source = "relay-guess";
  return out;
}

void RelayGuess::debug(DebugOut& out) const {
  std::vector<std::string> texts;
  for (const auto& url : urls) texts.push_back(url.text());
  out.record("RelayGuess").field("urls", texts);
}

namespace lib {

EndpointSetup endpoint_builder(const std::vector<std::string>& relays, std::uint16_t mtu,
                               store_transport::TransportSettings base) {
  store_transport::TransportSettings settings = std::move(base);
  // The caller's value is capped at kMaxUdpPayload; smaller values pass unchanged.
  settings.mtu_upper_bound = std::min(mtu, kMaxUdpPayload);
  settings.bbr = true;
  std::vector<RelayUrl> kept;
  for (const auto& text : relays) {
    // A relay text that doesn't parse is skipped without an error.
    if (auto url = util::parse_relay_url(text)) kept.push_back(std::move(*url));
  }
  // The builder gets the URLs sorted and without duplicates, while the guess below keeps their
  // given order.
  std::set<std::string> map;
  for (const auto& url : kept) map.insert(url.text());
  EndpointSetup out{store_transport::EndpointBuilder(settings, std::vector<std::string>(map.begin(), map.end())),
                    std::nullopt};
  if (!kept.empty()) out.relay_guess = RelayGuess{std::move(kept)};
  return out;
}

}  // namespace lib

}  // namespace store_proto

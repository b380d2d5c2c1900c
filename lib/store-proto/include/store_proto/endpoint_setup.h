#pragma once

// The settings the client's endpoint is built with: the transport settings, the relay map and
// the relay-guess address lookup. The transport speaks no relay protocol yet: a relay map is
// configured and reported, and peers are reached directly.

// A standard header first: see store_transport/endpoint.h.
#include <cstddef>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store_core/debug.h"
#include "store_proto/types.h"
#include "store_proto/util.h"
#include "store_transport/endpoint.h"

namespace store_proto {

// What an address lookup offers for a peer, and the lookup's name.
struct AddrRecord {
  PeerAddr addr;
  std::string source;
};

// The lookup for a peer known by its key alone: every configured relay, no direct address.
struct RelayGuess {
  std::vector<RelayUrl> urls;

  AddrRecord lookup(const PeerId& peer) const;
  void debug(DebugOut& out) const;
};

namespace lib {

inline constexpr std::uint16_t kMaxUdpPayload = 65527;

struct EndpointSetup {
  // Transport settings, and the relay map as its relay URLs: each kept URL once, in text order.
  store_transport::EndpointBuilder builder;
  // Present exactly when at least one relay text was kept.
  std::optional<RelayGuess> relay_guess;
};

// Starts from `base` (the transport's defaults) and changes exactly two things: path-MTU
// discovery up to `mtu` (at most 65527) and BBR. Relay texts that do not parse are skipped
// with a warning each; without any left the endpoint has no relays and no address lookup.
EndpointSetup endpoint_builder(const std::vector<std::string>& relays, std::uint16_t mtu,
                               store_transport::TransportSettings base = {});

}  // namespace lib

}  // namespace store_proto

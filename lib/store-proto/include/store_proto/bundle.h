#pragma once

// The two records that reach the client as texts: the connection set ("store-join:v1:") and the
// account grant ("store-grant:v1:"), each a prefix and the unpadded base64url of a versioned
// message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_proto/frame.h"
#include "store_proto/registry.h"
#include "store_proto/types.h"
#include "store_proto/util.h"

namespace store_proto {

inline constexpr std::string_view kJoinPrefix = "store-join:v1:";
inline constexpr std::string_view kGrantPrefix = "store-grant:v1:";
// Longest connection-set text after trimming.
inline constexpr std::size_t kMaxJoinText = 16384;

// One control-plane node: its peer id and its "host:port" address texts.
struct ControlNode {
  PeerId id;
  std::vector<std::string> addrs;

  static constexpr auto fields = wire::fields(wire::field("id", &ControlNode::id),
                                            wire::field("addrs", &ControlNode::addrs));
  STORE_PROTO_RECORD(ControlNode);
};

// How to reach the cluster.
struct JoinBundle {
  PublicKey cluster_key{};
  std::vector<ControlNode> nodes;
  // Relay URLs as they were in the body; each is checked to parse when the text is parsed.
  std::vector<std::string> relays;

  static constexpr auto fields = wire::fields(wire::key("cluster_key", &JoinBundle::cluster_key),
                                            wire::field("nodes", &JoinBundle::nodes),
                                            wire::field("relays", &JoinBundle::relays));
  STORE_PROTO_RECORD(JoinBundle);

  // Checks, in order: length, prefix, base64url, version and body, nodes, node addresses, relays.
  static std::expected<JoinBundle, ChainError> parse(std::string_view text);
};

// An account grant issued by the web site; carried unchanged into the account creation.
struct Grant {
  PublicKey key{};
  // Set by the issuer; neither read nor checked here.
  std::uint64_t first_number = 0;
  std::uint64_t second_number = 0;
  Signature sig{};
  std::optional<RegistrarCert> cert;

  static constexpr auto fields = wire::fields(wire::key("key", &Grant::key),
                                            wire::field("first_number", &Grant::first_number),
                                            wire::field("second_number", &Grant::second_number),
                                            wire::field("sig", &Grant::sig), wire::field("cert", &Grant::cert));
  STORE_PROTO_RECORD(Grant);

  // Prefix and base64url failures are Stream with the texts "грант: нужен префикс …" and
  // "грант: не base64url"; the body's are Empty, Version or Encoding.
  static FrameResult<Grant> parse(std::string_view text);
};

}  // namespace store_proto

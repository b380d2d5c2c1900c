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

  void encode(Writer& w) const;
  static Decoded<ControlNode> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("ControlNode").field("id", id).field("addrs", addrs); }
  friend bool operator==(const ControlNode&, const ControlNode&) = default;
};

// How to reach the cluster.
struct JoinBundle {
  PublicKey cluster_key{};
  std::vector<ControlNode> nodes;
  // Relay URLs as they were in the body; each is checked to parse when the text is parsed.
  std::vector<std::string> relays;

  void encode(Writer& w) const;
  static Decoded<JoinBundle> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("JoinBundle").field("cluster_key", cluster_key).field("nodes", nodes).field("relays", relays);
  }
  friend bool operator==(const JoinBundle&, const JoinBundle&) = default;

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

  void encode(Writer& w) const;
  static Decoded<Grant> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Grant")
        .field("key", key)
        .field("first_number", first_number)
        .field("second_number", second_number)
        .field("sig", sig)
        .field("cert", cert);
  }
  friend bool operator==(const Grant&, const Grant&) = default;

  // Prefix and base64url failures are Stream with the texts "грант: нужен префикс …" and
  // "грант: не base64url"; the body's are Empty, Version or Encoding.
  static FrameResult<Grant> parse(std::string_view text);
};

}  // namespace store_proto

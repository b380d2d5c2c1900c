#pragma once

// The compact bodies of four records of the account and upload code: the account key file,
// the device invitation and share link (one layout), and the upload journal's payloads. Their
// text forms, headers and framing belong to that code; decoders read exactly their fields and
// leave anything after them to the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "store_core/codec.h"
#include "store_proto/bundle.h"
#include "store_proto/types.h"

namespace store_proto {

// What a signed-in device keeps about its account (after the header line "store-account:v2").
struct AccountFile {
  // Raw here; the file reader refuses a value that is not a curve point.
  Bytes32 user{};
  std::optional<Bytes32> master;
  std::optional<Bytes32> next_master;
  std::optional<Bytes32> escrow_pin;
  std::optional<std::set<Bytes32>> device_pins;
  // Kept as read and written back unchanged.
  std::map<Bytes32, std::set<Bytes32>> pin_map;

  static constexpr auto fields = wire::fields(wire::field("user", &AccountFile::user),
                                            wire::field("master", &AccountFile::master),
                                            wire::field("next_master", &AccountFile::next_master),
                                            wire::field("escrow_pin", &AccountFile::escrow_pin),
                                            wire::field("device_pins", &AccountFile::device_pins),
                                            wire::field("pin_map", &AccountFile::pin_map));
  STORE_PROTO_CODEC(AccountFile);
  // Sets collapse repeated elements; a repeated pin_map key keeps the later value.
  Bytes serialize() const { return store_core::encode_to_vec(*this); }
  static Decoded<AccountFile> deserialize(ByteSpan body);
  friend bool operator==(const AccountFile&, const AccountFile&) = default;
};

// The body of an invitation ("store-invite:v3:", no version byte) and of a share link
// ("store-share:v1:", after the version byte): the same four fields.
struct ShareLink {
  PublicKey owner{};
  Bytes32 secret{};
  std::vector<ControlNode> nodes;
  PublicKey cluster_key{};

  static constexpr auto fields = wire::fields(wire::key("owner", &ShareLink::owner),
                                            wire::field("secret", &ShareLink::secret),
                                            wire::field("nodes", &ShareLink::nodes),
                                            wire::key("cluster_key", &ShareLink::cluster_key));
  STORE_PROTO_CODEC(ShareLink);
  // Bytes after the body are ignored.
  static Decoded<ShareLink> deserialize(ByteSpan body);
  friend bool operator==(const ShareLink&, const ShareLink&) = default;
};

struct DeviceInvite {
  PublicKey user{};
  Bytes32 secret{};
  std::vector<ControlNode> nodes;
  PublicKey cluster_key{};

  void encode(Writer& w) const;
  Bytes serialize() const { return store_core::encode_to_vec(*this); }
  // Read with the share-link decoder: the layouts are one.
  static Decoded<DeviceInvite> deserialize(ByteSpan body);
  friend bool operator==(const DeviceInvite&, const DeviceInvite&) = default;
};

// The first journal payload: the upload it belongs to.
struct JournalHeader {
  std::uint64_t epoch = 0;
  std::uint64_t size = 0;

  static constexpr auto fields = wire::fields(wire::field("epoch", &JournalHeader::epoch),
                                            wire::field("size", &JournalHeader::size));
  STORE_PROTO_CODEC(JournalHeader);
  Bytes serialize() const { return store_core::encode_to_vec(*this); }
  friend bool operator==(const JournalHeader&, const JournalHeader&) = default;
};

// One segment already stored on the cluster.
struct JournalEntry {
  store_core::Stripe stripe;
  Bytes32 segment_key{};
  std::uint32_t plain_len = 0;

  static constexpr auto fields = wire::fields(wire::field("stripe", &JournalEntry::stripe),
                                            wire::field("segment_key", &JournalEntry::segment_key),
                                            wire::field("plain_len", &JournalEntry::plain_len));
  STORE_PROTO_CODEC(JournalEntry);
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

}  // namespace store_proto

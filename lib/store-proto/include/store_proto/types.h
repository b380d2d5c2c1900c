#pragma once

// Protocol values shared by the node-control and the control-plane messages: key forms,
// registry version numbers, peer addresses, the signed envelope and per-user usage figures.
//
// Two wire forms of an Ed25519 public key, fixed per field: a `PeerId` (device or node) is 32
// raw bytes; an account, user, signer or owner key (`PublicKey`) is written with the length
// byte 0x20 in front (Writer::public_key / Reader::public_key). Both are point-checked.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/debug.h"
#include "store_core/format.h"
#include "store_core/hash.h"
#include "store_core/ids.h"
#include "store_proto/contexts.h"
#include "store_proto/frame.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

using store_core::Bytes;
using store_core::ByteSpan;
using store_core::Decoded;
using store_core::DebugOut;
using store_core::Hash;
using store_core::PeerId;
using store_core::Reader;
using store_core::Writer;

// Account, user, signer and owner keys: length-prefixed on the wire.
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
// A 32-byte value with no meaning to the encoding (ids, proofs, escrow keys).
using Bytes32 = std::array<std::uint8_t, 32>;

// A node-registry version number, ordered by epoch, then version.
struct VersionNo {
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;

  static constexpr auto fields =
      wire::fields(wire::field("epoch", &VersionNo::epoch), wire::field("version", &VersionNo::version));
  STORE_PROTO_CODEC(VersionNo);
  void debug(DebugOut& out) const;
  // Text form: "3.17".
  std::string to_string() const;

  friend constexpr bool operator==(const VersionNo&, const VersionNo&) = default;
  friend constexpr auto operator<=>(const VersionNo&, const VersionNo&) = default;
};

// ---- peer addresses ----

struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  static constexpr auto fields =
      wire::fields(wire::field("ip", &SocketAddrV4::ip), wire::field("port", &SocketAddrV4::port));
  STORE_PROTO_CODEC(SocketAddrV4);
  // "192.0.2.1:443"
  void debug(DebugOut& out) const;
  friend constexpr bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
  friend constexpr auto operator<=>(const SocketAddrV4&, const SocketAddrV4&) = default;
};

struct SocketAddrV6 {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static constexpr auto fields =
      wire::fields(wire::field("ip", &SocketAddrV6::ip), wire::field("port", &SocketAddrV6::port));
  STORE_PROTO_CODEC(SocketAddrV6);
  // "[2001:db8::1]:443", the address in its shortest text form.
  void debug(DebugOut& out) const;
  friend constexpr bool operator==(const SocketAddrV6&, const SocketAddrV6&) = default;
  friend constexpr auto operator<=>(const SocketAddrV6&, const SocketAddrV6&) = default;
};

struct SocketAddr : VariantOf<SocketAddr, SocketAddrV4, SocketAddrV6> {
  using VariantOf::VariantOf;
};

namespace dial {
// A relay server's URL; decoding refuses a text that is not a URL (Rejected).
struct Relay {
  std::string url;
  void encode(Writer& w) const { w.text(url); }
  static Decoded<Relay> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("Relay", url); }
  friend bool operator==(const Relay&, const Relay&) = default;
  friend auto operator<=>(const Relay&, const Relay&) = default;
};
struct Ip {
  SocketAddr addr;
  static constexpr auto fields = wire::fields(wire::field("addr", &Ip::addr));
  STORE_PROTO_CODEC(Ip);
  void debug(DebugOut& out) const;
  friend bool operator==(const Ip&, const Ip&) = default;
  friend auto operator<=>(const Ip&, const Ip&) = default;
};
struct Custom {
  std::uint64_t id = 0;
  Bytes data;
  static constexpr auto fields = wire::fields(wire::field("id", &Custom::id), wire::field("data", &Custom::data));
  STORE_PROTO_CODEC(Custom);
  void debug(DebugOut& out) const;
  friend bool operator==(const Custom&, const Custom&) = default;
  friend auto operator<=>(const Custom&, const Custom&) = default;
};
}  // namespace dial

// One transport address of a peer; ordered by variant index, then fields.
struct DialAddr : VariantOf<DialAddr, dial::Relay, dial::Ip, dial::Custom> {
  using VariantOf::VariantOf;
  using Relay = dial::Relay;
  using Ip = dial::Ip;
  using Custom = dial::Custom;
};

// How to reach a peer: its id and an ordered set of addresses (a repeated address collapses).
struct PeerAddr {
  PeerId id;
  std::set<DialAddr> addrs;

  static constexpr auto fields = wire::fields(wire::field("id", &PeerAddr::id), wire::field("addrs", &PeerAddr::addrs));
  STORE_PROTO_RECORD(PeerAddr);
};

// ---- signed envelope ----

// The message a signed request's signature covers: "store/ctl-api/v2", the label's length byte
// and bytes, the signer's 32 bytes, ts_ms as 8 bytes little-endian, then the versioned body.
template <class T>
Bytes signed_request_message(std::string_view label, const PublicKey& signer, std::uint64_t ts_ms, const T& body) {
  Writer w;
  w.raw(store_core::as_bytes(contexts::kCtlApiSigned));
  w.u8(static_cast<std::uint8_t>(label.size()));
  w.raw(store_core::as_bytes(label));
  w.fixed(signer);
  for (int i = 0; i < 8; ++i) w.u8(static_cast<std::uint8_t>(ts_ms >> (8 * i)));
  w.u8(kProtocolVersion);
  body.encode(w);
  return std::move(w).take();
}

// A body bound to a signer and a time: signer (length-prefixed key), ts_ms, body in place, and
// 64 raw signature bytes.
template <class T>
struct Signed {
  PublicKey signer{};
  std::uint64_t ts_ms = 0;
  T body{};
  Signature sig{};

  // Signs `body` under `label` with `key`; the signer is the key's public half.
  static Signed sign(const store_core::crypto::SigningKey& key, std::uint64_t ts_ms, std::string_view label, T body) {
    Signed s;
    s.signer = key.public_key();
    s.ts_ms = ts_ms;
    s.body = std::move(body);
    s.sig = key.sign(signed_request_message(label, s.signer, s.ts_ms, s.body));
    return s;
  }
  // The message this envelope's signature covers under `label`.
  Bytes message(std::string_view label) const { return signed_request_message(label, signer, ts_ms, body); }

  static constexpr auto fields = wire::fields(wire::key("signer", &Signed::signer), wire::field("ts_ms", &Signed::ts_ms),
                                            wire::field("body", &Signed::body), wire::field("sig", &Signed::sig));
  void encode(Writer& w) const { wire::encode_fields(w, *this); }
  static Decoded<Signed> decode(Reader& r) { return wire::decode_fields<Signed>(r); }
  void debug(DebugOut& out) const { wire::debug_record(out, "Signed", *this); }
  friend bool operator==(const Signed&, const Signed&) = default;
};

// ---- usage ----

// The usage of one user on one storage node, as the node reports it.
struct UserUsage {
  PublicKey user{};
  std::uint64_t data = 0;
  std::uint64_t meta = 0;
  std::uint64_t meta_transit = 0;
  std::uint64_t freeing = 0;
  std::uint64_t cap_adm = 0;
  std::uint64_t cap_rep = 0;
  std::uint64_t meta_cap = 0;
  std::optional<std::uint64_t> quota;
  bool frozen = false;
  bool delete_only = false;
  std::optional<std::uint64_t> logical;
  std::optional<std::uint64_t> logical_version;

  static constexpr auto fields = wire::fields(
      wire::key("user", &UserUsage::user),
      wire::field("data", &UserUsage::data),
      wire::field("meta", &UserUsage::meta),
      wire::field("meta_transit", &UserUsage::meta_transit),
      wire::field("freeing", &UserUsage::freeing),
      wire::field("cap_adm", &UserUsage::cap_adm),
      wire::field("cap_rep", &UserUsage::cap_rep),
      wire::field("meta_cap", &UserUsage::meta_cap),
      wire::field("quota", &UserUsage::quota),
      wire::field("frozen", &UserUsage::frozen),
      wire::field("delete_only", &UserUsage::delete_only),
      wire::field("logical", &UserUsage::logical),
      wire::field("logical_version", &UserUsage::logical_version)
  );
  STORE_PROTO_RECORD(UserUsage);
};

}  // namespace store_proto

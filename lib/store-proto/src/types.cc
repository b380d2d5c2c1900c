#include "store_proto/types.h"

#include <fmt/format.h>

#include "store_proto/util.h"

namespace store_proto {

Decoded<VersionNo> VersionNo::decode(Reader& r) {
  VersionNo v;
  STORE_TRY(v.epoch, r.u64());
  STORE_TRY(v.version, r.u64());
  return v;
}

std::string VersionNo::to_string() const { return fmt::format("{}.{}", epoch, version); }

Decoded<SocketAddrV4> SocketAddrV4::decode(Reader& r) {
  SocketAddrV4 a;
  STORE_TRY(a.ip, r.fixed<4>());
  STORE_TRY(a.port, r.u16());
  return a;
}

void SocketAddrV4::debug(DebugOut& out) const {
  out.raw(fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port));
}

Decoded<SocketAddrV6> SocketAddrV6::decode(Reader& r) {
  SocketAddrV6 a;
  STORE_TRY(a.ip, r.fixed<16>());
  STORE_TRY(a.port, r.u16());
  return a;
}

namespace {

// RFC 5952 text: lower-case groups, the longest run of two or more zero groups as "::"
// (the first of equal runs), an IPv4-mapped address with its dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += best_len - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", g[i]);
  }
  return s;
}

}  // namespace

void SocketAddrV6::debug(DebugOut& out) const { out.raw(fmt::format("[{}]:{}", ipv6_text(ip), port)); }

namespace dial {

Decoded<Relay> Relay::decode(Reader& r) {
  STORE_TRY(std::string url, r.text());
  if (!RelayUrl::parse(url)) return std::unexpected(store_core::EncodingError::Kind::Rejected);
  return Relay{std::move(url)};
}

Decoded<Custom> Custom::decode(Reader& r) {
  Custom c;
  STORE_TRY(c.id, r.u64());
  STORE_TRY(c.data, r.bytes());
  return c;
}

}  // namespace dial

void PeerAddr::encode(Writer& w) const {
  id.encode(w);
  w.size(addrs.size());
  for (const auto& a : addrs) a.encode(w);
}

Decoded<PeerAddr> PeerAddr::decode(Reader& r) {
  PeerAddr p;
  STORE_TRY(p.id, PeerId::decode(r));
  STORE_TRY(std::uint64_t count, r.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    STORE_TRY(DialAddr a, DialAddr::decode(r));
    p.addrs.insert(std::move(a));
  }
  return p;
}

void UserUsage::encode(Writer& w) const {
  w.public_key(user);
  w.varint(data);
  w.varint(meta);
  w.varint(meta_transit);
  w.varint(freeing);
  w.varint(cap_adm);
  w.varint(cap_rep);
  w.varint(meta_cap);
  write_opt_u64(w, quota);
  w.boolean(frozen);
  w.boolean(delete_only);
  write_opt_u64(w, logical);
  write_opt_u64(w, logical_version);
}

Decoded<UserUsage> UserUsage::decode(Reader& r) {
  UserUsage u;
  STORE_TRY(u.user, r.public_key());
  STORE_TRY(u.data, r.u64());
  STORE_TRY(u.meta, r.u64());
  STORE_TRY(u.meta_transit, r.u64());
  STORE_TRY(u.freeing, r.u64());
  STORE_TRY(u.cap_adm, r.u64());
  STORE_TRY(u.cap_rep, r.u64());
  STORE_TRY(u.meta_cap, r.u64());
  STORE_TRY(u.quota, read_opt_u64(r));
  STORE_TRY(u.frozen, r.boolean());
  STORE_TRY(u.delete_only, r.boolean());
  STORE_TRY(u.logical, read_opt_u64(r));
  STORE_TRY(u.logical_version, read_opt_u64(r));
  return u;
}

void UserUsage::debug(DebugOut& out) const {
  out.record("UserUsage")
      .field("user", user)
      .field("data", data)
      .field("meta", meta)
      .field("meta_transit", meta_transit)
      .field("freeing", freeing)
      .field("cap_adm", cap_adm)
      .field("cap_rep", cap_rep)
      .field("meta_cap", meta_cap)
      .field("quota", quota)
      .field("frozen", frozen)
      .field("delete_only", delete_only)
      .field("logical", logical)
      .field("logical_version", logical_version);
}

}  // namespace store_proto

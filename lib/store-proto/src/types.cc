/*
 * Gives versions and socket addresses their text forms and decodes dial relays, refusing a relay
 * whose URL does not parse. The IPv6 text is built in two passes: one finds the zero run to
 * shorten, the other writes the groups around it.
 */
#include "store_proto/types.h"

#include <fmt/format.h>

#include "store_proto/util.h"

namespace store_proto {

STORE_PROTO_RECORD_BODIES(VersionNo)

std::string VersionNo::to_string() const { return fmt::format("{}.{}", epoch, version); }

STORE_PROTO_CODEC_BODIES(SocketAddrV4)

void SocketAddrV4::debug(DebugOut& out) const {
  out.raw(fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port));
}

STORE_PROTO_CODEC_BODIES(SocketAddrV6)

namespace {

// RFC 5952 text: lower-case groups, the longest run of two or more zero groups as "::"
// (the first of equal runs), an IPv4-mapped address with its dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::uint16_t g[8];
  // Address bytes are in network order, so 0x20, 0x01 becomes the group 0x2001.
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
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      // Skips all but one group of the run; the loop's own ++i steps over the last.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon: 2001, db8, five zeros, 1
    // gives "2001:db8::1".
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
  // The URL is parsed only as a check. The record keeps the received text, not the parsed form.
  if (!RelayUrl::parse(url)) return std::unexpected(store_core::EncodingError::Kind::Rejected);
  return Relay{std::move(url)};
}

STORE_PROTO_TUPLE_BODIES(Ip)
STORE_PROTO_RECORD_BODIES(Custom)

}  // namespace dial

STORE_PROTO_RECORD_BODIES(PeerAddr)
STORE_PROTO_RECORD_BODIES(UserUsage)

}  // namespace store_proto

/*
 * Splits a relay URL into scheme, host and port, and refuses texts whose scheme, host or port is
 * malformed. The scheme is checked first, then the whole text for spaces and control characters.
 * Only the special schemes go on to host and port parsing, where a bracketed IPv6 host takes its
 * own path. The util wrapper trims the text first and turns a failure into a logged warning and an
 * empty result, so one bad URL can be skipped by its caller.
 */
#include "store_proto/util.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "store_core/log.h"

namespace store_proto {

namespace {

// Compares exact lower-case text, so the caller must lower the scheme first.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

bool valid_ipv6_literal(std::string_view s) {
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    // "::" alone is the all-zero address.
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != ':') ++j;
    std::string_view part = s.substr(i, j - i);
    if (part.empty()) return false;
    if (part.find('.') != std::string_view::npos) {
      // A dotted IPv4 tail: four decimal octets, last in the address.
      if (j != s.size()) return false;
      int octets = 0;
      std::size_t k = 0;
      // The bound includes part.size() so that a trailing dot gives one more, empty octet:
      // "1.2.3." is refused there.
      while (k <= part.size()) {
        std::size_t e = part.find('.', k);
        if (e == std::string_view::npos) e = part.size();
        std::string_view o = part.substr(k, e - k);
        if (o.empty() || o.size() > 3 || !std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return false;
        // The check above leaves one to three digits, so stoi cannot throw.
        if (std::stoi(std::string(o)) > 255) return false;
        ++octets;
        k = e + 1;
      }
      if (octets != 4) return false;
      groups += 2;
    } else {
      if (part.size() > 4 || !std::all_of(part.begin(), part.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
      ++groups;
    }
    if (j == s.size()) break;
    // A second colon right after this one is the "::" gap, allowed once. The index jumps past both
    // colons, so a third one shows up as an empty part and is refused.
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i = j + 2;
      if (i == s.size()) break;
    } else {
      i = j + 1;
      // A single colon at the end has no group after it.
      if (i == s.size()) return false;
    }
  }
  // The gap must stand for at least one group, so eight written groups together with "::" are
  // refused.
  return compressed ? groups < 8 : groups == 8;
}

}  // namespace

std::expected<RelayUrl, ChainError> RelayUrl::parse(std::string_view text) {
  std::size_t colon = text.find(':');
  auto scheme_ok = [&] {
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      const char c = text[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
  };
  // The scheme check also guarantees that colon is a real position, which the substr calls below
  // rely on.
  if (!scheme_ok()) return std::unexpected(ChainError("relative URL without a base"));
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::unexpected(ChainError("invalid character in URL"));
  }
  RelayUrl url;
  // The text is kept exactly as given; only the separate scheme copy is lowered.
  url.text_ = std::string(text);
  url.scheme_ = std::string(text.substr(0, colon));
  std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // For other schemes the host and port are neither checked nor set.
  if (!is_special_scheme(url.scheme_)) return url;

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(ChainError("empty host"));
  rest.remove_prefix(2);
  // A backslash ends the authority just as a slash does. With none of these characters present,
  // npos takes the rest of the text.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last '@' ends the user part, so "a@b@h" leaves "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host is handled apart because its own colons would otherwise be taken for the port
  // separator.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6_literal(authority.substr(1, close - 1)))
      return std::unexpected(ChainError("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(ChainError("invalid IPv6 address"));
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    // "h:80" splits into "h" and "80". In "a:b:80" the host becomes "a:b", which the character
    // check below refuses for its colon.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::unexpected(ChainError("empty host"));
  if (!host.starts_with('[')) {
    for (char c : host)
      if (std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos)
        return std::unexpected(ChainError("invalid domain character"));
  }
  // An empty port, as in "h:", is accepted and leaves port_ unset.
  if (!port.empty()) {
    std::uint32_t v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(ChainError("invalid port number"));
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps v small: at most 65535 goes into the next step, so the
      // product stays far from 32-bit overflow.
      if (v > 65535) return std::unexpected(ChainError("invalid port number"));
    }
    url.port_ = static_cast<std::uint16_t>(v);
  }
  url.host_ = std::string(host);
  return url;
}

namespace util {

std::optional<RelayUrl> parse_relay_url(std::string_view text) {
  // The trim has to come first, since parse refuses a space anywhere. The warning below logs the
  // text as it was before trimming.
  auto url = RelayUrl::parse(trim_unicode_space(text));
  if (!url) {
    store_core::log::warn("store_proto::util", fmt::format("relay-URL пропущен: {}", url.error().message()),
                          {{"url", std::string(text)}});
    return std::nullopt;
  }
  return *url;
}

}  // namespace util

}  // namespace store_proto

/*
 * Turns pasted text into typed values in two parsers that share one path: trim, check the prefix,
 * base64url-decode the rest, then run decode_versioned on the bytes. JoinBundle::parse goes on to
 * check the decoded content and reports each failure as a ChainError, while Grant::parse reports
 * through FrameError and leaves content checks to the decoder.
 */
#include "store_proto/bundle.h"

#include <fmt/format.h>

namespace store_proto {

STORE_PROTO_RECORD_BODIES(ControlNode)
STORE_PROTO_RECORD_BODIES(JoinBundle)

std::expected<JoinBundle, ChainError> JoinBundle::parse(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  // The length is checked after trimming but before decoding, so surrounding spaces don't count
  // and oversized text is never decoded.
  if (t.size() > kMaxJoinText)
    return std::unexpected(ChainError(fmt::format("набор подключения слишком длинный: {} байт", t.size())));
  if (!t.starts_with(kJoinPrefix))
    return std::unexpected(ChainError(fmt::format("набор подключения должен начинаться с {}", kJoinPrefix)));
  auto raw = base64url_decode(t.substr(kJoinPrefix.size()));
  if (!raw) return std::unexpected(ChainError("набор подключения: не base64url"));
  auto bundle = decode_versioned<JoinBundle>(*raw);
  if (!bundle) return std::unexpected(ChainError::caused_by("набор подключения", bundle.error()));
  if (bundle->nodes.empty()) return std::unexpected(ChainError("набор подключения без узлов control plane"));
  for (const auto& n : bundle->nodes)
    if (n.addrs.empty()) return std::unexpected(ChainError("набор подключения: у узла control plane нет адреса"));
  // Relay URLs are only checked here: the parsed RelayUrl is dropped and the bundle keeps its
  // strings as received, untrimmed. One bad URL rejects the whole bundle.
  for (const auto& relay : bundle->relays) {
    auto url = RelayUrl::parse(trim_unicode_space(relay));
    if (!url) {
      const auto inner = ChainError::caused_by(fmt::format("relay-URL {}", store_core::debug_quote(relay)), url.error());
      return std::unexpected(ChainError::caused_by("набор подключения", inner));
    }
  }
  return std::move(*bundle);
}

STORE_PROTO_RECORD_BODIES(Grant)

FrameResult<Grant> Grant::parse(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (!t.starts_with(kGrantPrefix))
    return std::unexpected(FrameError::stream(fmt::format("{}: нужен префикс {}", "грант", kGrantPrefix)));
  auto raw = base64url_decode(t.substr(kGrantPrefix.size()));
  if (!raw) return std::unexpected(FrameError::stream(fmt::format("{}: не base64url", "грант")));
  return decode_versioned<Grant>(*raw);
}

}  // namespace store_proto

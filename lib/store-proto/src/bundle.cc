#include "store_proto/bundle.h"

#include <fmt/format.h>

namespace store_proto {

namespace {
void write_texts(Writer& w, const std::vector<std::string>& v) {
  w.list(v, [](Writer& ww, const std::string& s) { ww.text(s); });
}
Decoded<std::vector<std::string>> read_texts(Reader& r) {
  return r.list([](Reader& rr) { return rr.text(); });
}
}  // namespace

void ControlNode::encode(Writer& w) const {
  id.encode(w);
  write_texts(w, addrs);
}

Decoded<ControlNode> ControlNode::decode(Reader& r) {
  ControlNode n;
  STORE_TRY(n.id, PeerId::decode(r));
  STORE_TRY(n.addrs, read_texts(r));
  return n;
}

void JoinBundle::encode(Writer& w) const {
  w.public_key(cluster_key);
  w.list(nodes);
  write_texts(w, relays);
}

Decoded<JoinBundle> JoinBundle::decode(Reader& r) {
  JoinBundle b;
  STORE_TRY(b.cluster_key, r.public_key());
  STORE_TRY(b.nodes, r.list<ControlNode>());
  STORE_TRY(b.relays, read_texts(r));
  return b;
}

std::expected<JoinBundle, ChainError> JoinBundle::parse(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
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
  for (const auto& relay : bundle->relays) {
    auto url = RelayUrl::parse(trim_unicode_space(relay));
    if (!url) {
      const ChainError inner(fmt::format("relay-URL {}", store_core::debug_quote(relay)), url.error());
      return std::unexpected(ChainError::caused_by("набор подключения", inner));
    }
  }
  return std::move(*bundle);
}

void Grant::encode(Writer& w) const {
  w.public_key(key);
  w.varint(first_number);
  w.varint(second_number);
  w.fixed(sig);
  w.option(cert);
}

Decoded<Grant> Grant::decode(Reader& r) {
  Grant g;
  STORE_TRY(g.key, r.public_key());
  STORE_TRY(g.first_number, r.u64());
  STORE_TRY(g.second_number, r.u64());
  STORE_TRY(g.sig, r.fixed<64>());
  STORE_TRY(g.cert, r.option<RegistrarCert>());
  return g;
}

FrameResult<Grant> Grant::parse(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (!t.starts_with(kGrantPrefix))
    return std::unexpected(FrameError::stream(fmt::format("{}: нужен префикс {}", "грант", kGrantPrefix)));
  auto raw = base64url_decode(t.substr(kGrantPrefix.size()));
  if (!raw) return std::unexpected(FrameError::stream(fmt::format("{}: не base64url", "грант")));
  return decode_versioned<Grant>(*raw);
}

}  // namespace store_proto

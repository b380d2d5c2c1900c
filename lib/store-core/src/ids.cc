/*
 * Converts peer and item ids to and from their wire, X25519 and text forms; the two special items
 * are written as words, the others as hex.
 */
#include "store_core/ids.h"

#include "store_core/crypto.h"

namespace store_core {

std::optional<std::array<std::uint8_t, 32>> PeerId::to_x25519() const { return crypto::ed25519_to_x25519(bytes); }

Decoded<PeerId> PeerId::decode(Reader& r) {
  STORE_TRY(auto key, r.peer_key());
  return PeerId(key);
}

std::string ItemId::to_string() const {
  if (is_root()) return "root";
  if (is_trash()) return "trash";
  return hex();
}

std::optional<ItemId> ItemId::from_text(std::string_view text) {
  if (text == "root") return root();
  if (text == "trash") return trash();
  // Two digits per byte, so text of another length is refused before any hex is parsed.
  if (text.size() != 2 * size) return std::nullopt;
  auto raw = from_hex(text);
  if (!raw) return std::nullopt;
  auto f = FixedBytes<16>::from_span(*raw);
  if (!f) return std::nullopt;
  return ItemId(*f);
}

}  // namespace store_core

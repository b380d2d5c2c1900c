/*
 * Parses an endpoint id written as hex or base32 into a PeerId, choosing the form by length alone
 * and then checking size and curve membership for both.
 */
#include "store_proto/util.h"

#include <algorithm>

#include <fmt/format.h>

#include "base_encodings.h"

namespace store_proto::util {

std::expected<PeerId, ChainError> parse_endpoint_id(std::string_view text) {
  auto fail = [&](std::string cause) { return std::unexpected(ChainError(fmt::format("ключ {}", text), std::move(cause))); };
  store_core::Bytes raw;
  // 32 bytes are 64 hex digits but 52 base32 characters, so the lengths can't clash. Hex must be
  // lowercase, while base32 accepts either case.
  if (text.size() == 64) {
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("недопустимая шестнадцатеричная цифра");
    // Dereferenced without a test: the length is even and each digit was just checked.
    raw = *store_core::from_hex(text);
  } else {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    auto decoded = base32_decode(upper);
    if (!decoded) return fail("неверный base32");
    raw = std::move(*decoded);
  }
  if (raw.size() != 32) return fail(fmt::format("ожидается 32 байта, получено {}", raw.size()));
  auto id = *PeerId::from_span(raw);
  if (!store_core::is_ed25519_point(id.bytes)) return fail("не точка кривой Ed25519");
  return PeerId(id);
}

}  // namespace store_proto::util

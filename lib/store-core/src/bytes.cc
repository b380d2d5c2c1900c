/*
 * Converts bytes to lowercase hex and back, and builds a 32-byte hash from hex text by running it
 * through the general parser and then a length check.
 */
#include "store_core/bytes.h"

#include <sodium.h>

#include "store_core/hash.h"

namespace store_core {

std::string to_hex(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // One non-hex character fails the whole parse: hex_value gives -1 for it, which must be caught
    // before the shift.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Goes through libsodium because a compiler may drop a plain memset on memory that is not read
// again.
void secure_zero(void* data, std::size_t size) { sodium_memzero(data, size); }

std::optional<Hash> Hash::from_hex(std::string_view text) {
  auto b = store_core::from_hex(text);
  if (!b) return std::nullopt;
  auto f = FixedBytes<32>::from_span(*b);
  if (!f) return std::nullopt;
  return Hash(*f);
}

}  // namespace store_core

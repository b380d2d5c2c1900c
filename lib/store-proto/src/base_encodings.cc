#include "base_encodings.h"

#include "store_proto/util.h"

namespace store_proto {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int b32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Packs `bits`-wide symbols into bytes; refuses a length that leaves an incomplete byte with
// more symbols than padding can explain, and non-zero unused bits.
template <class Value>
std::optional<store_core::Bytes> unpack(std::string_view text, unsigned bits, Value value) {
  const std::size_t total_bits = text.size() * bits;
  const std::size_t unused = total_bits % 8;
  // An unused tail of a whole symbol or more means a character too many.
  if (unused >= bits) return std::nullopt;
  store_core::Bytes out;
  out.reserve(total_bits / 8);
  std::uint32_t acc = 0;
  unsigned have = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
      acc &= (1u << have) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(store_core::ByteSpan data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (data.size() - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<store_core::Bytes> base64url_decode(std::string_view text) { return unpack(text, 6, b64_value); }

std::optional<store_core::Bytes> base32_decode(std::string_view text) {
  // Of the lengths mod 8 only 0, 2, 4, 5 and 7 end on a byte boundary within one symbol.
  const std::size_t r = text.size() % 8;
  if (r == 1 || r == 3 || r == 6) return std::nullopt;
  return unpack(text, 5, b32_value);
}

}  // namespace store_proto

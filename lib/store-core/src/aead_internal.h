// XChaCha20-Poly1305 (IETF, detached tag) for the segment pieces: the same bytes as libsodium's
// crypto_aead_xchacha20poly1305_ietf_*_detached, through OpenSSL's ChaCha20-Poly1305, which has
// AVX-512 code where libsodium 1.0.18 stops at AVX2 (about three times the speed per core).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace store_core::crypto::detail {

inline constexpr std::size_t kXNonceLen = 24;
inline constexpr std::size_t kXKeyLen = 32;
inline constexpr std::size_t kXTagLen = 16;

inline constexpr const char* kEncryptCannotFail = "шифрование в памяти не падает";

// `out` may be `in` itself, not a part of it.
void xchacha_seal(std::uint8_t* out, std::uint8_t* tag, const std::uint8_t* in, std::size_t len,
                  std::span<const std::uint8_t> ad, const std::uint8_t* nonce, const std::uint8_t* key);

// False when the tag does not match; `out` then holds zeros, never unchecked plaintext.
[[nodiscard]] bool xchacha_open(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                                std::span<const std::uint8_t> ad, const std::uint8_t* nonce, const std::uint8_t* key);

}  // namespace store_core::crypto::detail

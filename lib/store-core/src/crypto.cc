/*
 * Wraps libsodium and nettle for random bytes, authenticated encryption, X25519, Ed25519 and
 * SHA-2, and adds the piecewise encryption of segments. seal and open handle single messages under
 * a shared key; seal_to and open_sealed_to agree on such a key through an ephemeral X25519
 * exchange and then call them. For segments, padded_len and piece_count fix the layout,
 * PieceParams supplies the nonce and associated data of each piece, and seal_piece does the work
 * for both encrypt_segment and seal_segment. decrypt_segment_into opens any run of whole pieces,
 * given the index of the first. Temporary keys are wiped once they have been used.
 */
#include "store_core/crypto.h"

#include <nettle/eddsa.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "aead_internal.h"
#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/fatal.h"
#include "store_core/try.h"

namespace store_core::crypto {

namespace {
// Constructed during static initialization, so libsodium is set up before main. sodium_init
// returns 1 when it was already initialized, so only a negative result is a failure.
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) fatal("системный ГСЧ недоступен");
  }
} const sodium_init_once;

void store_u64_le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

// getrandom can return fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on until the whole span is filled.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("системный ГСЧ недоступен");
    }
    done += static_cast<std::size_t>(n);
  }
}

// The output is nonce, ciphertext, tag. Each call draws a new random nonce, so sealing the same
// message twice gives different bytes; the 24-byte XChaCha20 nonce is long enough to be picked at
// random.
Bytes seal(const Key& key, ByteSpan plaintext, ByteSpan ad) {
  Bytes out(kNonceLen + plaintext.size() + kTagLen);
  fill_random(std::span(out.data(), kNonceLen));
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &clen, plaintext.data(), plaintext.size(),
                                                 ad.data(), ad.size(), nullptr, out.data(), key.data()) != 0) {
    fatal(detail::kEncryptCannotFail);
  }
  return out;
}

std::expected<Bytes, CoreError> open(const Key& key, ByteSpan sealed, ByteSpan ad) {
  // Checked first, as the subtraction on the next line would wrap for a shorter input.
  if (sealed.size() < kSealOverhead) return std::unexpected(CoreError::decrypt());
  Bytes out(sealed.size() - kSealOverhead);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, sealed.data() + kNonceLen,
                                                 sealed.size() - kNonceLen, ad.data(), ad.size(), sealed.data(),
                                                 key.data()) != 0) {
    // Clears the output buffer before it is freed on failure. The caller learns only that
    // decryption failed, with the same error as for a short input.
    secure_zero(out.data(), out.size());
    return std::unexpected(CoreError::decrypt());
  }
  return out;
}

// Clears the low three bits, clears the top bit and sets the one below it, as X25519 scalars
// require. A first byte of 255 becomes 248; a last byte of 0 becomes 64 and one of 255 becomes
// 127. Clamping twice changes nothing more.
Key x25519_clamp(Key s) {
  s[0] &= 248;
  s[31] &= 127;
  s[31] |= 64;
  return s;
}

PublicKey x25519_base(const Key& secret) {
  PublicKey out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

Key x25519(const Key& secret, const PublicKey& peer) {
  Key out{};
  // libsodium reports failure when the peer's point yields an all-zero result. The output is then
  // set to zeros, and callers must test for that, as seal_to and open_sealed_to do.
  if (crypto_scalarmult(out.data(), secret.data(), peer.data()) != 0) out.fill(0);
  return out;
}

namespace {
// Hashes the ephemeral key, the recipient's key and the shared secret, in that order, so the
// message key is bound to both public keys. Sealer and opener must build the same 96 bytes to get
// the same key.
Key seal_to_key(const PublicKey& eph, const PublicKey& recipient, const Key& shared) {
  std::array<std::uint8_t, 96> material;
  std::memcpy(material.data(), eph.data(), 32);
  std::memcpy(material.data() + 32, recipient.data(), 32);
  std::memcpy(material.data() + 64, shared.data(), 32);
  Key k = blake3::derive_key(contexts::kSealTo, material);
  secure_zero(material);
  return k;
}

bool all_zero(const Key& k) { return sodium_is_zero(k.data(), k.size()) == 1; }
}  // namespace

// The output is the 32-byte ephemeral public key followed by what seal returns. The ephemeral
// secret is new for each call and is wiped as soon as the shared secret exists.
std::expected<Bytes, CoreError> seal_to(const PublicKey& recipient, ByteSpan plaintext, ByteSpan ad) {
  Key eph_secret = x25519_clamp(random_array<32>());
  const PublicKey eph_public = x25519_base(eph_secret);
  Key shared = x25519(eph_secret, recipient);
  secure_zero(eph_secret);
  // A zero shared secret would leave the message key depending on public values alone, so such a
  // recipient key is refused.
  if (all_zero(shared)) return std::unexpected(CoreError::bad_recipient());
  Key key = seal_to_key(eph_public, recipient, shared);
  secure_zero(shared);
  Bytes inner = seal(key, plaintext, ad);
  secure_zero(key);
  Bytes out;
  out.reserve(32 + inner.size());
  out.insert(out.end(), eph_public.begin(), eph_public.end());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

std::expected<Bytes, CoreError> open_sealed_to(const Key& recipient_secret, ByteSpan sealed, ByteSpan ad) {
  if (sealed.size() < kSealToOverhead) return std::unexpected(CoreError::decrypt());
  Key secret = x25519_clamp(recipient_secret);
  // The recipient's public key is part of the key derivation, so it is recomputed here from the
  // secret.
  const PublicKey own = x25519_base(secret);
  PublicKey eph;
  std::memcpy(eph.data(), sealed.data(), 32);
  Key shared = x25519(secret, eph);
  secure_zero(secret);
  if (all_zero(shared)) return std::unexpected(CoreError::decrypt());
  Key key = seal_to_key(eph, own, shared);
  secure_zero(shared);
  // The result is held in out so that the key is wiped whether or not opening succeeded.
  auto out = open(key, sealed.subspan(32), ad);
  secure_zero(key);
  return out;
}

// ---- Ed25519 ----

SigningKey SigningKey::from_seed(const Key& seed) {
  // Keeps the seed next to libsodium's expanded secret key; signing uses the expanded form. The
  // same seed gives the same key pair.
  SigningKey k;
  k.seed_ = seed;
  crypto_sign_seed_keypair(k.public_.data(), k.expanded_.data(), seed.data());
  return k;
}

SigningKey SigningKey::generate() {
  Key seed = random_array<32>();
  SigningKey k = from_seed(seed);
  secure_zero(seed);
  return k;
}

// Each copy holds its own secrets and wipes them in its own destructor.
SigningKey::SigningKey(const SigningKey&) = default;
SigningKey& SigningKey::operator=(const SigningKey&) = default;
SigningKey::~SigningKey() {
  secure_zero(seed_);
  secure_zero(expanded_);
}

Signature SigningKey::sign(ByteSpan message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

// The result is secret and derives from the signing key alone, so it is the same on each call.
// Wiping it is up to the caller.
Key SigningKey::to_x25519_secret() const {
  Key out;
  crypto_sign_ed25519_sk_to_curve25519(out.data(), expanded_.data());
  return out;
}

bool verify_strict(const PublicKey& key, ByteSpan message, const Signature& sig) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool verify_rfc8032(const PublicKey& key, ByteSpan message, const Signature& sig) {
  // What the strict check accepts (canonical s, R and A, neither of small order, the
  // cofactorless equation) RFC 8032 accepts too, and it is several times faster; only what it
  // refuses needs the slower check that lets small-order keys through.
  if (verify_strict(key, message, sig)) return true;
  return ed25519_sha512_verify(key.data(), message.size(), message.data(), sig.data()) == 1;
}

// Derived from the master key under its own context, so the account's signing key can be recreated
// at any time without being stored.
SigningKey account_signing_key(const Key& master) {
  Key seed = blake3::derive_key(contexts::kAccountSign, master);
  SigningKey k = SigningKey::from_seed(seed);
  secure_zero(seed);
  return k;
}

std::array<std::uint8_t, 64> sha512(ByteSpan data) {
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteSpan data) {
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// ---- segment encryption ----

std::uint64_t padded_len(std::uint64_t len) {
  // Rounds up so that only the leading bits of the length vary, which hides the exact size at a
  // small cost. For 1000, e is 9, s is 4 and z is 5, so the length goes up to a multiple of 32,
  // which is 1024. Lengths 0 and 1 return early because __builtin_clzll is undefined for zero, and
  // e would be zero for length 1.
  if (len <= 1) return len;
  const unsigned e = 63 - static_cast<unsigned>(__builtin_clzll(len));
  const unsigned s = (63 - static_cast<unsigned>(__builtin_clzll(e))) + 1;
  const unsigned z = e - s;
  const std::uint64_t mask = (std::uint64_t{1} << z) - 1;
  return (len + mask) & ~mask;
}

// Counts pieces of the padded length, rounding up. An empty segment has no pieces, so its sealed
// form is empty too.
std::uint64_t piece_count(std::uint64_t len) { return (padded_len(len) + kPieceLen - 1) / kPieceLen; }

std::uint64_t sealed_segment_len(std::uint64_t len) { return padded_len(len) + kTagLen * piece_count(len); }

namespace {

// Nonces and associated data of one segment's pieces.
class PieceParams {
 public:
  // The key is absorbed into base_ once and reused for all pieces. The associated data is 16 bytes
  // of context, the piece index at 16 and the plaintext length at 24, so a piece opens only at its
  // own index and with the right total length.
  PieceParams(const Key& key, std::uint64_t plain_len) : base_(blake3::Hasher::derive_key(contexts::kSegmentChunkNonce)) {
    base_.update(key);
    std::memcpy(ad_.data(), contexts::kSegmentAd.data(), 16);
    store_u64_le(ad_.data() + 24, plain_len);
  }
  // Must run before each use of ad(), since it rewrites the index in place. The hasher is copied
  // so that base_ stays ready for the next piece; the nonce is the first 24 bytes of the output.
  void set(std::uint64_t index, std::array<std::uint8_t, 24>& nonce) {
    std::uint8_t idx[8];
    store_u64_le(idx, index);
    blake3::Hasher h = base_;
    h.update(idx);
    std::array<std::uint8_t, 32> full;
    h.finalize_xof(full);
    std::memcpy(nonce.data(), full.data(), 24);
    store_u64_le(ad_.data() + 16, index);
  }
  const std::array<std::uint8_t, 32>& ad() const { return ad_; }

 private:
  blake3::Hasher base_;
  std::array<std::uint8_t, 32> ad_{};
};

}  // namespace

namespace {

// Seals piece i into dst: the piece's ciphertext, then its tag. Whole pieces are encrypted
// straight from the plaintext; only the padded tail is copied to dst first. The sealed length.
std::size_t seal_piece(PieceParams& params, const Key& segment_key, ByteSpan plaintext, std::uint64_t padded,
                       std::uint64_t i, std::uint8_t* dst) {
  const std::uint64_t len = plaintext.size();
  const std::uint64_t start = i * kPieceLen;
  const std::uint64_t piece_len = std::min<std::uint64_t>(kPieceLen, padded - start);
  // Plaintext bytes that fall in this piece; zero when the piece lies wholly in the padding. For a
  // 1000-byte plaintext that fits one piece, piece_len is 1024, have is 1000 and 24 zeros follow.
  const std::uint64_t have = start < len ? std::min<std::uint64_t>(piece_len, len - start) : 0;
  const std::uint8_t* src = plaintext.data() + start;
  if (have < piece_len) {
    std::memcpy(dst, src, have);
    std::memset(dst + have, 0, piece_len - have);
    // The padded tail is then encrypted in place, with dst as both source and destination.
    src = dst;
  }
  std::array<std::uint8_t, 24> nonce;
  params.set(i, nonce);
  detail::xchacha_seal(dst, dst + piece_len, src, piece_len, params.ad(), nonce.data(), segment_key.data());
  return piece_len + kTagLen;
}

}  // namespace

// Every piece but the last is full, so piece i begins at i × kSealedPieceLen and the pieces can be
// written at fixed places.
Bytes encrypt_segment(const Key& segment_key, ByteSpan plaintext) {
  const std::uint64_t len = plaintext.size();
  const std::uint64_t padded = padded_len(len);
  const std::uint64_t pieces = piece_count(len);
  Bytes out(padded + kTagLen * pieces);
  PieceParams params(segment_key, len);
  for (std::uint64_t i = 0; i < pieces; ++i) {
    seal_piece(params, segment_key, plaintext, padded, i, out.data() + i * kSealedPieceLen);
  }
  return out;
}

// Passes on the same bytes as encrypt_segment, in order. The sink must use or copy its span before
// returning, because the next piece overwrites the buffer. For an empty plaintext it is not
// called.
void seal_segment(const Key& segment_key, ByteSpan plaintext, const std::function<void(ByteSpan)>& sink) {
  const std::uint64_t len = plaintext.size();
  const std::uint64_t padded = padded_len(len);
  const std::uint64_t pieces = piece_count(len);
  PieceParams params(segment_key, len);
  // One piece's room, reused: each sealed piece is taken by the sink while it is in cache.
  std::array<std::uint8_t, kSealedPieceLen> piece;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    const std::size_t n = seal_piece(params, segment_key, plaintext, padded, i, piece.data());
    sink(ByteSpan(piece.data(), n));
  }
}

std::expected<Bytes, CoreError> decrypt_segment(const Key& segment_key, ByteSpan sealed, std::uint64_t first,
                                                std::uint64_t plain_len) {
  // decrypt_segment_into wants room for the sealed size, so the buffer starts larger than needed
  // and is cut afterwards. Padding stays in the result when the last piece is included, and the
  // caller trims it.
  Bytes out(sealed.size());
  STORE_TRY(const std::size_t n, decrypt_segment_into(segment_key, sealed, first, plain_len, out));
  out.resize(n);
  return out;
}

// sealed must consist of whole consecutive pieces starting at index first, and plain_len is the
// length of the entire segment, not of this run. The return value is the number of bytes written,
// padding included.
std::expected<std::size_t, CoreError> decrypt_segment_into(const Key& segment_key, ByteSpan sealed, std::uint64_t first,
                                                           std::uint64_t plain_len, std::span<std::uint8_t> out) {
  if (sealed.empty()) return 0;
  if (out.size() < sealed.size()) return std::unexpected(CoreError::decrypt());
  const std::uint64_t padded = padded_len(plain_len);
  const std::uint64_t pieces = piece_count(plain_len);
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  PieceParams params(segment_key, plain_len);
  std::array<std::uint8_t, 24> nonce;
  std::uint64_t a = first;
  while (in_pos < sealed.size()) {
    // Bytes beyond the last piece are refused. The test also keeps pieces - 1 below from wrapping
    // when the segment has no pieces.
    if (a >= pieces) {
      secure_zero(out.data(), out_pos);
      return std::unexpected(CoreError::decrypt());
    }
    // The last piece takes what remains: if the padded length is two and a half pieces, piece 2 is
    // half a piece plus its tag.
    const std::uint64_t piece_sealed = a == pieces - 1 ? padded + kTagLen - a * kPieceLen : kSealedPieceLen;
    if (sealed.size() - in_pos < piece_sealed) {
      secure_zero(out.data(), out_pos);
      return std::unexpected(CoreError::decrypt());
    }
    const std::size_t piece_len = piece_sealed - kTagLen;
    params.set(a, nonce);
    if (!detail::xchacha_open(out.data() + out_pos, sealed.data() + in_pos, piece_len,
                              sealed.data() + in_pos + piece_len, params.ad(), nonce.data(), segment_key.data())) {
      // Wipes the plaintext of the pieces already opened, so a failure part way does not leave
      // them with the caller.
      secure_zero(out.data(), out_pos);
      return std::unexpected(CoreError::decrypt());
    }
    in_pos += piece_sealed;
    out_pos += piece_len;
    ++a;
  }
  return out_pos;
}

}  // namespace store_core::crypto

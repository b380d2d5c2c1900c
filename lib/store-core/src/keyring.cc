/*
 * Seals a user's epoch secrets to devices and to an escrow key, and chains each older secret under
 * the next newer one. create makes the ring of epoch 0; open_wrap turns a wrap back into a secret,
 * and epoch_secrets follows the links from the current secret down to epoch 0. Sealing and opening
 * must build the same associated data byte for byte, so wrap_ad and link_ad serve both directions.
 */
#include "store_core/keyring.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "store_core/blake3.h"
#include "store_core/contexts.h"

namespace store_core {

namespace {

using Key = Keyring::Key;

// N must be exactly the sum of the pieces put in: nothing here checks it, and a shorter total
// would leave zero bytes at the end of the associated data.
template <std::size_t N>
struct AdBuilder {
  std::array<std::uint8_t, N> out{};
  std::size_t pos = 0;

  void put(std::string_view s) { put(as_bytes(s)); }
  void put(ByteSpan s) {
    std::memcpy(out.data() + pos, s.data(), s.size());
    pos += s.size();
  }
  // Little-endian on any host: 258 is written as 02 01 and six zero bytes.
  void put_u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[pos++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
};

// Passes an open error through and turns a plaintext of any length but 32 into a decrypt error.
// The plaintext buffer is wiped on both paths after a successful open.
std::expected<Key, CoreError> secret_of(std::expected<Bytes, CoreError> opened) {
  if (!opened) return std::unexpected(std::move(opened).error());
  Bytes plain = std::move(*opened);
  if (plain.size() != 32) {
    secure_zero(plain.data(), plain.size());
    return std::unexpected(CoreError::decrypt());
  }
  Key k;
  std::copy(plain.begin(), plain.end(), k.begin());
  secure_zero(plain.data(), plain.size());
  return k;
}

Key link_key(const Key& newer) { return blake3::derive_key(contexts::kEpochLink, newer); }

}  // namespace

Keyring::WrapAd Keyring::wrap_ad(const Key& user, std::uint64_t epoch, const Key& recipient) {
  // The two keys and the epoch take 32 + 32 + 8 = 72 bytes, which leaves 21 for the context
  // string; a context of another length needs another N.
  AdBuilder<93> b;
  b.put(contexts::kKeyringWrap);
  b.put(user);
  b.put_u64(epoch);
  b.put(recipient);
  return b.out;
}

Keyring::LinkAd Keyring::link_ad(const Key& user, std::uint64_t epoch) {
  // With no recipient the fixed part is 40 bytes, again leaving 21 for the context.
  AdBuilder<61> b;
  b.put(contexts::kKeyringLink);
  b.put(user);
  b.put_u64(epoch);
  return b.out;
}

// epoch must number the older secret, because epoch_secrets opens links[i] with epoch i to get the
// secret of epoch i.
Bytes Keyring::seal_link(const Key& user, std::uint64_t epoch, const Key& older, const Key& newer) {
  Key key = link_key(newer);
  Bytes sealed = crypto::seal(key, older, link_ad(user, epoch));
  secure_zero(key);
  return sealed;
}

std::expected<Key, CoreError> Keyring::open_link(const Key& user, std::uint64_t epoch, const Key& newer,
                                                 ByteSpan sealed) {
  Key key = link_key(newer);
  auto opened = crypto::open(key, sealed, link_ad(user, epoch));
  secure_zero(key);
  return secret_of(std::move(opened));
}

std::expected<Bytes, CoreError> Keyring::wrap_for_device(const Key& user, std::uint64_t epoch, const PeerId& device,
                                                         const Key& secret) {
  // A key that is not a curve point has no X25519 form to seal to.
  const auto recipient = device.to_x25519();
  if (!recipient) return std::unexpected(CoreError::bad_recipient());
  // The associated data names the device by its X25519 key, the form open_wrap can recompute from
  // the secret alone.
  return crypto::seal_to(*recipient, secret, wrap_ad(user, epoch, *recipient));
}

std::expected<Key, CoreError> Keyring::open_wrap(const Key& user, std::uint64_t epoch, const Key& x25519_secret,
                                                 ByteSpan wrap) {
  // Clamped only to work out the public key that the wrap was bound to; open_sealed_to is given
  // the secret as it came.
  Key clamped = crypto::x25519_clamp(x25519_secret);
  const auto own = crypto::x25519_base(clamped);
  secure_zero(clamped);
  return secret_of(crypto::open_sealed_to(x25519_secret, wrap, wrap_ad(user, epoch, own)));
}

std::expected<Keyring, CoreError> Keyring::create(const Key& user, const Key& master, const PeerId& device,
                                                  const Key& secret) {
  // The secret half is needed here just for its public key, and the holder of master can derive it
  // again to open the escrow wrap.
  Key escrow = crypto::x25519_clamp(keyring::escrow_secret(master));
  const Key escrow_pub = crypto::x25519_base(escrow);
  secure_zero(escrow);

  STORE_TRY(Bytes device_wrap, wrap_for_device(user, 0, device, secret));
  STORE_TRY(Bytes escrow_wrap, crypto::seal_to(escrow_pub, secret, wrap_ad(user, 0, escrow_pub)));

  Keyring ring;
  ring.epoch = 0;
  ring.wraps.emplace_back(device, std::move(device_wrap));
  ring.escrow_pub = escrow_pub;
  ring.escrow_wrap = std::move(escrow_wrap);
  return ring;
}

// Returns the secrets indexed by epoch. With two links, current belongs to epoch 2: it opens
// links[1] for epoch 1, that secret opens links[0] for epoch 0, and the final reverse puts them in
// ascending order. One link that does not open fails the whole call.
std::expected<std::vector<Key>, CoreError> Keyring::epoch_secrets(const Key& user, const Key& current,
                                                                  std::span<const Bytes> links) {
  std::vector<Key> secrets;
  // Room for all of them at once, so that push_back never reallocates and leaves unwiped secrets
  // in freed memory.
  secrets.reserve(links.size() + 1);
  secrets.push_back(current);
  for (std::size_t i = links.size(); i-- > 0;) {
    auto older = open_link(user, i, secrets.back(), links[i]);
    if (!older) {
      for (auto& s : secrets) secure_zero(s);
      return std::unexpected(std::move(older).error());
    }
    secrets.push_back(*older);
    secure_zero(*older);
  }
  std::reverse(secrets.begin(), secrets.end());
  return secrets;
}

// The order of the fields is the format, so a change here needs the same change in decode.
void Keyring::encode(Writer& w) const {
  w.varint(epoch);
  w.list(wraps, [](Writer& o, const std::pair<PeerId, Bytes>& x) {
    x.first.encode(o);
    o.bytes(x.second);
  });
  w.fixed(escrow_pub);
  w.option(escrow_wrap, [](Writer& o, const Bytes& b) { o.bytes(b); });
  w.list(links, [](Writer& o, const Bytes& b) { o.bytes(b); });
}

Decoded<Keyring> Keyring::decode(Reader& r) {
  Keyring k;
  STORE_TRY(k.epoch, r.u64());
  STORE_TRY(k.wraps, r.list([](Reader& in) -> Decoded<std::pair<PeerId, Bytes>> {
    STORE_TRY(PeerId device, PeerId::decode(in));
    STORE_TRY(Bytes wrap, in.bytes());
    return std::pair{device, std::move(wrap)};
  }));
  STORE_TRY(k.escrow_pub, r.fixed<32>());
  STORE_TRY(k.escrow_wrap, r.option([](Reader& in) { return in.bytes(); }));
  STORE_TRY(k.links, r.list([](Reader& in) { return in.bytes(); }));
  return k;
}

void Keyring::debug(DebugOut& out) const {
  out.record("Keyring")
      .field("epoch", epoch)
      .field("wraps", wraps)
      .field("escrow_pub", escrow_pub)
      .field("escrow_wrap", escrow_wrap)
      .field("links", links);
}

namespace keyring {

// The result is not clamped; create does that before computing the public key.
Keyring::Key escrow_secret(const Keyring::Key& master) { return blake3::derive_key(contexts::kEscrowX25519, master); }

ShareKeys share_keys(const Keyring::Key& secret) {
  Keyring::Key seed = blake3::derive_key(contexts::kShareAuth, secret);
  ShareKeys keys{blake3::derive_key(contexts::kShareKey, secret), crypto::SigningKey::from_seed(seed)};
  secure_zero(seed);
  return keys;
}

}  // namespace keyring

}  // namespace store_core

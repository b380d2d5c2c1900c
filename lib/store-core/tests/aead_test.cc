/*
 * Compares xchacha_seal and xchacha_open with libsodium's detached XChaCha20-Poly1305, which
 * serves as the reference. Both sealing helpers return text and tag in the same struct, so a test
 * can compare them field by field. The fixture draws a new random key, nonce and associated data
 * before each test. The tests cover equal output over many lengths, rejection of altered input,
 * and sealing and opening from several threads at once.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "../src/aead_internal.h"
#include "store_core/crypto.h"

namespace store_core::crypto::detail {
namespace {

// libsodium takes no null pointers, even for no bytes.
std::uint8_t* at(Bytes& b) {
  static std::uint8_t none;
  return b.empty() ? &none : b.data();
}
const std::uint8_t* at(ByteSpan b) {
  static const std::uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

struct Sealed {
  Bytes text;
  std::array<std::uint8_t, kXTagLen> tag{};
};

Sealed sodium_seal(ByteSpan plain, ByteSpan ad, const std::uint8_t* nonce, const std::uint8_t* key) {
  Sealed s{Bytes(plain.size()), {}};
  // The first null declines the tag length, which is fixed; the second is the secret nonce, which
  // this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(at(s.text), s.tag.data(), nullptr, at(plain), plain.size(),
                                                      at(ad), ad.size(), nullptr, nonce, key);
  return s;
}

Sealed ours(ByteSpan plain, ByteSpan ad, const std::uint8_t* nonce, const std::uint8_t* key) {
  Sealed s{Bytes(plain.size()), {}};
  xchacha_seal(at(s.text), s.tag.data(), at(plain), plain.size(), ad, nonce, key);
  return s;
}

class XChaCha : public ::testing::Test {
 protected:
  void SetUp() override {
    fill_random(key);
    fill_random(nonce);
    fill_random(ad);
  }
  static Bytes random(std::size_t n) {
    Bytes b(n);
    fill_random(b);
    return b;
  }
  std::array<std::uint8_t, kXKeyLen> key;
  std::array<std::uint8_t, kXNonceLen> nonce;
  std::array<std::uint8_t, 32> ad;
};

// The sealed pieces are stored: every byte must be libsodium's, both ways and in place.
TEST_F(XChaCha, SameBytesAsLibsodium) {
  // The short lengths sit on and around the 16-byte Poly1305 block and the 64-byte ChaCha20 block;
  // 65543 is 65536 plus a 7-byte tail.
  for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 255u, 256u, 4097u, 65536u, 65543u, 300000u}) {
    for (ByteSpan a : {ByteSpan{}, ByteSpan(ad)}) {
      const Bytes plain = random(len);
      const Sealed want = sodium_seal(plain, a, nonce.data(), key.data());
      const Sealed got = ours(plain, a, nonce.data(), key.data());
      EXPECT_EQ(got.text, want.text) << len << " ad " << a.size();
      EXPECT_EQ(got.tag, want.tag) << len << " ad " << a.size();

      Bytes in_place = plain;
      std::array<std::uint8_t, kXTagLen> tag{};
      xchacha_seal(at(in_place), tag.data(), at(in_place), len, a, nonce.data(), key.data());
      EXPECT_EQ(in_place, want.text) << len;
      EXPECT_EQ(tag, want.tag) << len;

      // Opening libsodium's output rather than our own keeps a mistake shared by seal and open
      // from cancelling out.
      Bytes opened(len, 0xAA);
      ASSERT_TRUE(xchacha_open(at(opened), at(ByteSpan(want.text)), len, want.tag.data(), a, nonce.data(), key.data()))
          << len;
      EXPECT_EQ(opened, plain) << len;
    }
  }
}

TEST_F(XChaCha, AnyChangeFailsAndLeavesZeros) {
  const Bytes plain = random(70000);
  const Sealed s = ours(plain, ad, nonce.data(), key.data());
  enum class Part { Text, Tag, Ad, Nonce, Key };
  struct Case {
    const char* name;
    Part part;
    std::size_t byte;
  };
  // The first 16 nonce bytes go into deriving the subkey and the last 8 into the inner cipher's
  // nonce, so bytes 3 and 23 test separate paths.
  const Case cases[] = {
      {"first byte", Part::Text, 0},  {"last byte", Part::Text, 69999}, {"tag", Part::Tag, 15},
      {"ad", Part::Ad, 31},           {"nonce head", Part::Nonce, 3},   {"nonce tail", Part::Nonce, 23},
      {"key", Part::Key, 0},
  };
  for (const auto& c : cases) {
    // Fresh copies leave exactly one flipped bit per case.
    Sealed t = s;
    auto a = ad;
    auto n = nonce;
    auto k = key;
    switch (c.part) {
      case Part::Text: t.text[c.byte] ^= 1; break;
      case Part::Tag: t.tag[c.byte] ^= 0x80; break;
      case Part::Ad: a[c.byte] ^= 1; break;
      case Part::Nonce: n[c.byte] ^= 1; break;
      case Part::Key: k[c.byte] ^= 1; break;
    }
    // The 0xAA fill means zeros found afterwards must have been written by the failed open.
    Bytes out(plain.size(), 0xAA);
    EXPECT_FALSE(xchacha_open(out.data(), t.text.data(), out.size(), t.tag.data(), a, n.data(), k.data())) << c.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; })) << c.name;
  }
}

// Each thread keeps its own cipher context.
TEST_F(XChaCha, ThreadsSealApart) {
  const Bytes plain = random(65536);
  const Sealed want = sodium_seal(plain, ad, nonce.data(), key.data());
  // Each thread writes only its own element, so the counts need no lock.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const Sealed got = ours(plain, ad, nonce.data(), key.data());
        Bytes back(plain.size());
        const bool opened =
            xchacha_open(back.data(), got.text.data(), back.size(), got.tag.data(), ad, nonce.data(), key.data());
        if (got.text != want.text || got.tag != want.tag || !opened || back != plain) ++bad[t];
      }
    });
  }
  // The threads hold references to these locals, and the counts are final only once all have
  // joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace store_core::crypto::detail

/*
 * Checks the share module from link text to file lookup. Link tests encode a ShareLink, parse it
 * back and compare refusal messages. The fixture then builds a share row from fixed keys: a bundle
 * sealed under the share key, and that key sealed to devices, with associated data tying both to
 * the owner and the share id. Tests unseal the share key for a device, open the bundle, look up
 * entries by name and check when a row is live. Most refusal tables change one input of a working
 * call, so the expected error points at the check that input reaches.
 */
#include "store_client/share/share.h"

#include <gtest/gtest.h>

#include "store_core/blake3.h"
#include "store_core/crypto.h"
#include "store_core/keyring.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"

namespace store_client {
namespace {

using store_core::Bytes;
using store_core::ByteSpan;
using store_core::CoreError;
using Key = store_core::crypto::Key;

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

// The same seed gives the same key pair, so signing(0x20), public_of(0x20) and peer(0x20) all
// describe one device. Tests rely on this to pair a secret key with its listed id.
store_core::crypto::SigningKey signing(std::uint8_t seed) { return store_core::crypto::SigningKey::from_seed(filled(seed)); }
Key public_of(std::uint8_t seed) { return signing(seed).public_key(); }
store_core::PeerId peer(std::uint8_t seed) { return store_core::PeerId(store_core::FixedBytes<32>(public_of(seed))); }

// Copies the bytes out, so temporaries passed as parts need to live only until the end of the
// calling expression.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string link_text(ByteSpan payload) { return std::string(kSharePrefix) + store_proto::base64url_encode(payload); }

// One node has an address and the other has none, so the round trip also covers an empty address
// list.
store_proto::ShareLink sample_link() {
  return {public_of(1), filled(0x5e), {{peer(2), {"cp.example:7000"}}, {peer(3), {}}}, public_of(4)};
}

// ---- link text ----

TEST(ShareLinkText, RoundTripIsByteIdentical) {
  const auto link = sample_link();
  const std::string text = link_text(store_proto::encode_versioned(link));
  auto parsed = share::parse_link(text);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(*parsed, link);
  // Encoding the parsed value again shows that parsing lost nothing that the text carried, which
  // comparing structs alone would not show for the bytes.
  EXPECT_EQ(link_text(store_proto::encode_versioned(*parsed)), text);

  EXPECT_EQ(share::parse_link("  " + text + "\n"), link);
  // Bytes after the body are ignored; empty node lists and address lists are fine here.
  EXPECT_EQ(share::parse_link(link_text(cat({store_proto::encode_versioned(link), Bytes{9, 9}}))), link);
  store_proto::ShareLink bare = link;
  bare.nodes.clear();
  EXPECT_EQ(share::parse_link(link_text(store_proto::encode_versioned(bare))), bare);
}

TEST(ShareLinkText, Refusals) {
  const Bytes payload = store_proto::encode_versioned(sample_link());
  Bytes v2 = payload;
  // Byte 0 of the payload is the version, and it is refused before the body is decoded.
  v2[0] = 2;
  Bytes bad_owner = payload;
  bad_owner[1] = 31;  // the owner key's length prefix
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // The rows follow a link through parsing: prefix, base64url, empty payload, version, then body.
  // "store-share:v1" is 14 characters, one short of the prefix because the final colon is missing.
  // With the colon but nothing after it, the prefix passes and the empty payload is what gets
  // refused.
  const Case cases[] = {
      {"no prefix", "https://example/abc", "ссылка должна начинаться с store-share:v1:"},
      {"14 bytes", "store-share:v1", "ссылка должна начинаться с store-share:v1:"},
      {"invitation prefix", "store-invite:v3:AAAA", "ссылка должна начинаться с store-share:v1:"},
      {"padded", link_text(payload) + "=", "ссылка: не base64url"},
      {"bad character", "store-share:v1:ab*d", "ссылка: не base64url"},
      {"empty payload", "store-share:v1:", "пустое сообщение"},
      {"version 2", link_text(v2), "неподдерживаемая версия протокола 2"},
      {"version byte only", link_text(Bytes{1}), "сериализация: "},
      {"bad owner key", link_text(bad_owner), "сериализация: "},
  };
  for (const auto& c : cases) {
    auto r = share::parse_link(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected) << c.what;
    // An expected message ending in ": " is only the fixed start of a decoding error, whose
    // remainder is not pinned here; the others must match in full.
    if (std::string_view(c.message).ends_with(": "))
      EXPECT_TRUE(r.error().text().starts_with(c.message)) << c.what << ": " << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
}

// ---- share keys and bundles ----

class ShareFixture : public ::testing::Test {
 protected:
  const Key owner = public_of(0x10);
  const Key recipient = public_of(0x11);
  const Key id = filled(0x1d);
  const Key share_key = filled(0x5a);
  const store_core::crypto::SigningKey device_key = signing(0x20);
  const store_core::PeerId device = peer(0x20);
  // Two manifests, so the valid entry indices are 0 and 1. Their order matters, because bundle_ad
  // hashes them in sequence.
  const std::vector<store_proto::Bytes32> manifests = {filled(0xa0), filled(0xa1)};

  Bytes sealed_key_for(const store_core::PeerId& d, ByteSpan key) const {
    return *store_core::crypto::seal_to(*d.to_x25519(), key, share::key_ad(owner, recipient, id));
  }
  store_core::ShareBundle bundle() const {
    return {"Отпуск", 7, {{"a.jpg", 0, filled(0xf0)}, {"b.jpg", 1, filled(0xf1)}, {"", 0, filled(0xf2)}}};
  }
  // The manifest list is a parameter so that a test can seal over one list and open with another,
  // or seal over an empty one.
  Bytes seal_bundle(ByteSpan plain, const std::vector<store_proto::Bytes32>& over) const {
    return store_core::crypto::seal(share_key, plain, share::bundle_ad(owner, id, over));
  }
  store_proto::ShareRow row(store_proto::ShareTarget to) const {
    store_proto::ShareRow r;
    r.owner = owner;
    r.id = id;
    r.to = std::move(to);
    r.mode = store_proto::ShareMode::Snapshot;
    r.manifests = manifests;
    r.sealed = seal_bundle(store_core::encode_to_vec(bundle()), manifests);
    r.expires_ms = 5000;
    return r;
  }
  store_proto::ShareRow user_row(std::vector<std::pair<store_core::PeerId, Bytes>> keys) const {
    return row(store_proto::ShareTarget::User{recipient, std::move(keys)});
  }
};

TEST_F(ShareFixture, AssociatedDataLayouts) {
  // The fields follow the label directly, with no separators or lengths. Sealing and opening must
  // build identical bytes, so a change to this layout would stop shares sealed under the old one
  // from opening.
  const auto k = share::key_ad(owner, recipient, id);
  EXPECT_EQ(Bytes(k.begin(), k.end()), cat({store_core::as_bytes("store/share-key/v1"), owner, recipient, id}));
  const auto b = share::bundle_ad(owner, id, manifests);
  const auto h = store_core::blake3::hash(cat({manifests[0], manifests[1]}));
  EXPECT_EQ(Bytes(b.begin(), b.end()), cat({store_core::as_bytes("store/share-bundle/v1"), owner, id, h.bytes}));
  // An empty manifest list still contributes 32 bytes, the BLAKE3 hash of empty input, so the
  // length of the associated data does not depend on the list.
  const auto none = share::bundle_ad(owner, id, {});
  EXPECT_TRUE(std::equal(none.end() - 32, none.end(), store_core::blake3::hash({}).bytes.begin()));
}

TEST_F(ShareFixture, DeviceShareKey) {
  const Bytes good = sealed_key_for(device, share_key);
  const Bytes for_other = sealed_key_for(peer(0x21), share_key);
  // The device comes second here, so the search has to pass over another device's listing.
  EXPECT_EQ(share::device_share_key(device, device_key, user_row({{peer(0x21), for_other}, {device, good}})),
            share_key);
  // Listed twice: the first listing is the one used.
  EXPECT_EQ(share::device_share_key(device, device_key, user_row({{device, good}, {device, for_other}})), share_key);

  // Sealed correctly to this device, so decryption itself succeeds and only the length is wrong.
  // The table expects the same error as for a failed decryption.
  const Bytes short_key = *store_core::crypto::seal_to(*device.to_x25519(), Bytes(31, 1),
                                                       share::key_ad(owner, recipient, id));
  struct Case {
    const char* what;
    store_proto::ShareRow row;
    const char* display;
  };
  // A listing for the device that cannot be opened ends the search: in the fourth row a good key
  // follows the bad one and is still not tried.
  const Case cases[] = {
      {"link share", row(store_proto::ShareTarget::Link{}), "control plane: это ссылка, а не share пользователю"},
      {"device not listed", user_row({{peer(0x21), for_other}}),
       "control plane: ключ share не выдан этому устройству: оно добавлено после создания share"},
      {"no devices", user_row({}),
       "control plane: ключ share не выдан этому устройству: оно добавлено после создания share"},
      {"first listing sealed to another device", user_row({{device, for_other}, {device, good}}),
       "формат: ошибка расшифровки или подмена данных"},
      {"31-byte key", user_row({{device, short_key}}), "формат: ошибка расшифровки или подмена данных"},
  };
  for (const auto& c : cases) {
    auto r = share::device_share_key(device, device_key, c.row);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }

  // The sealed key is bound to owner, recipient and id.
  const Key x = device_key.to_x25519_secret();
  EXPECT_EQ(share::open_share_key(x, good, owner, recipient, id), share_key);
  // Each of these three calls replaces one bound field and keeps the right secret and ciphertext,
  // so the failure comes from the associated data alone.
  EXPECT_EQ(share::open_share_key(x, good, recipient, recipient, id), std::unexpected(CoreError::decrypt()));
  EXPECT_EQ(share::open_share_key(x, good, owner, owner, id), std::unexpected(CoreError::decrypt()));
  EXPECT_EQ(share::open_share_key(x, good, owner, recipient, filled(0)), std::unexpected(CoreError::decrypt()));
}

TEST_F(ShareFixture, OpenBundle) {
  const Bytes plain = store_core::encode_to_vec(bundle());
  EXPECT_EQ(share::open_bundle(share_key, owner, id, manifests, seal_bundle(plain, manifests)), bundle());
  // Bytes after the encoded bundle are covered by the seal but ignored by the decoder.
  EXPECT_EQ(share::open_bundle(share_key, owner, id, manifests, seal_bundle(cat({plain, Bytes{1, 2}}), manifests)),
            bundle());

  const std::vector<store_proto::Bytes32> reversed = {manifests[1], manifests[0]};
  store_core::ShareBundle out_of_range = bundle();
  // With two manifests the highest valid index is 1, so 2 is the first one out of range.
  out_of_range.entries[1].manifest = 2;
  const auto mismatch =
      CoreError::segment_len_mismatch("запись share ссылается на несуществующий манифест");
  struct Case {
    const char* what;
    Key key;
    Key owner;
    Key id;
    std::vector<store_proto::Bytes32> manifests;
    Bytes sealed;
    CoreError error;
  };
  // Three stages fail in turn. A wrong key, owner, id or manifest order fails decryption. Bytes{3}
  // decrypts but is too short to decode. The last two rows decrypt and decode, then fail the index
  // check: the final one is sealed and opened over the same empty list, so even index 0 points at
  // nothing.
  const Case cases[] = {
      {"wrong key", filled(1), owner, id, manifests, seal_bundle(plain, manifests), CoreError::decrypt()},
      {"other owner", share_key, recipient, id, manifests, seal_bundle(plain, manifests), CoreError::decrypt()},
      {"other id", share_key, owner, filled(2), manifests, seal_bundle(plain, manifests), CoreError::decrypt()},
      {"manifests reordered", share_key, owner, id, reversed, seal_bundle(plain, manifests), CoreError::decrypt()},
      {"short", share_key, owner, id, manifests, Bytes(39, 0), CoreError::decrypt()},
      {"not a bundle", share_key, owner, id, manifests, seal_bundle(Bytes{3}, manifests),
       CoreError(store_core::EncodingError::Kind::InputTooShort)},
      {"entry past the manifests", share_key, owner, id, manifests,
       seal_bundle(store_core::encode_to_vec(out_of_range), manifests), mismatch},
      {"entries without manifests", share_key, owner, id, {}, seal_bundle(plain, {}), mismatch},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share::open_bundle(c.key, c.owner, c.id, c.manifests, c.sealed), std::unexpected(c.error)) << c.what;
  EXPECT_EQ(mismatch.display(),
            "длины сегментов не согласованы с манифестом: запись share ссылается на несуществующий манифест");
}

TEST_F(ShareFixture, OpenShareAndFindEntries) {
  // The row lists no devices, since the share key is handed in directly. It targets a user, yet
  // via_link below is true: the flag follows the last argument and not the row's target.
  auto opened = share::open_share(nullptr, user_row({}), share_key, true);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->expires_ms, 5000u);
  EXPECT_EQ(opened->manifests, manifests);
  EXPECT_EQ(opened->bundle, bundle());
  EXPECT_EQ(opened->owner, owner);
  EXPECT_EQ(opened->id, id);
  EXPECT_EQ(opened->mode, store_proto::ShareMode::Snapshot);
  EXPECT_TRUE(opened->via_link);

  auto wrong = share::open_share(nullptr, user_row({}), filled(1), false);
  ASSERT_FALSE(wrong);
  // The core decryption error reaches the client caller as kind Format.
  EXPECT_EQ(wrong.error().kind(), ClientError::Kind::Format);

  // The table below holds pointers to these copies, so they must stay alive and unmoved until the
  // loop ends.
  OpenedShare single = *opened;
  single.bundle.entries = {{"photo.jpg", 1, filled(0xf1)}};
  OpenedShare empty = *opened;
  empty.bundle.entries.clear();

  struct Case {
    const char* what;
    const OpenedShare* share;
    std::string_view name;
    const char* found;  // entry name, or nullptr for NotFound
    const char* missing;
  };
  // Slashes are stripped from both ends before the name is compared. A share with exactly one
  // entry also answers to an empty name or to the bundle's name: "/Отпуск" becomes "Отпуск" and
  // finds photo.jpg. With three entries the bundle's name finds nothing, and an empty name finds
  // only the entry that is itself named "".
  const Case cases[] = {
      {"exact", &*opened, "b.jpg", "b.jpg", nullptr},
      {"slashes stripped", &*opened, "//a.jpg/", "a.jpg", nullptr},
      {"empty name: the entry with an empty name", &*opened, "", "", nullptr},
      {"bundle name, several entries", &*opened, "Отпуск", nullptr, "Отпуск"},
      {"absent, stripped name reported", &*opened, "/c.jpg/", nullptr, "c.jpg"},
      {"one entry: its name", &single, "photo.jpg", "photo.jpg", nullptr},
      {"one entry: bundle name", &single, "/Отпуск", "photo.jpg", nullptr},
      {"one entry: empty name", &single, "", "photo.jpg", nullptr},
      {"one entry: only slashes", &single, "///", "photo.jpg", nullptr},
      {"one entry: other name", &single, "x", nullptr, "x"},
      {"no entries", &empty, "", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto e = share::find_entry(*c.share, c.name);
    // Tests the pointer, not the text: "" is an expected hit on the unnamed entry, while nullptr
    // means NotFound.
    if (c.found) {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ((*e)->name, c.found) << c.what;
    } else {
      ASSERT_FALSE(e) << c.what;
      EXPECT_EQ(e.error(), ClientError::not_found(c.missing)) << c.what;
    }
  }
  EXPECT_EQ(share::find_entry(*opened, "x").error().display(), "нет такого пути: x");
}

TEST_F(ShareFixture, Liveness) {
  auto r = user_row({});
  EXPECT_TRUE(share::is_live(r, 4999));
  // The expiry moment is already outside the live range: with 5000 set, 4999 is the last live
  // millisecond.
  EXPECT_FALSE(share::is_live(r, 5000));
  r.expires_ms.reset();
  EXPECT_TRUE(share::is_live(r, ~0ull));
  r.revoked_ms = 1;
  // The time asked about, 0, is before revoked_ms, and the row is still dead: a revocation counts
  // by being present, not by comparing times.
  EXPECT_FALSE(share::is_live(r, 0));
}

}  // namespace
}  // namespace store_client

/*
 * Covers the signed node registry: entries signed by the cluster key directly or by a registrar
 * holding a cluster-signed certificate, version announcements signed by a member, the page hash
 * over node views, and the rule for accepting a newer registry version. The helpers build one
 * valid object, and the tests change a single part and expect a given error. Signed messages are
 * also rebuilt by hand, because a change in their bytes would invalidate existing signatures.
 */
#include "store_proto/registry.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "store_core/blake3.h"
#include "test_util.h"

namespace store_proto {
namespace {

using store_core::Bytes;
using store_core::debug_text;
using test::cat;
using test::hex;
using test::key_from;
using test::peer;

// The group order L, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The same signature with s + L in place of s: the equation still holds, the encoding is not
// canonical.
Signature with_s_plus_order(Signature sig) {
  // Adds L to s, which is the second half of the signature, byte by byte from the low end. For
  // example 0x20 + 0xed = 0x10d stores 0x0d and carries 1. The carry after the last byte can be
  // dropped: s is below L, so the sum is below 2L and fits in 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return sig;
}

// Fixed seeds make the signatures repeatable. kCluster is the root key that verify receives;
// kRegistrar counts only through a certificate signed by kCluster.
const auto kCluster = key_from(0x10);
const auto kRegistrar = key_from(0x20);

NodeEntry unsigned_entry() {
  // Returns an entry whose signature is not yet made; pass it through cluster_signed or
  // registrar_signed before calling verify.
  NodeEntry e;
  e.record = NodeRecord{peer(1), "rack-a", 1 << 30};
  e.addrs = {"10.0.0.1:4433", "node1.example:4433"};
  e.status = NodeStatus::Active;
  e.updated_ms = 1700000000000;
  e.uplink_bps = 125000000;
  return e;
}

NodeEntry cluster_signed(NodeEntry e) {
  // The certificate must go, because its presence makes verify check the entry against the
  // registrar key and not the cluster key.
  e.cert.reset();
  e.sig = kCluster.sign(e.message());
  return e;
}

RegistrarCert registrar_cert(std::uint64_t not_after_ms = 1800000000000) {
  RegistrarCert c{kRegistrar.public_key(), not_after_ms, {}};
  // Signed after the other fields are set, since the message covers both the registrar key and
  // not_after_ms.
  c.sig = kCluster.sign(c.message());
  return c;
}

NodeEntry registrar_signed(NodeEntry e, std::uint64_t not_after_ms = 1800000000000) {
  // Two signatures form the chain: the cluster signs the certificate, and the registrar named in
  // it signs the entry.
  e.cert = registrar_cert(not_after_ms);
  e.sig = kRegistrar.sign(e.message());
  return e;
}

TEST(NodeEntry, SignedMessageLayout) {
  const NodeEntry e = unsigned_entry();
  // Builds the expected fields by hand: record, addresses, the status byte 0 for Active, then the
  // two numbers as varints. The signature itself is not part of the message.
  Writer fields;
  e.record.encode(fields);
  fields.list(e.addrs, [](Writer& w, const std::string& s) { w.text(s); });
  fields.u8(0);
  fields.varint(e.updated_ms);
  fields.varint(e.uplink_bps);
  // Each kind of message starts with its own text and a version byte 01, so a signature over one
  // kind does not verify as another.
  EXPECT_EQ(e.message(), cat({store_core::as_bytes("store/node-entry/v1"), hex("01"), fields.data()}));

  const RegistrarCert c{kRegistrar.public_key(), 300, {}};
  EXPECT_EQ(c.message(), cat({store_core::as_bytes("store/registrar-cert/v1"), hex("01 20"), kRegistrar.public_key(), hex("AC 02")}));
  // 23 bytes of text, 1 version byte, 33 for the length-prefixed key and 2 for the varint 300.
  EXPECT_EQ(c.message().size(), 23u + 1 + 33 + 2);

  const SignedVersion sv{{3, 17, test::hash_of(9)}, peer(2), {}};
  // Epoch 3, version 17 as 0x11, then the bare hash. The signer is not in the message; verify
  // takes it from the struct and looks it up among the members.
  EXPECT_EQ(sv.message(), cat({store_core::as_bytes("store/registry-version/v1"), hex("01 03 11"), test::hash_of(9).bytes}));
}

TEST(NodeEntry, ClusterSignedEntryAndItsMutations) {
  const NodeEntry good = cluster_signed(unsigned_entry());
  ASSERT_TRUE(good.verify(kCluster.public_key()).has_value());

  struct Case {
    const char* what;
    std::function<void(NodeEntry&)> change;
  };
  // The signed bytes cover each of these fields, and the address list is encoded in its given
  // order, so even a swap breaks the signature. The last case keeps the equation true but has s
  // out of range, which verify must refuse, or one message would have two accepted signatures.
  const Case cases[] = {
      {"domain byte", [](NodeEntry& e) { e.record.domain[0] ^= 1; }},
      {"node id", [](NodeEntry& e) { e.record.node_id = peer(9); }},
      {"quota", [](NodeEntry& e) { e.record.quota += 1; }},
      {"one address more", [](NodeEntry& e) { e.addrs.push_back("x:1"); }},
      {"one address less", [](NodeEntry& e) { e.addrs.pop_back(); }},
      {"addresses reordered", [](NodeEntry& e) { std::swap(e.addrs[0], e.addrs[1]); }},
      {"status", [](NodeEntry& e) { e.status = NodeStatus::Draining; }},
      {"updated_ms", [](NodeEntry& e) { e.updated_ms += 1; }},
      {"uplink_bps", [](NodeEntry& e) { e.uplink_bps += 1; }},
      {"signature", [](NodeEntry& e) { e.sig[0] ^= 1; }},
      {"non-canonical s", [](NodeEntry& e) { e.sig = with_s_plus_order(e.sig); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so changes do not add up and a failure points to a single
    // field.
    NodeEntry e = good;
    c.change(e);
    auto r = e.verify(kCluster.public_key());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), FrameError::bad_signature()) << c.what;
  }
  // Another cluster key.
  EXPECT_EQ(good.verify(key_from(0x11).public_key()).error(), FrameError::bad_signature());
}

TEST(NodeEntry, RegistrarSignedEntry) {
  const NodeEntry good = registrar_signed(unsigned_entry());
  EXPECT_TRUE(good.verify(kCluster.public_key()).has_value());
  EXPECT_TRUE(good.cert->verify(kCluster.public_key()).has_value());

  // Without its certificate it is checked against the cluster key and fails.
  NodeEntry no_cert = good;
  no_cert.cert.reset();
  EXPECT_EQ(no_cert.verify(kCluster.public_key()).error(), FrameError::bad_signature());

  // A broken certificate fails, and the entry with it.
  NodeEntry bad_cert = good;
  bad_cert.cert->sig[5] ^= 1;
  EXPECT_EQ(bad_cert.cert->verify(kCluster.public_key()).error(), FrameError::bad_signature());
  EXPECT_EQ(bad_cert.verify(kCluster.public_key()).error(), FrameError::bad_signature());

  // A certificate for another registrar key.
  NodeEntry other = good;
  // The cluster's signature covers the registrar key, so replacing the key breaks the certificate
  // before the entry's own signature matters.
  other.cert->registrar = key_from(0x21).public_key();
  EXPECT_EQ(other.verify(kCluster.public_key()).error(), FrameError::bad_signature());

  // An expired certificate is not compared with any clock.
  EXPECT_TRUE(registrar_signed(unsigned_entry(), 1).verify(kCluster.public_key()).has_value());
}

TEST(NodeEntry, RegistrarMayNotSignRemoved) {
  NodeEntry removed = unsigned_entry();
  removed.status = NodeStatus::Removed;
  const NodeEntry by_registrar = registrar_signed(removed);
  // This and the next check show that the certificate and the entry's signature are both valid, so
  // the refusal that follows can come only from the Removed status. The cluster key may still sign
  // a removal.
  ASSERT_TRUE(by_registrar.cert->verify(kCluster.public_key()).has_value());
  ASSERT_TRUE(store_core::crypto::verify_rfc8032(kRegistrar.public_key(), by_registrar.message(), by_registrar.sig));
  EXPECT_EQ(by_registrar.verify(kCluster.public_key()).error(), FrameError::bad_signature());
  EXPECT_TRUE(cluster_signed(removed).verify(kCluster.public_key()).has_value());
}

TEST(SignedVersion, Verify) {
  const auto member = key_from(0x30);
  // A PeerId holds the 32 bytes of a public key, so the signer's id is also the key its signature
  // is checked with.
  const PeerId member_id(store_core::FixedBytes<32>(member.public_key()));
  SignedVersion sv{{3, 17, test::hash_of(9)}, member_id, {}};
  sv.sig = member.sign(sv.message());

  const std::vector<PeerId> none;
  const std::vector<PeerId> with = {peer(1), member_id};
  const std::vector<PeerId> without = {peer(1), peer(2)};
  // An empty member list admits nobody; it does not switch the check off.
  EXPECT_EQ(sv.verify(none).error(), FrameError::not_member());
  EXPECT_TRUE(sv.verify(with).has_value());
  EXPECT_EQ(sv.verify(without).error(), FrameError::not_member());

  struct Case {
    const char* what;
    std::function<void(SignedVersion&)> change;
  };
  const Case cases[] = {
      {"version", [](SignedVersion& s) { s.v.version += 1; }},
      {"epoch", [](SignedVersion& s) { s.v.epoch += 1; }},
      {"hash", [](SignedVersion& s) { s.v.hash.bytes[31] ^= 1; }},
      {"signature", [](SignedVersion& s) { s.sig[63] ^= 1; }},
      {"non-canonical s", [](SignedVersion& s) { s.sig = with_s_plus_order(s.sig); }},
  };
  for (const auto& c : cases) {
    SignedVersion s = sv;
    c.change(s);
    // The signer is still listed, so membership passes and the error must be bad_signature and not
    // not_member.
    EXPECT_EQ(s.verify(with).error(), FrameError::bad_signature()) << c.what;
  }

  // A listed signer whose bytes are not a curve point.
  SignedVersion bad = sv;
  bad.signer = PeerId(store_core::FixedBytes<32>(test::non_point()));
  const std::vector<PeerId> bad_members = {bad.signer};
  // Listing these bytes as a member gets past the membership check; a key that is no curve point
  // then ends in the same error as a wrong signature.
  EXPECT_EQ(bad.verify(bad_members).error(), FrameError::bad_signature());
}

TEST(Page, HashIgnoresTheOrderOfViews) {
  std::vector<NodeView> views;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    NodeEntry e = unsigned_entry();
    e.record.node_id = peer(i);
    e.record.domain = "d" + std::to_string(i);
    views.push_back(NodeView{cluster_signed(e), NodeStatus::Active, std::nullopt, NodeHistory{{1, i}, {}}});
  }
  // One view gets a reason and another a history, so the encoding is compared with optional and
  // list fields both empty and filled.
  views[2].reason = "обслуживание";
  views[3].history.changes = {{{1, 5}, NodeStatus::Draining}, {{2, 0}, NodeStatus::Active}};

  // Node id order is the canonical order of a page. Two holders of the same views get the same
  // hash however they store them.
  auto sorted = views;
  std::sort(sorted.begin(), sorted.end(),
            [](const NodeView& a, const NodeView& b) { return a.entry.record.node_id < b.entry.record.node_id; });
  Writer w;
  w.u8(1);
  w.list(sorted);
  const Bytes expected = std::move(w).take();
  EXPECT_EQ(page_hash(views), store_core::blake3::hash(expected));

  auto perm = views;
  // next_permutation visits all the orders only when it starts from the lowest one under the same
  // comparison. The domains d1 to d4 are distinct, so the loop covers 4! = 24 orders.
  std::sort(perm.begin(), perm.end(), [](const NodeView& a, const NodeView& b) { return a.entry.record.domain < b.entry.record.domain; });
  do {
    EXPECT_EQ(page_encoding(perm), expected);
  } while (std::next_permutation(perm.begin(), perm.end(), [](const NodeView& a, const NodeView& b) {
    return a.entry.record.domain < b.entry.record.domain;
  }));
  EXPECT_EQ(page_encoding({}), hex("01 00"));

  // The page decodes back to the same views.
  auto back = decode_versioned_with(expected, [](Reader& r) { return r.list<NodeView>(); });
  ASSERT_TRUE(back.has_value());
  // The result is compared with sorted and not with views, because the original order is not kept
  // in the page.
  EXPECT_EQ(*back, sorted);
}

TEST(NodeView, CurrentEntryTakesTheViewStatus) {
  const NodeView v{cluster_signed(unsigned_entry()), NodeStatus::Outdated, "старая сборка", {}};
  // The status comes from the view, but the signature is copied from the entry, where it was made
  // over Active. Verify v.entry, as the last line does, and not this result.
  const NodeEntry e = v.current_entry();
  EXPECT_EQ(e.status, NodeStatus::Outdated);
  EXPECT_EQ(e.record, v.entry.record);
  EXPECT_EQ(e.sig, v.entry.sig);
  EXPECT_TRUE(v.entry.verify(kCluster.public_key()).has_value());
}

TEST(NodeStatus, EncodingAndDebug) {
  // The position in this array is the byte on the wire, so Outdated is 3, after Removed. The first
  // unused value, 4, must be rejected and not mapped to some default.
  const char* names[] = {"Active", "Draining", "Removed", "Outdated"};
  for (std::uint8_t i = 0; i < 4; ++i) {
    Bytes b{i};
    Reader r(b);
    auto s = NodeStatus::decode(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(debug_text(*s), names[i]);
    EXPECT_EQ(store_core::encode_to_vec(*s), b);
  }
  Bytes four{4};
  Reader r(four);
  EXPECT_EQ(NodeStatus::decode(r).error(), store_core::EncodingError::Kind::Rejected);
}

TEST(NodeEntry, RoundTripAndDebug) {
  const NodeEntry e = registrar_signed(unsigned_entry());
  const Bytes enc = store_core::encode_to_vec(e);
  Reader r(enc);
  auto back = NodeEntry::decode(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(r.at_end());

  NodeEntry plain = unsigned_entry();
  // An all-zero signature makes the debug text predictable; the lambda below writes out its 64
  // zeros.
  plain.sig.fill(0);
  const std::string zeros64 = [] {
    std::string s = "[";
    for (int i = 0; i < 64; ++i) s += i ? ", 0" : "0";
    return s + "]";
  }();
  EXPECT_EQ(debug_text(plain), "NodeEntry { record: NodeRecord { node_id: " + peer(1).debug() +
                                   ", domain: \"rack-a\", quota: 1073741824 }, addrs: [\"10.0.0.1:4433\", "
                                   "\"node1.example:4433\"], status: Active, updated_ms: 1700000000000, uplink_bps: "
                                   "125000000, sig: " +
                                   zeros64 + ", cert: None }");
}

TEST(RegistryVersion, TextForms) {
  EXPECT_EQ((VersionNo{3, 17}).to_string(), "3.17");
  EXPECT_EQ(debug_text(VersionNo{3, 17}), "VersionNo { epoch: 3, version: 17 }");
  EXPECT_EQ((RegistryVersion{0, 5, Hash{}}).to_string(), "0.5 (" + std::string(64, '0') + ")");
  // The epoch is compared before the version, so 1.100 comes before 2.0.
  EXPECT_LT((VersionNo{1, 100}), (VersionNo{2, 0}));
  EXPECT_LT((VersionNo{2, 3}), (VersionNo{2, 4}));
}

TEST(RegistryVersion, Check) {
  const Hash h1 = test::hash_of(1);
  const Hash h2 = test::hash_of(2);
  using E = RegistryVersionError;
  struct Case {
    std::optional<RegistryVersion> accepted;
    RegistryVersion got;
    std::optional<E> err;
  };
  // With nothing accepted yet, any version passes. After that the epoch and version may not go
  // down: 2.0 may follow 1.7, but 1.9 may not follow 2.0. Receiving the same number again is fine
  // if the hash matches; the same number with another hash is an error of its own. A lower version
  // is refused even when its hash equals the accepted one.
  const Case cases[] = {
      {std::nullopt, {0, 0, h1}, std::nullopt},
      {RegistryVersion{1, 7, h1}, {1, 8, h2}, std::nullopt},
      {RegistryVersion{1, 7, h1}, {2, 0, h2}, std::nullopt},
      {RegistryVersion{1, 7, h1}, {1, 7, h1}, std::nullopt},
      {RegistryVersion{1, 7, h1}, {1, 4, h1}, E::older({1, 4}, {1, 7})},
      {RegistryVersion{2, 0, h1}, {1, 9, h1}, E::older({1, 9}, {2, 0})},
      {RegistryVersion{1, 7, h1}, {1, 7, h2}, E::hash_differs({1, 7})},
  };
  for (const auto& c : cases) {
    auto r = check_registry_version(c.accepted, c.got);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.got.to_string();
      EXPECT_EQ(r.error(), *c.err);
    } else {
      EXPECT_TRUE(r.has_value()) << c.got.to_string();
    }
  }
  // The received version comes first and the accepted one second, both when building the error and
  // in its text; swapping them would reverse the message.
  EXPECT_EQ(E::older({1, 4}, {1, 7}).display(), "версия реестра 1.4 меньше принятой 1.7");
  EXPECT_EQ(E::hash_differs({1, 7}).display(), "версия реестра 1.7 пришла с другим хэшем");
  EXPECT_EQ(E::older({1, 4}, {1, 7}).debug(),
            "Older { got: VersionNo { epoch: 1, version: 4 }, accepted: VersionNo { epoch: 1, version: 7 } }");
}

}  // namespace
}  // namespace store_proto

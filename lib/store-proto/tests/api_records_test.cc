/*
 * Pins down how the API records look on the wire and as debug text, and which malformed inputs
 * their decoders refuse. Sample records are encoded, compared with hand-built bytes or decoded
 * again, and then damaged at a chosen offset to see which error kind comes back. The offsets rest
 * on the small values in the samples, whose varints take one byte each, so changing a sample can
 * move them. Signing is covered for the root record, whose signed payload has its own layout.
 */
#include "store_proto/api_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api_samples.h"
#include "store_core/error.h"

namespace store_proto {
namespace {

using store_core::debug_text;
using store_core::EncodingError;
using store_core::encode_to_vec;
using K = EncodingError::Kind;
using namespace test;

// Checks that decoding gives an equal value and uses up all the bytes. The second check catches an
// encoder that writes more than the decoder reads.
template <class T>
void expect_round_trip(const T& v) {
  const Bytes b = encode_to_vec(v);
  Reader r(b);
  auto d = T::decode(r);
  ASSERT_TRUE(d) << debug_text(v) << ": " << d.error().debug();
  EXPECT_EQ(*d, v) << debug_text(v);
  EXPECT_TRUE(r.at_end()) << debug_text(v);
}

// Leaves trailing bytes unchecked, so it suits inputs expected to fail or where only the value
// matters.
template <class T>
Decoded<T> decode_bytes(const Bytes& b) {
  Reader r(b);
  return T::decode(r);
}

TEST(ApiRecords, RoundTrip) {
  expect_round_trip(sample_root());
  expect_round_trip(RootChange{sample_root(), 8, 1});
  expect_round_trip(Rotation{pub(4), b32(0x55), 1234, true});
  expect_round_trip(sample_account());
  // Covers the account both with and without the optional rotation.
  Account no_rotation = sample_account();
  no_rotation.rotation.reset();
  expect_round_trip(no_rotation);
  expect_round_trip(sample_escrow());
  expect_round_trip(Device{peer(5), pub(1)});
  expect_round_trip(sample_status());
  // The barest status: absent options, empty lists and zero numbers.
  expect_round_trip(Status{peer(1), std::nullopt, 0, std::nullopt, std::nullopt, {}, {}, 0, 0});
  expect_round_trip(NodeBuild{3, 255});
  expect_round_trip(sample_user_quota());
  expect_round_trip(UserQuota{pub(2), {}});
  expect_round_trip(sample_share_row());
  expect_round_trip(sample_share_row(ShareTarget::Link{}));
  expect_round_trip(sample_guest_grant());
}

// user [33] ‖ dir [32] ‖ version ‖ epoch ‖ release ‖ signer [33] ‖ sig [64].
TEST(Root, EncodesTo165BytesFieldByField) {
  // The sum is 33 + 32 + 1 + 1 + 1 + 33 + 64 = 165, where 33 is a length byte 0x20 and a 32-byte
  // key. The version 7 and epoch 3 fit in one varint byte each.
  const Root root = sample_root();
  const Bytes b = encode_to_vec(root);
  ASSERT_EQ(b.size(), 165u);
  const Bytes expected = cat({bytes_of({0x20}), root.user, root.dir.bytes, bytes_of({7, 3, 0, 0x20}), root.signer,
                              root.sig});
  EXPECT_EQ(b, expected);
}

TEST(Root, PayloadLayout) {
  Root root = sample_root();
  // Eight different bytes make the byte order visible in the payload.
  root.version = 0x0102030405060708;
  root.epoch = 9;
  const auto p = root.payload();
  // The signed payload uses fixed widths, unlike the wire form: 13 bytes of context, three 32-byte
  // values, two 8-byte little-endian numbers and one flag byte make 126.
  static_assert(Root::kPayloadLen == 126);
  const Bytes expected =
      cat({store_core::as_bytes("store/root/v3"), root.user, root.signer, root.dir.bytes,
           bytes_of({8, 7, 6, 5, 4, 3, 2, 1}), bytes_of({9, 0, 0, 0, 0, 0, 0, 0}), bytes_of({0})});
  EXPECT_EQ(Bytes(p.begin(), p.end()), expected);
  root.release = true;
  EXPECT_EQ(root.payload().back(), 1);
}

TEST(Root, SignedRootVerifiesAndAnyChangedFieldFails) {
  // The key signs for user pub(1) but belongs to pub(2), so the test shows that signer and user
  // may differ and that the signer is derived from the key.
  const Root root = Root::sign(key_from(2), pub(1), hash_of(0x33), 7, 3, true);
  EXPECT_EQ(root.signer, pub(2));
  EXPECT_TRUE(root.verify());

  const std::pair<const char*, std::function<void(Root&)>> changes[] = {
      {"user", [](Root& r) { r.user = pub(9); }},
      {"dir", [](Root& r) { r.dir.bytes[31] ^= 1; }},
      {"version", [](Root& r) { ++r.version; }},
      {"epoch", [](Root& r) { ++r.epoch; }},
      {"release", [](Root& r) { r.release = !r.release; }},
      {"signer", [](Root& r) { r.signer = pub(9); }},
      {"sig", [](Root& r) { r.sig[0] ^= 1; }},
  };
  for (const auto& [field, change] : changes) {
    // A fresh copy for each case keeps the changes from adding up, so a failure points to one
    // field.
    Root r = root;
    change(r);
    // Makes sure the change took effect; without it, a verification failure would prove nothing
    // about that field.
    EXPECT_NE(r, root) << field;
    auto v = r.verify();
    ASSERT_FALSE(v) << field;
    EXPECT_EQ(v.error().kind(), store_core::CoreError::Kind::BadSignature) << field;
    EXPECT_EQ(v.error().display(), "неверная подпись корня");
  }
}

TEST(Root, DecodeRefusals) {
  const Bytes good = encode_to_vec(sample_root());
  // Works on a copy, so the good encoding stays intact for the next case.
  const auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // The length byte is right, so only the curve point check can refuse this key.
  const auto non_point_key = cat({bytes_of({0x20}), non_point()});
  struct Case {
    const char* what;
    Bytes input;
    K kind;
  };
  // Offset 67 is the release flag: 33 for the user, 32 for dir and one byte each for version and
  // epoch. The signer's length byte follows at 68. Wrong content and missing bytes must give
  // different error kinds.
  const Case cases[] = {
      {"user length 0x1F", with(0, 0x1f), K::Rejected},
      {"user length 0x21", with(0, 0x21), K::Rejected},
      {"user not a point", cat({non_point_key, ByteSpan(good).subspan(33)}), K::Rejected},
      {"user cut short", cat({bytes_of({0x20}), ByteSpan(good).subspan(1, 31)}), K::InputTooShort},
      {"release byte 2", with(33 + 32 + 2, 2), K::InvalidBool},
      {"signer length 0x21", with(33 + 32 + 3, 0x21), K::Rejected},
      {"sig cut short", Bytes(good.begin(), good.end() - 1), K::InputTooShort},
  };
  for (const auto& c : cases) {
    auto d = decode_bytes<Root>(c.input);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().kind(), c.kind) << c.what;
  }
}

TEST(ApiRecords, InvalidBoolFields) {
  const auto invalid_bool = [](auto decoded) { return !decoded && decoded.error().kind() == K::InvalidBool; };
  Bytes rotation = encode_to_vec(Rotation{pub(4), b32(0x55), 1234, true});
  // The confirmed flag is the last field, so it is the last byte.
  rotation.back() = 2;
  Bytes unlimited = encode_to_vec(QuotaPoint{1, 2, false, false});
  // The numbers 1 and 2 take one byte each, which puts unlimited at offset 2 and frozen at offset
  // 3.
  unlimited[2] = 2;
  Bytes frozen = encode_to_vec(QuotaPoint{1, 2, false, false});
  frozen[3] = 2;
  EXPECT_TRUE(invalid_bool(decode_bytes<Rotation>(rotation))) << "confirmed";
  EXPECT_TRUE(invalid_bool(decode_bytes<QuotaPoint>(unlimited))) << "unlimited";
  EXPECT_TRUE(invalid_bool(decode_bytes<QuotaPoint>(frozen))) << "frozen";
}

TEST(ApiRecords, PeerIdIsRawAndPointChecked) {
  // The device id comes without a length byte, while the user key behind it has one. The failure
  // therefore comes from the id's point check.
  const Bytes device = cat({non_point(), bytes_of({0x20}), pub(1)});
  auto d = decode_bytes<Device>(device);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), K::Rejected);

  const PeerId id = peer(5);
  EXPECT_EQ(encode_to_vec(Device{id, pub(1)}), cat({id.bytes, bytes_of({0x20}), pub(1)}));
}

TEST(Status, RaftLevelIsU32) {
  // The largest 32-bit value must still round-trip before one more is refused.
  Status s{peer(1), std::nullopt, 0, std::nullopt, std::nullopt, {}, {}, 0, 4294967295u};
  expect_round_trip(s);
  Bytes b = encode_to_vec(s);
  // Replace the last varint (FF FF FF FF 0F) by 4294967296 (80 80 80 80 10).
  ASSERT_EQ(b.back(), 0x0f);
  // The replacement has the same five-byte length, so only the range can be at fault: 0x10 shifted
  // left by 28 is 2^32.
  b.resize(b.size() - 5);
  for (std::uint8_t x : {0x80, 0x80, 0x80, 0x80, 0x10}) b.push_back(x);
  auto d = decode_bytes<Status>(b);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), K::MalformedVarint);
}

TEST(NodeBuild, FormatMaxIsOneRawByte) {
  // As a varint, 255 would take the two bytes FF 01; a single FF shows that the field is a plain
  // byte.
  EXPECT_EQ(encode_to_vec(NodeBuild{3, 255}), bytes_of({3, 0xff}));
  auto d = decode_bytes<NodeBuild>(bytes_of({3, 0xff}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->format_max, 255);
}

TEST(ShareRow, EnumIndicesAndOptionTags) {
  const ShareRow link = sample_share_row(ShareTarget::Link{});
  const Bytes b = encode_to_vec(link);
  // owner [33], id [32], then `to` and directly `mode`.
  const std::size_t to_at = 33 + 32;
  // Link has no fields of its own, so its index is followed at once by the mode index.
  EXPECT_EQ(b[to_at], 1);
  EXPECT_EQ(b[to_at + 1], 1);  // Snapshot

  const auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes x = b;
    x[at] = v;
    return x;
  };
  // expires_ms sits behind owner_ref, manifests, sealed and three varints.
  const std::size_t expires_at = to_at + 2 + 3 + (1 + 64) + 4 + 1 + 2 + 2;
  // Guards the computed offset: 1 is the tag of a present value. If the sample changes size, this
  // stops the test before the wrong byte is damaged.
  ASSERT_EQ(b[expires_at], 1);
  struct Case {
    const char* what;
    Bytes input;
    K kind;
  };
  // An index beyond the known variants and a bad option tag are told apart by error kind.
  const Case cases[] = {
      {"ShareTarget index 2", with(to_at, 2), K::Rejected},
      {"ShareMode index 2", with(to_at + 1, 2), K::Rejected},
      {"expires_ms tag 2", with(expires_at, 2), K::InvalidOptionTag},
  };
  for (const auto& c : cases) {
    auto d = decode_bytes<ShareRow>(c.input);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().kind(), c.kind) << c.what;
  }
}

TEST(ShareRow, EmptyListsAreValid) {
  ShareRow s = sample_share_row();
  s.manifests.clear();
  s.guests.clear();
  expect_round_trip(s);
}

TEST(ApiRecords, ListCountBeyondInputIsInputTooShort) {
  // A Devices-like list: a count far above the elements present.
  Writer w;
  // The count claims 2^40 elements but one follows. Decoding must end when the input does,
  // whatever the count says.
  w.varint(std::uint64_t{1} << 40);
  Device{peer(5), pub(1)}.encode(w);
  const Bytes b = std::move(w).take();
  Reader r(b);
  auto d = r.list<Device>();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), K::InputTooShort);
}

TEST(ConfigMap, LaterPairWinsAndKeysAreOrdered) {
  Writer w;
  w.varint(3);
  // The pairs are b=1, a=2, b=3. The later b replaces the earlier one, so two entries remain.
  for (const char* s : {"b", "1", "a", "2", "b", "3"}) w.text(s);
  const Bytes b = std::move(w).take();
  Reader r(b);
  auto m = decode_config(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (ConfigMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(debug_text(*m), "{\"a\": \"2\", \"b\": \"3\"}");

  // Written in key order, a key that is a prefix of another first.
  Writer out;
  // The longer key is listed first here, so the output order shows that the map's ordering decides
  // and not the order of writing.
  encode_config(out, ConfigMap{{"kk", "1"}, {"k", "2"}});
  EXPECT_EQ(std::move(out).take(), bytes_of({2, 1, 'k', 1, '2', 2, 'k', 'k', 1, '1'}));

  // One pair with a one-byte key; 0xff cannot occur in UTF-8, so the key itself is refused.
  const Bytes bad_utf8 = bytes_of({1, 1, 0xff, 0});
  Reader rb(bad_utf8);
  auto e = decode_config(rb);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), K::InvalidUtf8);
}

TEST(ApiRecords, DebugTexts) {
  // User keys print as plain byte lists, while peer ids and hashes use their own debug text.
  const std::string k1 = list_text(pub(1));
  struct Case {
    std::string got;
    std::string want;
  };
  // Field names and their order are part of the expected text, so renaming or reordering a field
  // shows up here.
  const Case cases[] = {
      {debug_text(ShareMode(ShareMode::Live)), "Live"},
      {debug_text(ShareMode(ShareMode::Snapshot)), "Snapshot"},
      {debug_text(ShareTarget(ShareTarget::Link{})), "Link"},
      {debug_text(ShareTarget(ShareTarget::User{pub(1), {}})), "User { recipient: " + k1 + ", keys: [] }"},
      {debug_text(QuotaPoint{1, 2, true, false}), "QuotaPoint { ts_ms: 1, quota: 2, unlimited: true, frozen: false }"},
      {debug_text(UserQuota{pub(1), {}}), "UserQuota { user: " + k1 + ", history: [] }"},
      {debug_text(NodeBuild{3, 255}), "NodeBuild { build_version: 3, format_max: 255 }"},
      {debug_text(EscrowRecord{pub(1), Bytes{1, 2}, 5}), "EscrowRecord { auth: " + k1 + ", blob: [1, 2], version: 5 }"},
      {debug_text(Device{peer(5), pub(1)}), "Device { device: " + peer(5).debug() + ", user: " + k1 + " }"},
      {debug_text(Rotation{pub(1), b32(0), 7, false}),
       "Rotation { new_key: " + k1 + ", escrow_pub: " + list_text(b32(0)) + ", effective_ms: 7, confirmed: false }"},
      {debug_text(Root{pub(1), hash_of(0), 1, 2, false, pub(1), sig_of(0)}),
       "Root { user: " + k1 + ", dir: " + hash_of(0).debug() + ", version: 1, epoch: 2, release: false, signer: " + k1 +
           ", sig: " + list_text(sig_of(0)) + " }"},
      {debug_text(Status{peer(1), std::nullopt, 5, std::nullopt, 3, {}, {}, 42, 1}),
       "Status { id: " + peer(1).debug() +
           ", leader: None, term: 5, last_log_index: None, last_applied: Some(3), voters: [], learners: [], "
           "build_version: 42, raft_level: 1 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // An account shows its whole key ring.
  const std::string account = debug_text(sample_account());
  // Only the start of the wraps list is matched, so the check does not depend on what follows the
  // first wrap.
  EXPECT_NE(account.find("keyring: Keyring { epoch: 2, wraps: [(" + peer(5).debug() + ", [1, 2, 3])"),
            std::string::npos)
      << account;
  EXPECT_NE(account.find("rotation: Some(Rotation { new_key: "), std::string::npos) << account;
}

}  // namespace
}  // namespace store_proto

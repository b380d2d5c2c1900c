/*
 * Pins the wire format and debug texts of the control messages: answers, requests, and the records
 * and peer addresses inside them. Tables pair a value with its expected bytes, and other tests
 * decode damaged bytes and name the expected error. Answers are mostly decoded through the lib
 * entry point, which expects a leading version byte, while single records are read with a bare
 * reader and have none. The sample builders supply large values shared by the round-trip,
 * truncation and mutation tests, so changing a sample also affects the expected debug text.
 */
#include "store_proto/ctl.h"

#include <gtest/gtest.h>

#include "store_core/crypto.h"
#include "store_proto/lib.h"
#include "test_util.h"

namespace store_proto {
namespace {

using store_core::Bytes;
using store_core::EncodingError;
using store_core::debug_text;
using test::cat;
using test::hash_of;
using test::hex;
using test::peer;
using K = EncodingError::Kind;

// Decodes one value without a version byte and returns the bare encoding error instead of a frame
// error. It does not check that the input was used up.
template <class T>
Decoded<T> decode_all(const Bytes& b) {
  Reader r(b);
  return T::decode(r);
}

// Compares values after encoding and decoding. The ASSERT leaves only this helper, so a caller
// carries on with its next value after a failure.
template <class T>
void expect_round_trip(const T& value) {
  const Bytes enc = store_core::encode_to_vec(value);
  auto back = decode_all<T>(enc);
  ASSERT_TRUE(back.has_value()) << debug_text(value);
  EXPECT_EQ(*back, value) << debug_text(value);
}

// The signature is filler, not a real one: decoding an envelope must not depend on verifying it.
// The two items cover both blob key forms, a state with and without a payload, and both values of
// the flag.
Signed<HoldReport> sample_hold() {
  HoldReport report{peer(7), {2, 9}, {}};
  report.items.push_back(HoldItem{HoldQuery{test::key_from(3).public_key(), BlobKey::Meta{hash_of(1)}},
                                  HoldState::Reserving{1000}, true});
  report.items.push_back(HoldItem{HoldQuery{test::key_from(3).public_key(), BlobKey::Shard{hash_of(2), 3, hash_of(4)}},
                                  HoldState::None{}, false});
  Signed<HoldReport> s;
  s.signer = test::key_from(7).public_key();
  s.ts_ms = 1700000000000;
  s.body = report;
  s.sig.fill(0xAB);
  return s;
}

// The numbers differ from field to field, so two fields swapped in the encoder, decoder or debug
// text show up as a mismatch. Fields not set here keep their defaults, which the debug test
// expects as false and None.
NodeUsage sample_usage() {
  NodeUsage u;
  u.node = peer(5);
  UserUsage uu;
  uu.user = test::key_from(3).public_key();
  uu.data = 1;
  uu.meta = 2;
  uu.meta_transit = 3;
  uu.freeing = 4;
  uu.cap_adm = 5;
  uu.cap_rep = 6;
  uu.meta_cap = 7;
  uu.quota = 8;
  uu.frozen = true;
  uu.logical_version = 9;
  u.users.push_back(uu);
  u.next = test::key_from(4).public_key();
  u.used_total = 10;
  u.free = 11;
  u.pool_total = 12;
  u.quota_bytes = 13;
  u.registry_version = {1, 2};
  return u;
}

// ---- answers: known bytes and debug texts ----

TEST(CtlResponse, KnownAnswers) {
  struct Case {
    CtlResponse value;
    const char* bytes;  // after the version byte
    const char* debug;
  };
  // Integers are mostly varints, seven bits per byte with the low group first: 500 is F4 03 (116 +
  // 3 * 128) and 300 is AC 02 (44 + 2 * 128). The proto field of Unsupported is a single raw byte
  // instead: 128 is written as 80 alone, and the 01 after it is the build version. String lengths
  // count UTF-8 bytes, so the Failed text has length 0x13, that is 19, with two bytes per Cyrillic
  // letter.
  const Case cases[] = {
      {CtlResponse::Stored{}, "00", "Stored"},
      {CtlResponse::StoredDeleteOnly{3}, "01 03", "StoredDeleteOnly { meta_left: 3 }"},
      {CtlResponse::QuotaExceeded{QuotaScope::MetaBlob, 5, 4}, "02 03 05 04",
       "QuotaExceeded { scope: MetaBlob, used: 5, cap: 4 }"},
      {CtlResponse::QuotaExceeded{QuotaScope::Data, 10, 8}, "02 00 0A 08",
       "QuotaExceeded { scope: Data, used: 10, cap: 8 }"},
      {CtlResponse::Full{}, "03", "Full"},
      {CtlResponse::Failed{"нет \"места\""}, "04 13 D0BDD0B5D182 20 22 D0BCD0B5D181D182D0B0 22",
       "Failed(\"нет \\\"места\\\"\")"},
      {CtlResponse::Unpinned{1}, "05 01", "Unpinned { tags: 1 }"},
      {CtlResponse::Blobs{}, "06 00 00", "Blobs { hashes: [], next: None }"},
      {CtlResponse::Denied{}, "07", "Denied"},
      {CtlResponse::DeniedVersion{{3, 17}}, "08 03 11",
       "DeniedVersion { registry_version: VersionNo { epoch: 3, version: 17 } }"},
      {CtlResponse::Symbols{{1, 2}}, "09 02 01 02", "Symbols([1, 2])"},
      {CtlResponse::Unavailable{}, "0A", "Unavailable"},
      {CtlResponse::Intact{}, "0B", "Intact"},
      {CtlResponse::Throttled{}, "0C", "Throttled"},
      {CtlResponse::Has{true}, "0D 01", "Has(true)"},
      {CtlResponse::Has{false}, "0D 00", "Has(false)"},
      {CtlResponse::Repair{Admission::Accepted{}}, "10 00", "Repair(Accepted)"},
      {CtlResponse::Repair{Admission::Pending{500, std::nullopt}}, "10 02 F4 03 00",
       "Repair(Pending { retry_after_ms: 500, redirect: None })"},
      {CtlResponse::Repair{Admission::Denied{Refusal::Mismatch{"x"}}}, "10 01 03 01 78",
       "Repair(Denied { reason: Mismatch(\"x\") })"},
      {CtlResponse::Repair{Admission::Denied{Refusal::Version{{1, 2}}}}, "10 01 04 01 02",
       "Repair(Denied { reason: Version { registry_version: VersionNo { epoch: 1, version: 2 } } })"},
      {CtlResponse::Repair{Admission::QuotaExceeded{7, 6}}, "10 03 07 06", "Repair(QuotaExceeded { used: 7, cap: 6 })"},
      {CtlResponse::Repair{Admission::Unavailable{}}, "10 04", "Repair(Unavailable)"},
      {CtlResponse::Unsupported{1, 42}, "11 01 2A", "Unsupported { proto: 1, build_version: 42 }"},
      {CtlResponse::Unsupported{5, 42}, "11 05 2A", "Unsupported { proto: 5, build_version: 42 }"},
      {CtlResponse::Unsupported{128, 1}, "11 80 01", "Unsupported { proto: 128, build_version: 1 }"},
      {CtlResponse::Released{2}, "12 02", "Released { count: 2 }"},
      {CtlResponse::Released{300}, "12 AC 02", "Released { count: 300 }"},
  };
  for (const auto& c : cases) {
    const Bytes body = hex(c.bytes);
    // Encoding and decoding are each checked against the fixed bytes. A round trip alone would
    // miss a change made to both sides at once.
    EXPECT_EQ(store_core::encode_to_vec(c.value), body) << c.debug;
    auto decoded = lib::decode_ctl_response(cat({hex("01"), body}));
    ASSERT_TRUE(decoded.has_value()) << c.debug;
    EXPECT_EQ(*decoded, c.value) << c.debug;
    EXPECT_EQ(debug_text(*decoded), c.debug);
  }
}

TEST(CtlResponse, Refusals) {
  struct Case {
    const char* bytes;  // after the version byte
    K kind;
  };
  // The variant index is itself a varint, so 80 01 is read as index 128 and rejected as unknown.
  // In FF FF FF FF 10 the fifth byte sets bit 32, one past what a u32 holds, which makes the
  // varint malformed. A length or count larger than the remaining input gives the short-input
  // error.
  const Case cases[] = {
      {"", K::InputTooShort},
      {"13", K::Rejected},                 // index 19
      {"80 01", K::Rejected},              // index 128
      {"FF FF FF FF 10", K::MalformedVarint},
      {"02 04 05 04", K::Rejected},        // QuotaScope 4
      {"0D 02", K::InvalidBool},
      {"04 01 FF", K::InvalidUtf8},
      {"04 05 61", K::InputTooShort},
      {"06 00 02", K::InvalidOptionTag},
      {"06 02" "0000000000000000000000000000000000000000000000000000000000000000", K::InputTooShort},
      {"08 03", K::InputTooShort},
      {"10 05", K::Rejected},              // Admission 5
      {"10 01 08", K::Rejected},           // Refusal 8
      {"10 02 F4 03 02", K::InvalidOptionTag},
      {"11", K::InputTooShort},
      {"12 FF FF FF FF 10", K::MalformedVarint},  // count beyond u32
  };
  for (const auto& c : cases) {
    // The valid version byte gets each case past the version check, so the error comes from the
    // body.
    auto r = lib::decode_ctl_response(cat({hex("01"), hex(c.bytes)}));
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error(), FrameError::encoding(c.kind)) << c.bytes << " " << r.error().debug();
  }
}

TEST(CtlResponse, VersionedWrapper) {
  struct Case {
    const char* bytes;
    FrameError err;
  };
  // No bytes at all is its own error, while a lone version byte is a body cut short. An unknown
  // version is reported whatever follows it.
  const Case cases[] = {
      {"", FrameError::empty()},
      {"02 00", FrameError::version(2)},
      {"00 00", FrameError::version(0)},
      {"01", FrameError::encoding(K::InputTooShort)},
  };
  for (const auto& c : cases) {
    auto r = lib::decode_ctl_response(hex(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error(), c.err) << c.bytes;
  }
  EXPECT_EQ(lib::decode_ctl_response(hex("")).error().display(), "пустое сообщение");
  EXPECT_EQ(lib::decode_ctl_response(hex("02")).error().display(), "неподдерживаемая версия протокола 2");
  // Bytes after a complete answer are not examined.
  auto trailing = lib::decode_ctl_response(hex("01 12 AC 02 FF FF"));
  // AC 02 completes the count 300; the two FF bytes after it must not turn the answer into an
  // error.
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(*trailing, CtlResponse(CtlResponse::Released{300}));
}

TEST(CtlResponse, LargePayloadsRoundTrip) {
  const CtlResponse usage = CtlResponse::Usage{sample_usage()};
  const CtlResponse hold = CtlResponse::Hold{sample_hold()};
  for (const auto& v : {usage, hold}) {
    const Bytes enc = encode_versioned(v);
    auto back = lib::decode_ctl_response(enc);
    ASSERT_TRUE(back.has_value()) << debug_text(v);
    EXPECT_EQ(*back, v);
  }
  // Encoded without the version byte, so the first byte is the variant index. These two indexes,
  // 14 and 15, are the ones the table of known answers leaves out.
  EXPECT_EQ(store_core::encode_to_vec(usage)[0], 0x0E);
  EXPECT_EQ(store_core::encode_to_vec(hold)[0], 0x0F);
  // An envelope whose signature is cut short does not decode.
  Bytes cut = encode_versioned(hold);
  // The signature is the envelope's last field, so dropping one byte leaves 63 of its 64.
  cut.pop_back();
  EXPECT_EQ(lib::decode_ctl_response(cut).error(), FrameError::encoding(K::InputTooShort));
}

TEST(CtlResponse, HostileInputFailsCleanly) {
  // Every strict prefix of a complete answer is refused as too short.
  for (const CtlResponse& v : {CtlResponse(CtlResponse::Usage{sample_usage()}), CtlResponse(CtlResponse::Hold{sample_hold()}),
                               CtlResponse(CtlResponse::Repair{Admission::Denied{Refusal::Other{"x"}}})}) {
    const Bytes enc = encode_versioned(v);
    // Starts at 1 because a length of 0 gives the separate error for an empty message. It stops
    // before the full size, where decoding succeeds.
    for (std::size_t len = 1; len < enc.size(); ++len) {
      auto r = lib::decode_ctl_response(store_core::ByteSpan(enc).first(len));
      ASSERT_FALSE(r.has_value()) << len;
      EXPECT_EQ(r.error(), FrameError::encoding(K::InputTooShort)) << len;
    }
  }
  // Lying counts reserve nothing ahead of the input.
  for (const char* lying : {"01 06 FF FF FF FF FF FF FF FF 7F", "01 0E" "0000000000000000000000000000000000000000000000000000000000000000"
                            " FF FF FF FF 0F",
                            "01 09 FF FF FF FF FF FF FF FF 7F"}) {
    auto r = lib::decode_ctl_response(hex(lying));
    ASSERT_FALSE(r.has_value()) << lying;
    // Only the kind of error is pinned; the exact encoding reason is left open.
    EXPECT_EQ(r.error().kind(), FrameError::Kind::Encoding) << lying;
  }
}

TEST(CtlResponse, MutatedAnswersDecodeOrFailAndRoundTrip) {
  // Every one-byte change of a few answers either fails cleanly or gives a value that
  // re-encodes to bytes decoding to the same value.
  const CtlResponse seeds[] = {CtlResponse::Usage{sample_usage()}, CtlResponse::Hold{sample_hold()},
                               CtlResponse::Repair{Admission::Pending{500, peer(1)}},
                               CtlResponse::Blobs{{hash_of(1)}, hash_of(2)}};
  for (const auto& seed : seeds) {
    const Bytes enc = encode_versioned(seed);
    // Skips position 0, since changing the version byte would end decoding before the body is
    // reached.
    for (std::size_t pos = 1; pos < enc.size(); ++pos) {
      // 0, 1 and 2 lie around the valid bool and option tags; 7F and 80 lie on either side of the
      // varint continuation bit; FF is the extreme.
      for (std::uint8_t v : {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF}) {
        Bytes m = enc;
        m[pos] = v;
        auto r = lib::decode_ctl_response(m);
        if (!r) continue;
        // Values are compared, not bytes. A change can shorten the answer and leave ignored bytes
        // behind it, so the new encoding may rightly differ from the changed input.
        auto again = lib::decode_ctl_response(encode_versioned(*r));
        ASSERT_TRUE(again.has_value()) << pos;
        EXPECT_EQ(*again, *r) << pos;
      }
    }
  }
}

TEST(CtlResponse, UsageDebugText) {
  // Key and peer texts come from their own debug functions, so this test pins only the layout
  // around them.
  const std::string user = debug_text(test::key_from(3).public_key());
  const std::string next = debug_text(test::key_from(4).public_key());
  EXPECT_EQ(debug_text(CtlResponse(CtlResponse::Usage{sample_usage()})),
            "Usage(NodeUsage { node: " + peer(5).debug() + ", users: [UserUsage { user: " + user +
                ", data: 1, meta: 2, meta_transit: 3, freeing: 4, cap_adm: 5, cap_rep: 6, meta_cap: 7, quota: Some(8), "
                "frozen: true, delete_only: false, logical: None, logical_version: Some(9) }], next: Some(" +
                next +
                "), used_total: 10, free: 11, pool_total: 12, quota_bytes: 13, registry_version: VersionNo { epoch: 1, "
                "version: 2 } })");
}

TEST(CtlResponse, ExchangeDebug) {
  // Takes the result of a whole exchange, either an answer or a frame error, and wraps the debug
  // text in Ok or Err.
  EXPECT_EQ(exchange_debug(CtlResponse(CtlResponse::Has{true})), "Ok(Has(true))");
  EXPECT_EQ(exchange_debug(std::unexpected(FrameError::stream("closed"))), "Err(Stream(\"closed\"))");
  EXPECT_EQ(exchange_debug(std::unexpected(FrameError::too_large(1048577, 1048576))),
            "Err(TooLarge { len: 1048577, max: 1048576 })");
}

// ---- requests ----

TEST(CtlRequest, StoreMetaKnownBytes) {
  const Hash h = hash_of(0x11);
  const PeerId p = peer(1);
  const CtlRequest req = CtlRequest::Store{h, 100, StoreKind::Meta{}, {PeerAddr{p, {}}}};
  // In order: version 1, variant 0, the hash, size 100 (0x64), kind 1 for Meta, one provider, its
  // 32-byte id without a length, and no addresses.
  const Bytes expected = cat({hex("01 00"), h.bytes, hex("64 01 01"), p.bytes, hex("00")});
  EXPECT_EQ(lib::encode_ctl_request(req), expected);
}

TEST(CtlRequest, StoreShardCarriesTheWholeStripe) {
  // Builds a shard request whose stripe lists k + m hashes. Everything else keeps its encoded
  // length between the two calls below, because the changed numbers stay small enough for one
  // byte.
  auto shard_request = [](std::uint8_t k, std::uint8_t m) {
    Stripe s{hash_of(1), k, m, 13824, std::vector<Hash>(k + m, hash_of(2)), store_core::StripeCode::Clay};
    return lib::encode_ctl_request(
        CtlRequest::Store{hash_of(2), 13824, StoreKind::Shard{s.stripe_key(), s.hash, 0, static_cast<std::uint8_t>(k + m), s},
                          {PeerAddr{peer(1), {}}}});
  };
  const Bytes a = shard_request(8, 6);
  const Bytes b = shard_request(8, 7);
  // 14 hashes against 15: one more 32-byte hash and nothing else. A request that carried only its
  // own shard's hash would not grow.
  EXPECT_EQ(b.size(), a.size() + 32);
  // Version, Store, hash, size, Shard: stripe key, stripe hash, index, shard count, option tag.
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 0);
  // The size 13824 is below 16384 and so takes a two-byte varint. With version, variant and a
  // 32-byte hash before it, the kind is at offset 36.
  EXPECT_EQ(a[1 + 1 + 32 + 2], 0);  // StoreKind::Shard
}

TEST(CtlRequest, EveryVariantRoundTrips) {
  Stripe s{hash_of(1), 2, 1, 100, {hash_of(2), hash_of(3), hash_of(4)}, store_core::StripeCode::Rs};
  const auto owner = test::key_from(3).public_key();
  // Has one address of each form: relay, IPv4, IPv6 and custom. The IPv6 bytes not listed are
  // zero.
  PeerAddr provider{peer(1), {}};
  provider.addrs.insert(DialAddr::Relay{"https://relay.example/"});
  provider.addrs.insert(DialAddr::Ip{SocketAddrV4{{192, 0, 2, 1}, 443}});
  provider.addrs.insert(DialAddr::Ip{SocketAddrV6{{0x20, 0x01, 0x0d, 0xb8}, 8443}});
  provider.addrs.insert(DialAddr::Custom{7, {1, 2, 3}});
  const FullBlobKey shard_key = FullBlobKey::Shard{hash_of(5), s.hash, hash_of(2), 1, 3, s};
  // Repeats some variants on purpose to cover both states of an option, empty lists and the
  // largest u32 as a page limit.
  const CtlRequest requests[] = {
      CtlRequest::Store{hash_of(2), 100, StoreKind::Shard{s.stripe_key(), s.hash, 0, 3, s}, {provider}},
      CtlRequest::Store{hash_of(2), 100, StoreKind::Shard{s.stripe_key(), s.hash, 0, 3, std::nullopt}, {}},
      CtlRequest::QueryHash{hash_of(9)},
      CtlRequest::QueryPage{std::nullopt, 500},
      CtlRequest::QueryPage{hash_of(9), 0xFFFFFFFF},
      CtlRequest::QuerySlice{hash_of(9), 1, 2, 3000, 4},
      CtlRequest::CheckHash{hash_of(8)},
      CtlRequest::Usage{sign_usage_query(test::key_from(3), 1700000000000, owner)},
      CtlRequest::Hold{{HoldQuery{owner, BlobKey::Meta{hash_of(1)}}, HoldQuery{owner, BlobKey::Shard{hash_of(2), 3, hash_of(4)}}}},
      CtlRequest::Hold{},
      CtlRequest::QueryKey{shard_key, owner},
      CtlRequest::QueryKey{FullBlobKey::Meta{hash_of(6)}, owner},
      CtlRequest::Transfer{shard_key, owner, 77, {provider, PeerAddr{peer(2), {}}}},
      CtlRequest::Batch{{{hash_of(1), StoreKind::Meta{}}, {hash_of(2), StoreKind::Shard{hash_of(3), hash_of(4), 5, 6, std::nullopt}}}},
  };
  std::set<std::size_t> seen;
  for (const auto& req : requests) {
    const Bytes enc = lib::encode_ctl_request(req);
    ASSERT_EQ(enc[0], 1);
    // The wire index equals the position of the alternative in the variant type, so reordering the
    // alternatives changes the protocol. One byte is enough to compare, as indexes below 128 fit
    // in a single varint byte.
    EXPECT_EQ(enc[1], req.index());
    auto back = decode_versioned<CtlRequest>(enc);
    ASSERT_TRUE(back.has_value()) << debug_text(req);
    EXPECT_EQ(*back, req) << debug_text(req);
    seen.insert(req.index());
  }
  // Counts distinct variants, so removing the only request of a variant fails here. A new variant
  // needs a request above and a higher number.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(CtlRequest, DebugTexts) {
  const std::string h9 = hash_of(9).debug();
  struct Case {
    CtlRequest value;
    std::string debug;
  };
  // Expected texts show the three debug forms in use: positional fields in parentheses, named
  // fields in braces, and a bare name for a variant without fields.
  const Case cases[] = {
      {CtlRequest::QueryHash{hash_of(9)}, "QueryHash(" + h9 + ")"},
      {CtlRequest::QueryPage{std::nullopt, 5}, "QueryPage(None, 5)"},
      {CtlRequest::QuerySlice{hash_of(9), 1, 2, 3, 4}, "QuerySlice(" + h9 + ", 1, 2, 3, 4)"},
      {CtlRequest::Store{hash_of(9), 100, StoreKind::Meta{}, {PeerAddr{peer(1), {}}}},
       "Store { hash: " + h9 + ", size: 100, kind: Meta, providers: [PeerAddr { id: " + peer(1).debug() + ", addrs: [] }] }"},
      {CtlRequest::Hold{{HoldQuery{test::key_from(3).public_key(), BlobKey::Meta{hash_of(9)}}}},
       "Hold([HoldQuery { owner: " + debug_text(test::key_from(3).public_key()) + ", key: Meta { hash: " + h9 + " } }])"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.debug);
}

// ---- records of holds, keys, admission ----

TEST(NodeRecords, KnownEncodings) {
  const Hash h = hash_of(0x22);
  const Hash s = hash_of(0x33);
  struct Case {
    Bytes encoded;
    Bytes expected;
  };
  // Shard is key form 0 and Meta is 1. An absent start time still takes its zero tag, so an empty
  // Reserving is 01 00, while 1000 gives 01 01 E8 07 (104 + 7 * 128). The peer id in the report
  // has no length byte.
  const Case cases[] = {
      {store_core::encode_to_vec(BlobKey(BlobKey::Meta{h})), cat({hex("01"), h.bytes})},
      {store_core::encode_to_vec(BlobKey(BlobKey::Shard{s, 3, h})), cat({hex("00"), s.bytes, hex("03"), h.bytes})},
      {store_core::encode_to_vec(HoldState(HoldState::Held{})), hex("00")},
      {store_core::encode_to_vec(HoldState(HoldState::Receiving{})), hex("02")},
      {store_core::encode_to_vec(HoldState(HoldState::None{})), hex("03")},
      {store_core::encode_to_vec(HoldState(HoldState::Reserving{})), hex("01 00")},
      {store_core::encode_to_vec(HoldState(HoldState::Reserving{1000})), hex("01 01 E8 07")},
      {store_core::encode_to_vec(Admission(Admission::Pending{500, std::nullopt})), hex("02 F4 03 00")},
      {store_core::encode_to_vec(Refusal(Refusal::Version{{300, 1}})), hex("04 AC 02 01")},
      {store_core::encode_to_vec(HoldReport{peer(1), {1, 2}, {}}), cat({peer(1).bytes, hex("01 02 00")})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected);
  // One tag byte, a 32-byte hash, one index byte and another 32-byte hash make 66.
  EXPECT_EQ(store_core::encode_to_vec(BlobKey(BlobKey::Shard{s, 3, h})).size(), 66u);
}

TEST(NodeRecords, RoundTripsAndDebug) {
  const std::string h1 = hash_of(1).debug();
  const std::string p1 = peer(1).debug();
  struct Case {
    Admission value;
    std::string debug;
  };
  const Case admissions[] = {
      {Admission::Accepted{}, "Accepted"},
      {Admission::Denied{Refusal::Held{peer(1)}}, "Denied { reason: Held { node: " + p1 + " } }"},
      {Admission::Denied{Refusal::Reserved{peer(1)}}, "Denied { reason: Reserved { node: " + p1 + " } }"},
      {Admission::Denied{Refusal::Draining{}}, "Denied { reason: Draining }"},
      {Admission::Denied{Refusal::Occupied{}}, "Denied { reason: Occupied }"},
      {Admission::Denied{Refusal::SourceFailed{"s"}}, "Denied { reason: SourceFailed(\"s\") }"},
      {Admission::Denied{Refusal::Other{"o"}}, "Denied { reason: Other(\"o\") }"},
      {Admission::Pending{1, peer(1)}, "Pending { retry_after_ms: 1, redirect: Some(" + p1 + ") }"},
      {Admission::QuotaExceeded{1, 2}, "QuotaExceeded { used: 1, cap: 2 }"},
      {Admission::Unavailable{}, "Unavailable"},
  };
  for (const auto& c : admissions) {
    expect_round_trip(c.value);
    EXPECT_EQ(debug_text(c.value), c.debug);
  }
  // Reserving appears with and without a start time, since the two differ on the wire by the
  // option's tag and payload.
  const HoldState states[] = {HoldState::Held{}, HoldState::Reserving{}, HoldState::Reserving{5}, HoldState::Receiving{},
                              HoldState::None{}};
  for (const auto& st : states) expect_round_trip(st);
  EXPECT_EQ(debug_text(HoldState(HoldState::Reserving{1000})), "Reserving { counting_since: Some(1000) }");
  EXPECT_EQ(debug_text(BlobKey(BlobKey::Shard{hash_of(1), 3, hash_of(1)})),
            "Shard { stripe_key: " + h1 + ", index: 3, hash: " + h1 + " }");
  expect_round_trip(sample_hold());
  expect_round_trip(sample_usage());
  expect_round_trip(UsageQuery{std::nullopt, test::key_from(2).public_key()});
  // Listed in wire order: the position in this array is the byte expected for each scope, and the
  // names array must keep the same order.
  const QuotaScope scopes[] = {QuotaScope::Data, QuotaScope::Meta, QuotaScope::MetaTransit, QuotaScope::MetaBlob};
  const char* names[] = {"Data", "Meta", "MetaTransit", "MetaBlob"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(store_core::encode_to_vec(scopes[i]), Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(debug_text(scopes[i]), names[i]);
  }
}

TEST(NodeRecords, Refusals) {
  const auto owner = test::key_from(3).public_key();
  const Hash h = hash_of(1);
  // A well-formed key for the cases that break some other field of the item.
  const Bytes meta_key = cat({hex("01"), h.bytes});
  struct Case {
    const char* what;
    Bytes bytes;
    K kind;
  };
  // An item is the owner with its length byte, the blob key, the hold state and the presence flag.
  // Each row spoils one part. The row with length 33 adds a zero byte after the owner, so that
  // enough input is there and the length itself is refused, not a shortage of bytes.
  const Case items[] = {
      {"blob_present 2", cat({hex("20"), owner, meta_key, hex("00 02")}), K::InvalidBool},
      {"hold state 4", cat({hex("20"), owner, meta_key, hex("04 00")}), K::Rejected},
      {"blob key 2", cat({hex("20"), owner, hex("02"), h.bytes, hex("00 00")}), K::Rejected},
      {"owner length 31", cat({hex("1F"), owner, meta_key, hex("00 00")}), K::Rejected},
      {"owner length 33", cat({hex("21"), owner, hex("00"), meta_key, hex("00 00")}), K::Rejected},
      {"owner not a point", cat({hex("20"), test::non_point(), meta_key, hex("00 00")}), K::Rejected},
      {"counting_since tag 2", cat({hex("20"), owner, meta_key, hex("01 02")}), K::InvalidOptionTag},
  };
  for (const auto& c : items) {
    auto r = decode_all<HoldItem>(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
  }
  // A PeerId is never length-prefixed, and is point-checked.
  auto bad_node = decode_all<HoldReport>(cat({test::non_point(), hex("01 02 00")}));
  EXPECT_EQ(bad_node.error(), K::Rejected);
  // The bytes before the id are variant 2, Pending, a delay of 1 and the tag for a redirect that
  // is present.
  auto bad_redirect = decode_all<Admission>(cat({hex("02 01 01"), test::non_point()}));
  EXPECT_EQ(bad_redirect.error(), K::Rejected);
}

TEST(UsageQuery, SignedMessageLayout) {
  const auto key = test::key_from(3);
  const auto user = test::key_from(4).public_key();
  // Eight different bytes, so the expected message reveals the byte order.
  const std::uint64_t ts = 0x0102030405060708;
  const auto env = sign_usage_query(key, ts, user);
  EXPECT_EQ(env.signer, key.public_key());
  EXPECT_EQ(env.ts_ms, ts);
  EXPECT_EQ(env.body, (UsageQuery{user, std::nullopt}));
  // The signed message is not the wire form. The label follows its length byte (0x0B, 11
  // characters), the signer has no length byte, and the time is eight bytes, lowest first. One
  // more 01 stands ahead of the body than in the request below.
  const Bytes message = cat({store_core::as_bytes("store/ctl-api/v2"), hex("0B"), store_core::as_bytes("usage-query"),
                             key.public_key(), hex("08 07 06 05 04 03 02 01"), hex("01 01 20"), user, hex("00")});
  EXPECT_EQ(env.message(labels::kUsageQuery), message);
  EXPECT_TRUE(store_core::crypto::verify_strict(key.public_key(), message, env.sig));
  // The label is part of the signed bytes, so a signature made for a usage query does not verify
  // as another kind of request.
  EXPECT_FALSE(store_core::crypto::verify_strict(key.public_key(), env.message(labels::kUserReq), env.sig));

  // The request: variant 5, the signer with its length byte, ts_ms as a varint, the body, 64 bytes.
  Writer ts_varint;
  ts_varint.varint(ts);
  const Bytes expected = cat({hex("01 05 20"), key.public_key(), ts_varint.data(), hex("01 20"), user, hex("00"), env.sig});
  EXPECT_EQ(lib::encode_ctl_request(CtlRequest::Usage{env}), expected);
}

// ---- peer addresses ----

TEST(PeerAddr, SetOrderAndCollapse) {
  // Addresses are inserted in the reverse of the expected order, so an encoder that kept insertion
  // order would fail.
  PeerAddr a{peer(1), {}};
  a.addrs.insert(DialAddr::Custom{1, {}});
  a.addrs.insert(DialAddr::Ip{SocketAddrV6{{}, 1}});
  a.addrs.insert(DialAddr::Ip{SocketAddrV4{{10, 0, 0, 1}, 80}});
  a.addrs.insert(DialAddr::Relay{"https://b.example/"});
  a.addrs.insert(DialAddr::Relay{"https://a.example/"});
  const Bytes enc = store_core::encode_to_vec(a);
  // Written in the set's order: relays, then IPv4 before IPv6, then custom.
  const Bytes expected = cat({peer(1).bytes, hex("05"), hex("00 12"), store_core::as_bytes("https://a.example/"), hex("00 12"),
                              store_core::as_bytes("https://b.example/"), hex("01 00 0A000001 50"), hex("01 01"),
                              Bytes(15, 0), hex("00 01"), hex("02 01 00")});
  EXPECT_EQ(enc, expected);
  // A repeated address collapses on decoding.
  Bytes twice = cat({peer(1).bytes, hex("02 01 00 0A000001 50 01 00 0A000001 50")});
  auto back = decode_all<PeerAddr>(twice);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->addrs.size(), 1u);
  EXPECT_EQ(debug_text(*back), "PeerAddr { id: " + peer(1).debug() + ", addrs: [Ip(10.0.0.1:80)] }");
}

TEST(PeerAddr, Refusals) {
  struct Case {
    const char* what;
    Bytes addr;  // one DialAddr
    K kind;
  };
  // The port is a varint limited to 16 bits: 80 80 04 is 4 * 16384 = 65536, one above the maximum.
  // An unknown index is rejected both for the address form and for the nested socket form.
  const Case cases[] = {
      {"address index 3", hex("03"), K::Rejected},
      {"socket index 2", hex("01 02 00000000 00"), K::Rejected},
      {"relay not a URL", cat({hex("00 09"), store_core::as_bytes("not a url")}), K::Rejected},
      {"port beyond u16", hex("01 00 00000000 80 80 04"), K::MalformedVarint},
      {"IPv6 cut short", hex("01 01 0000"), K::InputTooShort},
  };
  for (const auto& c : cases) {
    // Each address is wrapped in a valid peer id and a count of one, so the failure can only come
    // from the address.
    auto r = decode_all<PeerAddr>(cat({peer(1).bytes, hex("01"), c.addr}));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
  }
}

TEST(PeerAddr, SocketAddressDebug) {
  struct Case {
    SocketAddr addr;
    const char* text;
  };
  // IPv6 text shortens the longest run of zero groups, and the first one on a tie.
  // 2001:db8:0:0:1:0:0:1 has two runs of two, so the first becomes "::"; in 2001:db8:0:1:0:0:0:1
  // the later run of three wins over the single zero. An IPv4-mapped address ends in dotted form.
  const Case cases[] = {
      {SocketAddrV4{{192, 0, 2, 1}, 443}, "192.0.2.1:443"},
      {SocketAddrV6{{}, 80}, "[::]:80"},
      {SocketAddrV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1}, "[::1]:1"},
      {SocketAddrV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 2}, "[2001:db8::1:0:0:1]:2"},
      {SocketAddrV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 2}, "[2001:db8:0:1::1]:2"},
      {SocketAddrV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 3}, "[::ffff:10.0.0.1]:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.addr), c.text);
}

}  // namespace
}  // namespace store_proto

/*
 * Pins the wire bytes, signed messages and debug texts of the control-plane requests and answers.
 * Sample values are encoded, checked for version byte 1 and the variant index, then decoded and
 * compared; other tests compare against bytes written out by hand, so an encoder and decoder that
 * are wrong in the same way still fail. The lib:: functions handle whole frames including the
 * version byte, while ApiResponse::deserialize starts at the index behind it. Later tests cover
 * refusals with their exact error kinds, then cut and altered messages. The tests share no mutable
 * state and can run in any order.
 */
#include "store_proto/api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "api_samples.h"
#include "store_core/error.h"

namespace store_proto {
namespace {

using store_core::debug_text;
using store_core::EncodingError;
using K = EncodingError::Kind;
using namespace test;

// ---- requests ----

TEST(ApiRequest, EveryVariantRoundTripsAtItsIndex) {
  const auto requests = sample_requests();
  // Together with the index check in the loop, the count proves that the samples cover indices 0
  // to 21 with no gap or repeat.
  ASSERT_EQ(requests.size(), 22u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ApiRequest& req = requests[i];
    ASSERT_EQ(req.index(), i);
    const Bytes b = lib::encode_api_request(req);
    // Must stop the test on failure, since the next lines read b[0] and b[1].
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], 1) << req.name();
    // The index is a varint, but below 128 it takes a single byte, so comparing one byte is
    // enough.
    EXPECT_EQ(b[1], i) << req.name();
    auto d = lib::decode_api_request(b);
    ASSERT_TRUE(d) << req.name() << ": " << d.error().debug();
    EXPECT_EQ(*d, req) << req.name();
    // The debug text starts with the variant's name.
    EXPECT_EQ(debug_text(req).rfind(std::string(req.name()), 0), 0u) << debug_text(req);

    // serialize has to append to what the buffer holds and leave out the version byte. With one
    // byte dropped from each side, the rest must match the frame; if serialize cleared the buffer
    // first, the index itself would be dropped and the comparison would fail.
    Bytes appended{0xee};
    req.serialize(appended);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), Bytes(b.begin() + 1, b.end())) << req.name();
  }
}

TEST(ApiRequest, NamesAndResendClasses) {
  // Written by hand in index order. The loop below runs to requests.size(), so the array needs an
  // entry for each sample or it is read past its end.
  const char* names[] = {"GetRoot",    "CasRoot",    "GetEscrow",  "SubmitUserOp",       "GetAccount", "SubmitReport",
                         "GetConfig",  "ListNodes",  "ListDevices", "ListRoots",         "RunCommand", "GetStatus",
                         "TakeInvite", "ListQuotas", "GetShare",   "ListShares",         "ClaimShare", "ListGrants",
                         "SubmitRegistration", "ListBuilds", "GetDeviceUser", "ListRootChanges"};
  const auto requests = sample_requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].name(), names[i]);
    // RunCommand and TakeInvite are the two requests that must not be sent again. A new variant is
    // expected to be resendable unless it is added to this condition.
    const bool once = requests[i].is<ApiRequest::RunCommand>() || requests[i].is<ApiRequest::TakeInvite>();
    EXPECT_EQ(requests[i].may_send_again(), !once) << names[i];
  }
}

TEST(ApiRequest, KnownFramePayloads) {
  const PublicKey user = pub(1);
  const PeerId after = peer(2);
  const Root root = sample_root();
  struct Case {
    ApiRequest request;
    Bytes bytes;
    std::string debug;
  };
  // Byte arrays print as decimal lists, so the user's text is built once and spliced into the
  // expected strings.
  const std::string u = list_text(user);
  // A public key is preceded by its length 20 (32 in decimal), while a PeerId follows the option
  // tag raw. Numbers are varints, low seven bits first: 300 is 2 * 128 + 44, giving AC 02; 10000
  // is 78 * 128 + 16, giving 90 4E; 200 is 128 + 72, giving C8 01. An option is 00 for None, or 01
  // followed by the value.
  const Case cases[] = {
      {ApiRequest::GetConfig{}, hex("01 06"), "GetConfig"},
      {ApiRequest::GetStatus{}, hex("01 0B"), "GetStatus"},
      {ApiRequest::GetAccount{user}, cat({hex("01 04 20"), user}), "GetAccount { user: " + u + " }"},
      {ApiRequest::GetRoot{user, std::nullopt}, cat({hex("01 00 20"), user, hex("00")}),
       "GetRoot { user: " + u + ", seen_version: None }"},
      {ApiRequest::GetRoot{user, 300}, cat({hex("01 00 20"), user, hex("01 AC 02")}),
       "GetRoot { user: " + u + ", seen_version: Some(300) }"},
      {ApiRequest::ListNodes{std::nullopt, 10000}, hex("01 07 00 90 4E"), "ListNodes { after: None, limit: 10000 }"},
      {ApiRequest::ListDevices{std::nullopt, 10000}, hex("01 08 00 90 4E"),
       "ListDevices { after: None, limit: 10000 }"},
      {ApiRequest::ListNodes{after, 10000}, cat({hex("01 07 01"), after.bytes, hex("90 4E")}),
       "ListNodes { after: Some(" + after.debug() + "), limit: 10000 }"},
      {ApiRequest::ListRootChanges{300, 1}, hex("01 15 AC 02 01"), "ListRootChanges { start: 300, limit: 1 }"},
      {ApiRequest::CasRoot{200, root}, cat({hex("01 01 C8 01"), store_core::encode_to_vec(root)}),
       "CasRoot { expected_version: 200, root: " + debug_text(root) + " }"},
  };
  // Checks both directions against the literal, so neither side can drift from the stated bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(lib::encode_api_request(c.request), c.bytes) << c.debug;
    auto d = lib::decode_api_request(c.bytes);
    ASSERT_TRUE(d) << c.debug;
    EXPECT_EQ(*d, c.request) << c.debug;
    EXPECT_EQ(debug_text(c.request), c.debug);
  }
  // 35 is version, index and length byte plus the 32 key bytes; GetRoot adds one byte for the None
  // tag.
  EXPECT_EQ(lib::encode_api_request(ApiRequest::GetAccount{user}).size(), 35u);
  EXPECT_EQ(lib::encode_api_request(ApiRequest::GetRoot{user, std::nullopt}).size(), 36u);
}

TEST(ApiRequest, ListSharesFirstPageBody) {
  // The bytes are the leading 0, the None tag, then 1000 as 7 * 128 + 104, which gives E8 07.
  EXPECT_EQ(store_core::encode_to_vec(ShareQuery{0, std::nullopt, 1000}), hex("00 00 E8 07"));
  // A following page: the cursor's owner as a public key, then the raw id.
  const ShareQuery next{0, ShareCursor{pub(1), b32(3)}, 1000};
  EXPECT_EQ(store_core::encode_to_vec(next), cat({hex("00 01 20"), pub(1), b32(3), hex("E8 07")}));
}

// The envelope, the signed message and the signature of a SubmitUserOp carrying RevokeLinks(None).
TEST(SignedRequest, UserRequestLayoutByteByByte) {
  const auto key = key_from(20);
  const PublicKey signer = key.public_key();
  const PublicKey user = pub(1);
  const std::uint64_t ts = 0x0000018BCFE56800;  // 1700000000000
  // RevokeLinks without a value keeps the body short: operation index 0B and a None tag 00.
  const auto env = api::sign_request(key, ts, labels::kUserReq, UserRequest{user, user_op::RevokeLinks{}});
  EXPECT_EQ(env.signer, signer);
  EXPECT_EQ(env.ts_ms, ts);

  // The same time has two encodings: a varint in the frame, and eight little-endian bytes in the
  // signed message. Both are needed below.
  Writer ts_varint;
  ts_varint.varint(ts);
  const Bytes frame = lib::encode_api_request(ApiRequest::SubmitUserOp{env});
  // After version 01 and index 03 come the length-prefixed signer, the time, the body and the raw
  // signature. The frame holds no label and no version byte of the body.
  EXPECT_EQ(frame, cat({hex("01 03 20"), signer, ts_varint.data(), hex("20"), user, hex("0B 00"), env.sig}));

  const Bytes ts_le = hex("00 68 E5 CF 8B 01 00 00");
  // Differs from the frame in three ways: a context string and a length-prefixed label come first,
  // the signer has no length byte, and a version byte 01 stands before the body.
  const Bytes message = cat({store_core::as_bytes("store/ctl-api/v2"), hex("08"), store_core::as_bytes("user-req"),
                             signer, ts_le, hex("01 20"), user, hex("0B 00")});
  // 16 for the context, 1 + 8 for the label, 32 signer, 8 time, 1 version, 33 user and 2 for the
  // operation make 101.
  ASSERT_EQ(message.size(), 101u);
  EXPECT_EQ(env.message(labels::kUserReq), message);
  // Verifies over the bytes assembled here and not over message(), so the signature is tied to the
  // written layout.
  EXPECT_TRUE(store_core::crypto::verify_strict(signer, message, env.sig));

  // The signature binds the label, the version byte and the fixed-width time.
  const Bytes other_label = cat({store_core::as_bytes("store/ctl-api/v2"), hex("0B"),
                                 store_core::as_bytes("invite-take"), signer, ts_le, hex("01 20"), user, hex("0B 00")});
  const Bytes no_version = cat({store_core::as_bytes("store/ctl-api/v2"), hex("08"), store_core::as_bytes("user-req"),
                                signer, ts_le, hex("20"), user, hex("0B 00")});
  const Bytes varint_time = cat({store_core::as_bytes("store/ctl-api/v2"), hex("08"), store_core::as_bytes("user-req"),
                                 signer, ts_varint.data(), hex("01 20"), user, hex("0B 00")});
  // Each of the three differs from the signed bytes in one element only, so a failed verification
  // can be put down to that element. The changed label also carries its own correct length, 0B.
  for (const Bytes* m : {&other_label, &no_version, &varint_time})
    EXPECT_FALSE(store_core::crypto::verify_strict(signer, *m, env.sig));
}

TEST(SignedRequest, LabelLengthBytes) {
  struct Case {
    std::string_view label;
    std::uint8_t len;
  };
  // Lengths are literals, so renaming a label shows up here as a changed signed message. The
  // length byte marks where the label ends and the signer begins.
  const Case cases[] = {{labels::kUserReq, 8},     {labels::kInviteTake, 11}, {labels::kShareGet, 9},
                        {labels::kSharesQuery, 12}, {labels::kShareClaim, 11}, {labels::kUsageQuery, 11}};
  const auto key = key_from(20);
  for (const auto& c : cases) {
    // One body type serves for all labels, as sign_request does not tie a label to the type it
    // signs.
    const auto env = api::sign_request(key, 5, c.label, ShareRef{pub(1), b32(2)});
    const Bytes m = env.message(c.label);
    // Context, length byte, label, signer, time, version, then ShareRef as a prefixed key (33) and
    // a raw id (32). For a label of 8 that is 131 bytes. It is asserted before m[16] is read.
    ASSERT_EQ(m.size(), 16u + 1 + c.len + 32 + 8 + 1 + 33 + 32) << c.label;
    EXPECT_EQ(m[16], c.len) << c.label;
    EXPECT_EQ(Bytes(m.begin() + 17, m.begin() + 17 + c.len), Bytes(c.label.begin(), c.label.end()));
    EXPECT_TRUE(store_core::crypto::verify_strict(env.signer, m, env.sig)) << c.label;
  }
}

TEST(EscrowQuery, MessageAndPayload) {
  const auto auth = key_from(21);
  const PublicKey user = pub(1);
  // Eight different bytes in the time make a wrong byte order visible: little-endian puts 08
  // first.
  const auto m = api::escrow_query_message(user, 0x0102030405060708);
  const Bytes expected = cat({store_core::as_bytes("store/escrow-get/v1"), user, hex("08 07 06 05 04 03 02 01")});
  // 19 bytes of context, 32 of user key and 8 of time. Unlike an envelope, this message has no
  // label and no version byte.
  ASSERT_EQ(expected.size(), 59u);
  EXPECT_EQ(Bytes(m.begin(), m.end()), expected);

  const auto q = api::escrow_query(auth, user, 0x0102030405060708);
  EXPECT_EQ(q.user, user);
  EXPECT_EQ(q.ts_ms, 0x0102030405060708u);
  // Signed by the escrow authentication key, not by the user.
  EXPECT_TRUE(store_core::crypto::verify_strict(auth.public_key(), m, q.sig));
  // A query signed with the user's own key must not pass as one signed with the escrow key.
  EXPECT_FALSE(store_core::crypto::verify_strict(user, m, q.sig));

  Writer ts;
  ts.varint(q.ts_ms);
  // The frame carries user, time and signature but not the key that signed, so the receiver must
  // already know which key to verify with.
  EXPECT_EQ(lib::encode_api_request(q), cat({hex("01 02 20"), user, ts.data(), q.sig}));
}

TEST(InviteTake, ProofMessageAndLayout) {
  const auto auth = key_from(22);
  const auto device = key_from(23);
  const PublicKey user = pub(1);
  const auto m = api::invite_take_message(user, device.public_key());
  // The proof covers the device key as well as the user, so it does not verify for another device.
  const Bytes expected = cat({store_core::as_bytes("store/invite-take/v3"), user, device.public_key()});
  ASSERT_EQ(expected.size(), 84u);
  EXPECT_EQ(Bytes(m.begin(), m.end()), expected);

  const InviteTake take = api::invite_take(auth, user, device.public_key());
  EXPECT_EQ(take.auth_key, auth.public_key());
  EXPECT_TRUE(store_core::crypto::verify_strict(auth.public_key(), m, take.sig));
  const Bytes b = store_core::encode_to_vec(take);
  // 33 for each prefixed key and 64 for the signature. The device key is not among these bytes, so
  // a verifier has to take it from elsewhere, such as the envelope's signer.
  ASSERT_EQ(b.size(), 130u);
  EXPECT_EQ(b, cat({hex("20"), user, hex("20"), auth.public_key(), take.sig}));

  // The joining device signs the envelope around it.
  const auto env = api::sign_request(device, 9, labels::kInviteTake, take);
  // Two signatures by different keys are in play: auth signs the proof inside, and the device
  // signs the envelope.
  EXPECT_EQ(env.signer, device.public_key());
  EXPECT_TRUE(store_core::crypto::verify_strict(device.public_key(), env.message(labels::kInviteTake), env.sig));
}

TEST(CreateInvite, ExpiryTimeSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t now, lifetime, want;
  };
  // kMax - 5 plus 5 lands exactly on the maximum without overflow. Plus 6 would wrap to 0, and
  // kMax plus kMax would wrap to kMax - 1; both must be held at kMax, or an invite with a huge
  // lifetime would get the wrong expiry.
  const Case cases[] = {
      {1000, 600000, 601000},
      {kMax - 5, 5, kMax},
      {kMax - 5, 6, kMax},
      {kMax, kMax, 18446744073709551615u},
  };
  for (const auto& c : cases) EXPECT_EQ(api::invite_expires_ms(c.now, c.lifetime), c.want) << c.now;
}

TEST(UserOp, EveryFormRoundTripsAtItsIndex) {
  const auto ops = sample_user_ops();
  ASSERT_EQ(ops.size(), 12u);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ASSERT_EQ(ops[i].index(), i);
    const UserRequest req{pub(1), ops[i]};
    const Bytes b = store_core::encode_to_vec(req);
    // The key's length byte is at 0 and the key at 1 to 32, which puts the operation index at 33.
    EXPECT_EQ(b[33], i);
    Reader r(b);
    auto d = UserRequest::decode(r);
    ASSERT_TRUE(d) << debug_text(req) << ": " << d.error().debug();
    EXPECT_EQ(*d, req) << debug_text(req);
    // Decoding has to consume exactly what was encoded; leftover bytes would be taken for the next
    // field of an envelope.
    EXPECT_TRUE(r.at_end());
  }
  // 0C is 12, the first index past the last form. It must be reported as Rejected even though the
  // input also ends there.
  const Bytes bad = cat({hex("20"), pub(1), hex("0C")});
  Reader r(bad);
  auto d = UserRequest::decode(r);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), K::Rejected);
}

TEST(UserOp, DebugTexts) {
  struct Case {
    UserOp op;
    std::string want;
  };
  // Covers the three text shapes: a value in parentheses, a bare name, and named fields in braces.
  // The largest 64-bit value would print as -1 if it were handled as signed.
  const Case cases[] = {
      {user_op::RevokeLinks{}, "RevokeLinks(None)"},
      {user_op::NoArgs{}, "NoArgs"},
      {user_op::OptionKey{}, "OptionKey(None)"},
      {user_op::AddOwnWrap{3, Bytes{1, 2}}, "AddOwnWrap { epoch: 3, wrap: [1, 2] }"},
      {user_op::CreateInvite{pub(1), 2, Bytes{9}, 18446744073709551615u},
       "CreateInvite { auth_key: " + list_text(pub(1)) + ", epoch: 2, sealed: [9], expires_ms: 18446744073709551615 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.op), c.want);
}

TEST(SignedRequest, EnvelopeDebugText) {
  const auto env = api::sign_request(key_from(20), 5, labels::kUserReq, UserRequest{pub(1), user_op::RevokeLinks{}});
  // Key and signature texts are taken from the envelope itself, so the test fixes the nesting and
  // field names and not particular signature bytes.
  EXPECT_EQ(debug_text(ApiRequest(ApiRequest::SubmitUserOp{env})),
            "SubmitUserOp(Signed { signer: " + list_text(env.signer) +
                ", ts_ms: 5, body: UserRequest { user: " + list_text(pub(1)) +
                ", op: RevokeLinks(None) }, sig: " + list_text(env.sig) + " })");
}

// ---- answers ----

TEST(ApiResponse, EveryVariantRoundTripsAtItsIndex) {
  const auto responses = sample_responses();
  // Checked with index() below, this shows that the answers cover indices 0 to 25, one sample
  // each.
  ASSERT_EQ(responses.size(), 26u);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const ApiResponse& resp = responses[i];
    ASSERT_EQ(resp.index(), i);
    const Bytes b = lib::encode_api_response(resp);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], i);
    auto d = lib::decode_api_response(b);
    ASSERT_TRUE(d) << debug_text(resp) << ": " << d.error().debug();
    EXPECT_EQ(*d, resp) << debug_text(resp);
    // Bytes behind a complete answer are not looked at.
    Bytes longer = b;
    // The decoder stops at the end of the answer, so a trailing FF must change nothing. Refusing
    // leftover bytes would break this rule.
    longer.push_back(0xff);
    auto again = lib::decode_api_response(longer);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, resp);
  }
}

TEST(ApiResponse, KnownPayloads) {
  struct Case {
    Bytes payload;
    ApiResponse want;
    std::string debug;
    // False where the payload is not the encoder's own form (a repeated map key).
    bool canonical = true;
  };
  // Payloads start at the index, without the version byte. In the repeated-key case two entries
  // arrive, k = 8 and then k = 9; the later one wins and the map holds a single entry.
  // Default-constructed answers stand for the forms with absent options and empty lists.
  const Case cases[] = {
      {hex("01"), ApiResponse::CasOk{}, "CasOk"},
      {hex("04"), ApiResponse::Ok{}, "Ok"},
      {hex("0D"), ApiResponse::RateLimited{}, "RateLimited"},
      {hex("00 00"), ApiResponse::Root{}, "Root(None)"},
      {hex("02 00"), ApiResponse::CasConflict{}, "CasConflict { current: None }"},
      {hex("03 00"), ApiResponse::Escrow{}, "Escrow(None)"},
      {hex("10 00"), ApiResponse::Account{}, "Account(None)"},
      {hex("18 00"), ApiResponse::DeviceUser{}, "DeviceUser(None)"},
      {hex("0C 03 61 62 63"), ApiResponse::Denied{"abc"}, "Denied(\"abc\")"},
      {hex("0E 01 78"), ApiResponse::Error{"x"}, "Error(\"x\")"},
      {hex("16 05 2A"), ApiResponse::Unsupported{5, 42}, "Unsupported { proto: 5, build_version: 42 }"},
      {hex("16 80 01"), ApiResponse::Unsupported{128, 1}, "Unsupported { proto: 128, build_version: 1 }"},
      {hex("14 80 01"), ApiResponse::Claimed{128}, "Claimed { expires_ms: 128 }"},
      {hex("05 02 01 6B 01 38 01 6B 01 39"), ApiResponse::Config{{{"k", "9"}}}, "Config({\"k\": \"9\"})", false},
      {hex("05 01 01 6B 01 38"), ApiResponse::Config{{{"k", "8"}}}, "Config({\"k\": \"8\"})"},
      {hex("05 00"), ApiResponse::Config{}, "Config({})"},
      {hex("0B 00"), ApiResponse::NotLeader{}, "NotLeader { leader: None }"},
      {hex("0F 03 02 01 02"), ApiResponse::Invite{3, Bytes{1, 2}}, "Invite { epoch: 3, sealed: [1, 2] }"},
      {hex("09 02 01 02"), ApiResponse::Snapshot{Bytes{1, 2}}, "Snapshot([1, 2])"},
      {hex("07 00 00"), ApiResponse::Devices{}, "Devices { devices: [], next: None }"},
      {hex("13 00 00"), ApiResponse::Shares{}, "Shares { shares: [], next: None }"},
      {hex("15 00"), ApiResponse::Grants{}, "Grants([])"},
      {hex("19 00 07"), ApiResponse::RootChanges{{}, 7}, "RootChanges { changes: [], next: 7 }"},
      {hex("11 00 00 01 02"), ApiResponse::Quotas{{}, std::nullopt, VersionNo{1, 2}},
       "Quotas { quotas: [], next: None, version: VersionNo { epoch: 1, version: 2 } }"},
  };
  for (const auto& c : cases) {
    // Enters below the frame layer, which is why the literals have no leading 01.
    auto d = ApiResponse::deserialize(c.payload);
    ASSERT_TRUE(d) << c.debug << ": " << d.error().debug();
    EXPECT_EQ(*d, c.want) << c.debug;
    EXPECT_EQ(debug_text(*d), c.debug);
    // Encoding the repeated-key result would write one entry, not the two received, so that case
    // is checked for decoding only.
    if (c.canonical) {
      EXPECT_EQ(lib::encode_api_response(c.want), cat({hex("01"), c.payload})) << c.debug;
    }
  }
}

TEST(ApiResponse, ErrorTextOfAnUnexpectedAnswer) {
  auto d = lib::decode_api_response(hex("01 0C 03 61 62 63"));
  ASSERT_TRUE(d);
  // The request name comes from the format string here; debug_text supplies only the answer's
  // part.
  EXPECT_EQ(fmt::format("GetRoot: {}", debug_text(*d)), "GetRoot: Denied(\"abc\")");
  EXPECT_EQ(fmt::format("CasRoot: {}", debug_text(ApiResponse(ApiResponse::Denied{"x"}))), "CasRoot: Denied(\"x\")");
  // Texts are shown with the debug escapes, Cyrillic as it is.
  EXPECT_EQ(debug_text(ApiResponse(ApiResponse::Denied{"эпоха \"1\"\n"})), "Denied(\"эпоха \\\"1\\\"\\n\")");
}

TEST(ApiResponse, DecodeRefusals) {
  // The stated length 31 matches the bytes supplied, so the refusal has to come from the length
  // itself and not from running out of input.
  const Bytes short_key = cat({hex("18 01 1F"), Bytes(31, 0x11)});
  const Bytes long_key = cat({hex("18 01 21"), pub(1), hex("00")});
  const Bytes non_point_key = cat({hex("18 01 20"), non_point()});
  // The opposite case: the length is right at 32 but only 31 bytes follow, so the error must be
  // InputTooShort.
  const Bytes key_cut = cat({hex("18 01 20"), Bytes(31, 0x11)});
  // Everything around the bad PeerId is well formed, so the curve check on it is the only ground
  // for refusal.
  const Bytes non_point_peer = cat({hex("07 01"), non_point(), hex("20"), pub(1), hex("00")});
  // The count decodes to 2^63 - 1 with a single byte behind it. The decoder has to run out of
  // input and not try to allocate for the stated count.
  const Bytes huge_nodes = hex("06 FF FF FF FF FF FF FF FF 7F 00");
  // A count of 2^42 followed by one complete device: the first row reads correctly and the
  // shortage appears at the second. Reserving room for the full count up front would fail before
  // that.
  const Bytes huge_devices = cat({hex("07 80 80 80 80 80 80 01"), peer(1).bytes, hex("20"), pub(1)});
  struct Case {
    const char* what;
    Bytes payload;
    K kind;
  };
  // 1A is 26, the first unused index. 99 01 is 153, or 128 + 25; dropping its second byte would
  // leave 25, a real index, and lead to a different error. The index is limited to 32 bits, so a
  // fifth varint byte can hold only the top four and 10 is malformed.
  const Case cases[] = {
      {"empty", {}, K::InputTooShort},
      {"Root without its option tag", hex("00"), K::InputTooShort},
      {"Root option tag 2", hex("00 02"), K::InvalidOptionTag},
      {"index 26", hex("1A"), K::Rejected},
      {"index 153", hex("99 01"), K::Rejected},
      {"index varint fifth byte above 0F", hex("80 80 80 80 10"), K::MalformedVarint},
      {"index varint cut", hex("80"), K::InputTooShort},
      {"public key length 1F", short_key, K::Rejected},
      {"public key length 21", long_key, K::Rejected},
      {"public key not a point", non_point_key, K::Rejected},
      {"public key cut short", key_cut, K::InputTooShort},
      {"PeerId not a point", non_point_peer, K::Rejected},
      {"Nodes count beyond the payload", huge_nodes, K::InputTooShort},
      {"Devices count beyond the payload", huge_devices, K::InputTooShort},
      {"Denied text not UTF-8", hex("0C 01 FF"), K::InvalidUtf8},
      {"Config value not UTF-8", hex("05 01 01 6B 01 C0"), K::InvalidUtf8},
      {"Claimed without its time", hex("14"), K::InputTooShort},
      {"Unsupported without build_version", hex("16 05"), K::InputTooShort},
  };
  for (const auto& c : cases) {
    auto d = ApiResponse::deserialize(c.payload);
    ASSERT_FALSE(d) << c.what;
    // Compares the exact kind, because input that is merely cut short must stay distinguishable
    // from input that is wrong.
    EXPECT_EQ(d.error().kind(), c.kind) << c.what;
  }
}

TEST(ApiResponse, FrameErrors) {
  struct Case {
    Bytes message;
    std::string debug;
  };
  // The version is judged before the payload: 02 01 fails on its version although 01 is a valid
  // index. A lone 01 passes that check and then lacks an index, so it is an Encoding error and not
  // Empty.
  const Case cases[] = {
      {{}, "Empty"},
      {hex("02 01"), "Version(2)"},
      {hex("00 01"), "Version(0)"},
      {hex("01"), "Encoding(InputTooShort)"},
      {hex("01 1A"), "Encoding(Rejected)"},
  };
  for (const auto& c : cases) {
    auto d = lib::decode_api_response(c.message);
    ASSERT_FALSE(d) << c.debug;
    EXPECT_EQ(d.error().debug(), c.debug);
  }
}

TEST(ApiResponse, CasConflictCarryingTheProposedRootEqualsIt) {
  const Root proposed = sample_root();
  Root other = proposed;
  // Changes one field and leaves the signature as it was, so the inequality below shows that
  // comparison looks at the fields and not just the signature.
  other.release = true;
  const ApiResponse same = ApiResponse::CasConflict{proposed};
  const auto* c = same.get_if<ApiResponse::CasConflict>();
  ASSERT_TRUE(c && c->current);
  EXPECT_EQ(*c->current, proposed);
  EXPECT_NE(*c->current, other);
}

TEST(ApiResponse, NotLeaderAddressesCollapse) {
  // Two equal addresses on the wire are kept once.
  const PeerId id = peer(15);
  // Behind the raw id comes a count of 2, then the same four address bytes twice. The size of 1
  // below shows that duplicates are dropped while decoding.
  const Bytes payload = cat({hex("0B 01"), id.bytes, hex("02 02 03 01 09 02 03 01 09")});
  auto d = ApiResponse::deserialize(payload);
  ASSERT_TRUE(d) << d.error().debug();
  const auto* nl = d->get_if<ApiResponse::NotLeader>();
  ASSERT_TRUE(nl && nl->leader);
  EXPECT_EQ(nl->leader->addrs.size(), 1u);
}

// Hostile input: every strict prefix of a valid message runs out of input, and a message with any
// one byte changed decodes or fails cleanly (the sanitizer build checks for overruns).
TEST(ApiMessages, TruncatedAndCorruptedInput) {
  std::vector<Bytes> messages;
  for (const auto& r : sample_responses()) messages.push_back(lib::encode_api_response(r));
  // Marks where requests begin in the shared list; the lambda below compares m with it to choose
  // the matching decoder.
  const std::size_t responses = messages.size();
  for (const auto& r : sample_requests()) messages.push_back(lib::encode_api_request(r));
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const Bytes& full = messages[m];
    // The error, or none when the input decoded.
    const auto decode = [&](ByteSpan b) -> std::optional<FrameError> {
      if (m < responses) {
        auto d = lib::decode_api_response(b);
        if (d) return std::nullopt;
        return d.error();
      }
      auto d = lib::decode_api_request(b);
      if (d) return std::nullopt;
      return d.error();
    };
    // Starts at 2 because shorter inputs belong to the FrameErrors test: an empty one gives a
    // different error. Messages of just two bytes, such as CasOk, skip this loop.
    for (std::size_t len = 2; len < full.size(); ++len) {
      const auto e = decode(ByteSpan(full).first(len));
      ASSERT_TRUE(e) << m << " at " << len;
      // Asserted first, so the inner error is read only from an Encoding error.
      ASSERT_EQ(e->kind(), FrameError::Kind::Encoding) << m << " at " << len;
      EXPECT_EQ(e->encoding_error().kind(), K::InputTooShort) << m << " at " << len;
    }
    // Position 0 is left alone: a changed version byte would be refused at once and the payload
    // decoder would not run.
    for (std::size_t at = 1; at < full.size(); ++at) {
      // 01 moves a value or tag by its lowest bit, 80 flips the varint continuation bit and the
      // high bit of text bytes, and ff inverts the whole byte. The outcome is ignored, since an
      // altered message may still be valid.
      for (std::uint8_t x : {0x01, 0x80, 0xff}) {
        Bytes bad = full;
        bad[at] ^= x;
        (void)decode(bad);
      }
    }
  }
}

}  // namespace
}  // namespace store_proto

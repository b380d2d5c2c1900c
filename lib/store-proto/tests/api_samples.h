/*
 * Builds fixed test values from small seeds and fill bytes, so two calls with the same arguments
 * are expected to give equal records. The small helpers feed the record builders, those nest in
 * larger records (a keyring inside an account, a certificate inside a node entry), and the three
 * list builders at the end wrap them into user operations, requests and answers. Position in each
 * list is significant: the tests compare it with the value's index(), so a new form goes in at its
 * own index and the expected count in the test rises with it. Builders return by value, so a test
 * may alter its copy freely.
 */
#pragma once

// Sample values of the control-plane records, requests and answers: every field set to
// something other than its default, so that a round trip that drops or swaps a field shows.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store_core/keyring.h"
#include "store_proto/api.h"
#include "store_proto/api_records.h"
#include "test_util.h"

namespace store_proto::test {

// Goes through a real key pair because decoding refuses 32 bytes that are not a curve point; a
// plain fill such as b32 could fail there.
inline PublicKey pub(std::uint8_t seed) { return key_from(seed).public_key(); }

// For ids and hashes, which are carried as raw bytes with no curve check.
inline Bytes32 b32(std::uint8_t fill) {
  Bytes32 v;
  v.fill(fill);
  return v;
}

// A filler, not the output of a signing key. The round trips rely on decoding carrying such a
// signature through without verifying it.
inline Signature sig_of(std::uint8_t fill) {
  Signature s;
  s.fill(fill);
  return s;
}

// The debug text of a byte array: "[1, 2, 3]".
template <class A>
std::string list_text(const A& a) {
  // The bytes are joined as decimal numbers, and an empty array gives "[]".
  return fmt::format("[{}]", fmt::join(a, ", "));
}

// Really signed, by key 2 for the user of key 1. The CasConflict test switches release on in a
// copy and expects it to differ, so release must stay false here.
inline Root sample_root() { return Root::sign(key_from(2), pub(1), hash_of(0x33), 7, 3, false); }

inline Keyring sample_keyring() {
  Keyring k;
  k.epoch = 2;
  // Entries in wraps and in links have different lengths (3 and 1, then 1 and 2), so a misread
  // length prefix cannot produce an equal value.
  k.wraps = {{peer(5), Bytes{1, 2, 3}}, {peer(6), Bytes{4}}};
  k.escrow_pub = b32(0x44);
  k.escrow_wrap = Bytes{9, 9};
  k.links = {Bytes{7}, Bytes{8, 8}};
  return k;
}

inline Account sample_account() {
  // Fields of the same type get different seeds (1, 3 and 4 for the keys), otherwise swapping two
  // of them would go unnoticed.
  return Account{pub(1), pub(3), sample_keyring(), Rotation{pub(4), b32(0x55), 1234, true}, 99};
}

inline EscrowRecord sample_escrow() { return EscrowRecord{pub(7), Bytes{1, 2, 3, 4}, 1700000000000}; }

inline Status sample_status() {
  return Status{peer(1), peer(2), 5, 100, 99, {peer(1), peer(2)}, {peer(3)}, 42, 1};
}

// The target is a parameter because the answers list needs both a row shared with a user and a row
// shared by link.
inline ShareRow sample_share_row(ShareTarget to = ShareTarget::User{pub(8), {{peer(9), Bytes{1, 2}}}}) {
  ShareRow s;
  s.owner = pub(1);
  s.id = b32(0x11);
  s.to = std::move(to);
  s.mode = ShareMode::Snapshot;
  s.owner_ref = Bytes{5, 6};
  s.manifests = {b32(0x21), b32(0x22)};
  s.sealed = Bytes{7, 7, 7};
  s.head_version = 4;
  s.created_ms = 1000;
  s.updated_ms = 2000;
  s.expires_ms = 3000;
  // Left empty, so the rows carry the absent form of this option through the round trip.
  s.revoked_ms = std::nullopt;
  s.guests = {peer(10)};
  return s;
}

inline GuestGrant sample_guest_grant() { return GuestGrant{peer(4), pub(1), b32(0x12), {b32(0x13)}, 6, 5000}; }

inline UserQuota sample_user_quota() {
  // The two points differ in all four fields, so a decoder that repeats the first point is caught.
  return UserQuota{pub(2), {QuotaPoint{10, 1 << 20, false, false}, QuotaPoint{20, 0, true, true}}};
}

inline RegistrarCert sample_cert() { return RegistrarCert{pub(12), 777, sig_of(0xcc)}; }

inline NodeEntry sample_node_entry() {
  NodeEntry e;
  // 1 << 30 is 1073741824 and still fits a 32-bit int; a larger shift would need a wider operand.
  e.record = NodeRecord{peer(11), "dc-1", 1 << 30};
  // Both come from ranges and names reserved for documentation.
  e.addrs = {"192.0.2.1:7000", "node.example:7000"};
  e.status = NodeStatus::Draining;
  e.updated_ms = 1600;
  e.uplink_bps = 1000000;
  e.sig = sig_of(0xab);
  e.cert = sample_cert();
  return e;
}

inline NodeView sample_node_view() {
  NodeView v;
  v.entry = sample_node_entry();
  // Differs from the Draining status inside the entry, so mixing up the two status fields shows.
  v.status = NodeStatus::Active;
  v.reason = "back";
  v.history.added = VersionNo{1, 2};
  v.history.changes = {{VersionNo{1, 3}, NodeStatus::Draining}};
  return v;
}

inline SignedVersion sample_signed_version() {
  return SignedVersion{RegistryVersion{1, 9, hash_of(0x99)}, peer(13), sig_of(0x5a)};
}

inline Grant sample_grant() { return Grant{pub(3), 11, 22, sig_of(0x77), sample_cert()}; }

// One value of every UserOp form, in form order.
inline std::vector<UserOp> sample_user_ops() {
  using namespace user_op;
  // Index 0 is CreateAccount and index 11 is RevokeLinks, which is the 0B byte in the layout test.
  // UpdateShare has one option present and one absent, so both forms are encoded.
  return {
      CreateAccount{peer(5), sample_keyring(), sample_grant()},
      AddWrap{peer(5), 3, Bytes{1, 2}},
      SetEscrow{sample_escrow()},
      StartRotation{pub(4), b32(0x66), sample_escrow()},
      AddOwnWrap{4, Bytes{3}},
      PutKeyring{b32(0x67), sample_keyring()},
      CreateInvite{pub(6), 2, Bytes{8, 8}, 600000},
      OptionKey{pub(7)},
      NoArgs{},
      CreateShare{b32(0x68), ShareTarget::Link{}, ShareMode::Live, Bytes{1}, {b32(0x69)}, Bytes{2}, 10},
      UpdateShare{b32(0x6a), std::vector<Bytes32>{b32(0x6b)}, Bytes{3}, std::nullopt, 11},
      RevokeLinks{b32(0x6c)},
  };
}

template <class T>
Signed<T> signed_sample(std::string_view label, T body) {
  // Key and time are fixed for all envelopes. The label is covered by the signature but is not
  // carried in the encoded frame, so whoever checks the envelope has to supply it.
  return api::sign_request(key_from(20), 1700000000123, label, std::move(body));
}

// One value of every request variant, in index order.
inline std::vector<ApiRequest> sample_requests() {
  using R = ApiRequest;
  using namespace command;
  // Index 2 is the one signed entry that does not use signed_sample: an escrow query has its own
  // message format and key. In TakeInvite the inner proof names pub(20), the same key that signs
  // the envelope, so proof and envelope agree on the device.
  return {
      R::GetRoot{pub(1), 300},
      R::CasRoot{6, sample_root()},
      api::escrow_query(key_from(21), pub(1), 1700000000000),
      R::SubmitUserOp{signed_sample(labels::kUserReq, UserRequest{pub(1), user_op::AddOwnWrap{1, Bytes{2}}})},
      R::GetAccount{pub(1)},
      R::SubmitReport{signed_sample("report", Report{report::Shard{b32(1), 2, 3, 4}})},
      R::GetConfig{},
      R::ListNodes{peer(2), 10000},
      R::ListDevices{std::nullopt, 10000},
      R::ListRoots{pub(3), 5},
      R::RunCommand{signed_sample("command", Command{SetFlags{pub(4), true, false}})},
      R::GetStatus{},
      R::TakeInvite{signed_sample(labels::kInviteTake, api::invite_take(key_from(22), pub(1), pub(20)))},
      R::ListQuotas{std::nullopt, 7},
      R::GetShare{signed_sample(labels::kShareGet, ShareRef{pub(1), b32(2)})},
      R::ListShares{signed_sample(labels::kSharesQuery, ShareQuery{0, ShareCursor{pub(1), b32(3)}, 1000})},
      R::ClaimShare{signed_sample(labels::kShareClaim, ShareClaim{pub(1), b32(4), b32(5)})},
      R::ListGrants{signed_sample("grants", GrantIds{{b32(6), b32(7)}})},
      R::SubmitRegistration{
          signed_sample("registration", Registration{sample_cert(), registration::Flag{pub(5), true}})},
      R::ListBuilds{peer(3), 50},
      R::GetDeviceUser{pub(6)},
      R::ListRootChanges{12, 100},
  };
}

// One value of every answer variant, in index order.
inline std::vector<ApiResponse> sample_responses() {
  using A = ApiResponse;
  // Options are filled in here; their empty forms are checked against literal bytes in the
  // KnownPayloads test. The Denied text is Cyrillic so that its length in bytes differs from its
  // length in characters, and Claimed holds 128, the smallest value that needs two varint bytes.
  return {
      A::Root{sample_root()},
      A::CasOk{},
      A::CasConflict{sample_root()},
      A::Escrow{sample_escrow()},
      A::Ok{},
      A::Config{ConfigMap{{"k", "8"}, {"m", "6"}}},
      A::Nodes{{sample_node_view()}, peer(14), sample_signed_version()},
      A::Devices{{Device{peer(5), pub(1)}}, peer(6)},
      A::Roots{{sample_root()}, pub(9)},
      A::Snapshot{Bytes{1, 2}},
      A::Status{sample_status()},
      A::NotLeader{PeerAddr{peer(15), {DialAddr::Custom{3, Bytes{1}}}}},
      A::Denied{"эпоха ключей устарела"},
      A::RateLimited{},
      A::Error{"boom"},
      A::Invite{2, Bytes{4, 5}},
      A::Account{sample_account()},
      A::Quotas{{sample_user_quota()}, pub(2), VersionNo{1, 4}},
      A::Share{sample_share_row()},
      A::Shares{{sample_share_row(ShareTarget::Link{})}, ShareCursor{pub(1), b32(0x11)}},
      A::Claimed{128},
      A::Grants{{sample_guest_grant()}},
      A::Unsupported{5, 42},
      A::Builds{{{peer(16), NodeBuild{3, 255}}}, peer(17)},
      A::DeviceUser{pub(18)},
      A::RootChanges{{RootChange{sample_root(), 8, 1}}, 2},
  };
}

}  // namespace store_proto::test

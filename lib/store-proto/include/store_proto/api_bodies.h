#pragma once

// The bodies of the signed requests a user's devices send to the control plane: the account
// operations (UserOp, which SubmitUserOp carries in a UserRequest), the invitation proof of
// TakeInvite, and the share lookup, claim and list queries.

#include <cstdint>
#include <optional>
#include <vector>

#include "store_core/keyring.h"
#include "store_proto/api_records.h"
#include "store_proto/bundle.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

namespace user_op {

struct CreateAccount {
  PeerId device;
  Keyring keyring;
  Grant grant;

  static constexpr auto fields = wire::fields(wire::field("device", &CreateAccount::device),
                                            wire::field("keyring", &CreateAccount::keyring),
                                            wire::field("grant", &CreateAccount::grant));
  STORE_PROTO_RECORD(CreateAccount);
};

// An epoch secret sealed to the named device.
struct AddWrap {
  PeerId device;
  std::uint64_t epoch = 0;
  Bytes wrap;

  static constexpr auto fields = wire::fields(wire::field("device", &AddWrap::device),
                                            wire::field("epoch", &AddWrap::epoch), wire::field("wrap", &AddWrap::wrap));
  STORE_PROTO_RECORD(AddWrap);
};

struct SetEscrow {
  EscrowRecord escrow;

  static constexpr auto fields = wire::fields(wire::field("escrow", &SetEscrow::escrow));
  STORE_PROTO_RECORD(SetEscrow);
};

struct StartRotation {
  PublicKey new_key{};
  Bytes32 escrow_pub{};
  EscrowRecord escrow;

  static constexpr auto fields = wire::fields(wire::key("new_key", &StartRotation::new_key),
                                            wire::field("escrow_pub", &StartRotation::escrow_pub),
                                            wire::field("escrow", &StartRotation::escrow));
  STORE_PROTO_RECORD(StartRotation);
};

// An epoch secret sealed to the sending device, which the request does not name.
struct AddOwnWrap {
  std::uint64_t epoch = 0;
  Bytes wrap;

  static constexpr auto fields = wire::fields(wire::field("epoch", &AddOwnWrap::epoch),
                                            wire::field("wrap", &AddOwnWrap::wrap));
  STORE_PROTO_RECORD(AddOwnWrap);
};

struct PutKeyring {
  // The device left out of the new ring although the control plane still lists it.
  std::optional<Bytes32> excluded;
  Keyring keyring;

  static constexpr auto fields = wire::fields(wire::field("excluded", &PutKeyring::excluded),
                                            wire::field("keyring", &PutKeyring::keyring));
  STORE_PROTO_RECORD(PutKeyring);
};

struct CreateInvite {
  PublicKey auth_key{};
  std::uint64_t epoch = 0;
  // The epoch's secret sealed under the invitation's key.
  Bytes sealed;
  std::uint64_t expires_ms = 0;

  static constexpr auto fields = wire::fields(wire::key("auth_key", &CreateInvite::auth_key),
                                            wire::field("epoch", &CreateInvite::epoch),
                                            wire::field("sealed", &CreateInvite::sealed),
                                            wire::field("expires_ms", &CreateInvite::expires_ms));
  STORE_PROTO_RECORD(CreateInvite);
};

struct OptionKey {
  std::optional<PublicKey> value;

  static constexpr auto fields = wire::fields(wire::key("value", &OptionKey::value));
  STORE_PROTO_RECORD(OptionKey);
};

using NoArgs = Unit<"NoArgs">;

struct CreateShare {
  Bytes32 id{};
  ShareTarget to;
  ShareMode mode;
  Bytes owner_ref;
  std::vector<Bytes32> manifests;
  Bytes sealed;
  std::optional<std::uint64_t> expires_ms;

  static constexpr auto fields = wire::fields(wire::field("id", &CreateShare::id), wire::field("to", &CreateShare::to),
                                            wire::field("mode", &CreateShare::mode),
                                            wire::field("owner_ref", &CreateShare::owner_ref),
                                            wire::field("manifests", &CreateShare::manifests),
                                            wire::field("sealed", &CreateShare::sealed),
                                            wire::field("expires_ms", &CreateShare::expires_ms));
  STORE_PROTO_RECORD(CreateShare);
};

struct UpdateShare {
  Bytes32 id{};
  std::optional<std::vector<Bytes32>> manifests;
  std::optional<Bytes> owner_ref;
  std::optional<Bytes> sealed;
  std::optional<std::uint64_t> expires_ms;

  static constexpr auto fields = wire::fields(wire::field("id", &UpdateShare::id),
                                            wire::field("manifests", &UpdateShare::manifests),
                                            wire::field("owner_ref", &UpdateShare::owner_ref),
                                            wire::field("sealed", &UpdateShare::sealed),
                                            wire::field("expires_ms", &UpdateShare::expires_ms));
  STORE_PROTO_RECORD(UpdateShare);
};

// Absent: every share link of the user.
struct RevokeLinks {
  std::optional<Bytes32> value;

  static constexpr auto fields = wire::fields(wire::field("value", &RevokeLinks::value));
  STORE_PROTO_RECORD(RevokeLinks);
};

}  // namespace user_op

// The account operations.
struct UserOp
    : VariantOf<UserOp, user_op::CreateAccount, user_op::AddWrap, user_op::SetEscrow, user_op::StartRotation,
                user_op::AddOwnWrap, user_op::PutKeyring, user_op::CreateInvite, user_op::OptionKey, user_op::NoArgs,
                user_op::CreateShare, user_op::UpdateShare, user_op::RevokeLinks> {
  using VariantOf::VariantOf;
  using CreateAccount = user_op::CreateAccount;
  using AddWrap = user_op::AddWrap;
  using SetEscrow = user_op::SetEscrow;
  using StartRotation = user_op::StartRotation;
  using AddOwnWrap = user_op::AddOwnWrap;
  using PutKeyring = user_op::PutKeyring;
  using CreateInvite = user_op::CreateInvite;
  using OptionKey = user_op::OptionKey;
  using NoArgs = user_op::NoArgs;
  using CreateShare = user_op::CreateShare;
  using UpdateShare = user_op::UpdateShare;
  using RevokeLinks = user_op::RevokeLinks;
};

// The body of SubmitUserOp. `user` names the account; the envelope's signer is the account key
// in force, which differs from `user` after a key rotation.
struct UserRequest {
  PublicKey user{};
  UserOp op;

  static constexpr auto fields = wire::fields(wire::key("user", &UserRequest::user), wire::field("op", &UserRequest::op));
  STORE_PROTO_RECORD(UserRequest);
};

// The body of TakeInvite: 130 bytes. The joining device is the envelope's signer, not a field.
struct InviteTake {
  PublicKey user{};
  PublicKey auth_key{};
  // By the invitation's authentication key over the invitation proof message.
  Signature sig{};

  static constexpr auto fields = wire::fields(wire::key("user", &InviteTake::user),
                                            wire::key("auth_key", &InviteTake::auth_key),
                                            wire::field("sig", &InviteTake::sig));
  STORE_PROTO_RECORD(InviteTake);
};

// The body of GetShare: names one share row.
struct ShareRef {
  PublicKey owner{};
  Bytes32 id{};

  static constexpr auto fields = wire::fields(wire::key("owner", &ShareRef::owner), wire::field("id", &ShareRef::id));
  STORE_PROTO_RECORD(ShareRef);
};

// The body of ClaimShare.
struct ShareClaim {
  PublicKey owner{};
  Bytes32 id{};
  Bytes32 proof{};

  static constexpr auto fields = wire::fields(wire::key("owner", &ShareClaim::owner), wire::field("id", &ShareClaim::id),
                                            wire::field("proof", &ShareClaim::proof));
  STORE_PROTO_RECORD(ShareClaim);
};

// The body of ListShares.
struct ShareQuery {
  std::uint8_t selector = 0;
  std::optional<ShareCursor> after;
  std::uint32_t limit = 0;

  static constexpr auto fields = wire::fields(wire::field("selector", &ShareQuery::selector),
                                            wire::key("after", &ShareQuery::after),
                                            wire::field("limit", &ShareQuery::limit));
  STORE_PROTO_RECORD(ShareQuery);
};

}  // namespace store_proto

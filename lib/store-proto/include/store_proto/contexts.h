#pragma once

// Every context text and request label of the protocol library: signed messages begin with one
// of these.

#include <string_view>

namespace store_proto::contexts {

// Registry records: the context, then the versioned signed fields.
inline constexpr std::string_view kNodeEntry = "store/node-entry/v1";
inline constexpr std::string_view kRegistrarCert = "store/registrar-cert/v1";
inline constexpr std::string_view kRegistryVersion = "store/registry-version/v1";

// Signed requests: the context, a length byte and a label, signer, ts_ms, versioned body.
inline constexpr std::string_view kCtlApiSigned = "store/ctl-api/v2";

// Fixed-width signed messages of the control plane.
inline constexpr std::string_view kEscrowGet = "store/escrow-get/v1";
inline constexpr std::string_view kInviteTake = "store/invite-take/v3";
inline constexpr std::string_view kRoot = "store/root/v3";

}  // namespace store_proto::contexts

namespace store_proto::labels {

inline constexpr std::string_view kUserReq = "user-req";
inline constexpr std::string_view kInviteTake = "invite-take";
inline constexpr std::string_view kShareGet = "share-get";
inline constexpr std::string_view kSharesQuery = "shares-query";
inline constexpr std::string_view kShareClaim = "share-claim";
inline constexpr std::string_view kUsageQuery = "usage-query";

}  // namespace store_proto::labels

#pragma once

// Every context text of the storage core: key derivations, nonces, associated data and signed
// messages each begin with one of these.

#include <string_view>

namespace store_core::contexts {

inline constexpr std::string_view kSealTo = "store/seal-to/v1";
inline constexpr std::string_view kAccountSign = "store/account/sign/v1";
inline constexpr std::string_view kSegmentChunkNonce = "store/segment-chunk-nonce/v1";
inline constexpr std::string_view kSegmentAd = "store/segment/v3";
inline constexpr std::string_view kChunkGear = "store/chunk-gear/v1";
inline constexpr std::string_view kShareKey = "store/share/v1/key";
inline constexpr std::string_view kShareAuth = "store/share/v1/auth";
inline constexpr std::string_view kEscrowX25519 = "store/account/escrow-x25519/v1";
inline constexpr std::string_view kEpochLink = "store/epoch/link/v1";
// The check value a client keeps of its newest epoch secret: keyed by the secret itself.
inline constexpr std::string_view kEpochCheck = "store/epoch/check/v1";
inline constexpr std::string_view kKeyringWrap = "store/keyring/v1/wrap";
inline constexpr std::string_view kKeyringLink = "store/keyring/v1/link";
inline constexpr std::string_view kFileKey = "store/file-key/v1";
inline constexpr std::string_view kFileMeta = "store/file-meta/v2";

// Account keys, sealed names, escrow, invitations and shares of the store client.
inline constexpr std::string_view kEpochSegment = "store/epoch/segment/v1";
inline constexpr std::string_view kEpochMeta = "store/epoch/meta/v1";
inline constexpr std::string_view kEpochNames = "store/epoch/names/v1";
inline constexpr std::string_view kNameAd = "store/name/v2";
inline constexpr std::string_view kNameMac = "store/name-mac/v2";
inline constexpr std::string_view kDirExtra = "store/dir-extra/v2";
inline constexpr std::string_view kDirId = "store/dir-id/v1";
inline constexpr std::string_view kEscrowSalt = "store/escrow-salt/v1";
inline constexpr std::string_view kEscrowAd = "store/escrow/v1";
inline constexpr std::string_view kInviteAuth = "store/invite/v3/auth";
inline constexpr std::string_view kInviteKey = "store/invite/v3/key";
inline constexpr std::string_view kInviteAd = "store/invite/v3";
inline constexpr std::string_view kShareKeyAd = "store/share-key/v1";
inline constexpr std::string_view kShareBundleAd = "store/share-bundle/v1";

// The two versions of an item record of the remote tree.
inline constexpr std::string_view kMetadataVersion = "store/metadata-version/v1";
inline constexpr std::string_view kContentVersion = "store/content-version/v1";

}  // namespace store_core::contexts

#pragma once

// Shares as this client reads them: the link text "store-share:v1:", the share key sealed to a
// device, the sealed bundle that names the shared files and their keys, and opening a share
// record into an OpenedShare; then fetching records and reading the shared files. Shares are
// created elsewhere.

#include <cstddef>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_client/error.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/file.h"
#include "store_core/ids.h"
#include "store_proto/api_records.h"
#include "store_proto/layouts.h"

namespace store_proto {
class ApiClient;
}  // namespace store_proto

namespace store_client {

class Client;

inline constexpr std::string_view kSharePrefix = "store-share:v1:";

// A share whose bundle has been opened, with the client through which its files are fetched
// (the user's own, or a guest client built from a link).
struct OpenedShare {
  std::optional<std::uint64_t> expires_ms;
  std::vector<store_proto::Bytes32> manifests;
  store_core::ShareBundle bundle;
  std::shared_ptr<Client> client;
  store_proto::PublicKey owner{};
  store_proto::Bytes32 id{};
  store_proto::ShareMode mode;
  // True when the share key came from a link secret, false when it was sealed to this device.
  bool via_link = false;

  // A share read through a link closes its guest client (bounded); any other is only dropped.
  static asio::awaitable<void> close(OpenedShare share);
};

// One entry of ".shares", the folder of the user's own share copies.
struct ShareFolderEntry {
  // The file's byte size; none for a folder.
  std::optional<std::uint64_t> size;
  std::string name;
  std::optional<store_core::Bytes> extra;
  store_core::ItemId id;
  std::array<std::uint8_t, 32> value{};
  // The listing's kind byte; bit 0 marks a folder.
  std::uint8_t kind = 0;
  friend bool operator==(const ShareFolderEntry&, const ShareFolderEntry&) = default;
};

namespace share {

inline constexpr std::string_view kFolder = ".shares";

// Trims white space, then: prefix ("ссылка должна начинаться с store-share:v1:"), unpadded
// base64url ("ссылка: не base64url"), version byte and body (the protocol codec's texts). Every
// refusal is Rejected. Bytes after the body are ignored.
std::expected<store_proto::ShareLink, ClientError> parse_link(std::string_view text);

// "store/share-key/v1" ‖ owner ‖ recipient ‖ id: 114 bytes.
std::array<std::uint8_t, 114> key_ad(const store_proto::PublicKey& owner, const store_proto::PublicKey& recipient,
                                     const store_proto::Bytes32& id);
// "store/share-bundle/v1" ‖ owner ‖ id ‖ BLAKE3 of the manifests in record order: 117 bytes.
std::array<std::uint8_t, 117> bundle_ad(const store_proto::PublicKey& owner, const store_proto::Bytes32& id,
                                        std::span<const store_proto::Bytes32> manifests);

// Opens a share key sealed to this device; Decrypt when it does not open or is not 32 bytes.
std::expected<store_core::crypto::Key, store_core::CoreError> open_share_key(const store_core::crypto::Key& x25519_secret,
                                                                             store_core::ByteSpan sealed,
                                                                             const store_proto::PublicKey& owner,
                                                                             const store_proto::PublicKey& recipient,
                                                                             const store_proto::Bytes32& id);

// The share key of a share addressed to this device's user, from the first listing of this
// device in the record. A link share, or a device that was added after the share was made, is
// Rejected; a key that does not open is Format.
std::expected<store_core::crypto::Key, ClientError> device_share_key(const store_core::PeerId& device,
                                                                     const store_core::crypto::SigningKey& device_key,
                                                                     const store_proto::ShareRow& row);

// Decrypt for a wrong key or record fields the bundle was not sealed with, Encoding for a body
// that does not decode, SegmentLenMismatch for an entry naming a manifest the record lacks.
std::expected<store_core::ShareBundle, store_core::CoreError> open_bundle(const store_core::crypto::Key& share_key,
                                                                          const store_proto::PublicKey& owner,
                                                                          const store_proto::Bytes32& id,
                                                                          std::span<const store_proto::Bytes32> manifests,
                                                                          store_core::ByteSpan sealed);

// Opens the record's bundle; its failure is Format.
std::expected<OpenedShare, ClientError> open_share(std::shared_ptr<Client> client, store_proto::ShareRow row,
                                                   const store_core::crypto::Key& share_key, bool via_link);

// The entry a name (leading and trailing "/" stripped) refers to; NotFound with the stripped
// name when there is none. A one-entry share also answers to the bundle's own name and to "".
std::expected<const store_core::ShareBundleEntry*, ClientError> find_entry(const OpenedShare& share,
                                                                          std::string_view name);

// Not revoked, and either without expiry or not yet expired at `now_ms`.
bool is_live(const store_proto::ShareRow& row, std::uint64_t now_ms);

// ---- online ----

// GetShare signed "share-get" by `signer` (the share's auth key for a link, else this device's
// key). Denied is Rejected with its text (ShareRefused with it for `Denial::Refused`), another
// answer Rejected "GetShare: <answer>", no answer ControlPlane.
enum class Denial : std::uint8_t { Rejected, Refused };
asio::awaitable<std::expected<store_proto::ShareRow, ClientError>> get_share(store_proto::ApiClient& api,
                                                                             store_core::crypto::SigningKey signer,
                                                                             store_proto::PublicKey owner,
                                                                             store_proto::Bytes32 id,
                                                                             Denial denial = Denial::Rejected);

// Every share row of this user, ListShares signed "shares-query" by this device, 1000 a page,
// following `next`. A cursor sent before is Rejected "ListShares: курсор повторяется".
asio::awaitable<std::expected<std::vector<store_proto::ShareRow>, ClientError>> list_shares(
    std::shared_ptr<Client> client, std::uint8_t flag);

// The entries of "/.shares" by name bytes (stable). No such folder is NotFound "/.shares", a
// file there NotADirectory; the first entry that does not open ends the listing with its error.
// File sizes come from their records, read one after another.
asio::awaitable<std::expected<std::vector<ShareFolderEntry>, ClientError>> list_folder(std::shared_ptr<Client> client);

// Removes every ".shares" entry not named by the lower-case hex id of a share live now, one
// commit each; an entry already gone is skipped. Gives how many this call removed. Without
// entries the share list is not asked for.
asio::awaitable<std::expected<std::uint64_t, ClientError>> sync_list(std::shared_ptr<Client> client);

// The entry's stored record (version byte 5, whatever the cluster writes now) and its manifest
// opened with the entry's key. Core errors are Format. `share` must outlive the call.
asio::awaitable<std::expected<std::pair<store_core::FileRecord, store_core::Manifest>, ClientError>> open_manifest(
    const OpenedShare& share, std::string name);

// The whole content of the entry into `target`, through a part file beside it that replaces the
// target only when complete and is removed on any failure. `share` must outlive the call.
asio::awaitable<std::expected<void, ClientError>> download_file(const OpenedShare& share, std::string name,
                                                                std::filesystem::path target);
// The same, the new file created with `mode`.
asio::awaitable<std::expected<void, ClientError>> download_with_mode(const OpenedShare& share, std::string name,
                                                                     std::filesystem::path target, unsigned mode);

// Makes the entry the file at `dest` of `client`'s tree. A file of whole stripes is saved by
// reference: its stripes stored for this account (nothing read or re-encoded) and a new record
// sealed under this account's keys. A packed file goes through a 0600 temporary copy in the
// parts folder and put_file. A folder at `dest` is never replaced (IsADirectory).
asio::awaitable<std::expected<void, ClientError>> save_file(std::shared_ptr<Client> client, const OpenedShare& share,
                                                            std::string name, std::string dest);

// Chooses a saved file's name from the names its folder holds in one commit attempt.
using NamePick = std::function<std::string(const std::vector<std::string>& held)>;
// Makes the entry a new file in `folder` (names from the root, none for the root) the way
// save_file does, under the name `pick` gives in each commit attempt for what the folder holds
// then: a name taken meanwhile, by another save or another device, gives another name, and
// nothing in the folder is replaced (a pick held as spelt is NameTaken). A folder gone is
// NotFound. Gives the name saved under.
asio::awaitable<std::expected<std::string, ClientError>> save_new_file(std::shared_ptr<Client> client,
                                                                      const OpenedShare& share, std::string name,
                                                                      std::vector<std::string> folder, NamePick pick);

}  // namespace share

}  // namespace store_client

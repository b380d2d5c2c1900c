#pragma once

// The account's epoch keys as this device reaches them: the account file and its pins, the
// device key that opens this device's wraps, the key cache filled from the account's key ring,
// and the check value of the newest epoch kept beside the data folder. Every method may be
// called from any task of the client's runtime.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <utility>

#include "store_client/account/keys.h"
#include "store_client/error.h"
#include "store_core/crypto.h"
#include "store_core/file.h"
#include "store_core/hash.h"
#include "store_core/ids.h"
#include "store_core/keyring.h"
#include "store_proto/api_records.h"
#include "store_proto/types.h"

namespace store_proto {
class ApiClient;
}

namespace store_client {

struct ClientConfig;

class Epochs {
 public:
  using Key = store_core::crypto::Key;

  // The check value of the newest epoch is read from "<state_path>.epoch" when the
  // configuration names a state path.
  Epochs(std::shared_ptr<const ClientConfig> config, std::shared_ptr<store_proto::ApiClient> api, AccountFile account,
         store_core::crypto::SigningKey device_key);

  // The account's id.
  const store_proto::PublicKey& user() const { return user_; }
  // This device's id: the public half of its key.
  const store_core::PeerId& device_id() const { return device_id_; }
  // Signs this device's share queries.
  const store_core::crypto::SigningKey& device_key() const { return device_key_; }

  // GetAccount for this user; no account is Rejected "аккаунт не найден".
  asio::awaitable<std::expected<store_proto::Account, ClientError>> fetch_account();
  // The key ring's current secret: this device's own wrap when there is one (its outcome is
  // final), else the escrow wrap with the key derived from master, then next_master.
  std::expected<Key, ClientError> unwrap_data_keys(const store_proto::Account& account) const;
  // Fetches the account, opens every epoch's secret and fills the cache. The current epoch
  // never goes down: an older key ring leaves it (with a warning).
  asio::awaitable<std::expected<store_proto::Account, ClientError>> refresh_keys();
  // Caches one epoch's keys from a secret obtained elsewhere; `make_current` raises the
  // current epoch to it (never lowers it).
  void install_epoch_secret(std::uint64_t epoch, const Key& secret, bool make_current);
  std::optional<EpochKeys> cached_epoch_keys(std::uint64_t epoch) const;
  // What the data folder keeps of the newest epoch ("<state_path>.epoch": the user, the epoch
  // and this check value), so that a ring met after a restart is checked against it too:
  // BLAKE3 keyed by the secret over "store/epoch/check/v1" ‖ user ‖ epoch (u64 LE).
  static store_core::Hash epoch_check(const store_proto::PublicKey& user, std::uint64_t epoch, const Key& secret);
  static std::filesystem::path epoch_check_path(const std::filesystem::path& state_path);
  std::optional<std::uint64_t> current_epoch() const;
  // From the cache, refreshing once on a miss; still missing: Rejected "нет ключей эпохи {}".
  asio::awaitable<std::expected<EpochKeys, ClientError>> epoch_keys(std::uint64_t epoch);
  // The current epoch's keys, refreshing first when there is none yet.
  asio::awaitable<std::expected<EpochKeys, ClientError>> current_keys();
  // The record's opened manifest, under its epoch's meta key.
  asio::awaitable<std::expected<store_core::Manifest, ClientError>> file_key(store_core::FileRecord record);
  // A copy of the account file as this client holds it.
  AccountFile account_state() const;
  // Sets the pins given (an absent one stays as it is) and returns a copy of the result.
  AccountFile set_pins(const std::optional<std::set<store_proto::Bytes32>>& devices,
                       const std::optional<store_proto::Bytes32>& escrow);
  // The key ring of the last account fetched, if any.
  std::optional<store_core::Keyring> last_keyring() const;

 private:
  // Format (KeyRing, naming the epoch) unless the ring's secrets, epoch 0 first, are the ones
  // held for every epoch this client holds and match the stored check value.
  std::expected<void, ClientError> check_links(std::span<const Key> secrets) const;
  void load_epoch_check();
  // Writes the current epoch's check value when it is newer than the stored one.
  void persist_epoch_check();

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<store_proto::ApiClient> api_;
  store_core::crypto::SigningKey device_key_;
  store_core::PeerId device_id_;

  mutable std::shared_mutex keys_mu_;
  EpochKeyCache key_cache_;
  mutable std::mutex epoch_file_mu_;
  std::optional<std::pair<std::uint64_t, store_core::Hash>> stored_epoch_check_;
  mutable std::mutex keyring_mu_;
  std::optional<store_core::Keyring> last_keyring_;

  mutable std::shared_mutex account_mu_;
  AccountFile account_;
  store_proto::PublicKey user_{};
};

}  // namespace store_client

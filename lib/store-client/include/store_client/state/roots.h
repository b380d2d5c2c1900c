#pragma once

// The user's signed root as this client accepts it: the signature and signer checks, the
// rollback protection (the highest version seen, kept across restarts in "<state_path>.root"),
// the history of accepted roots, and the key new roots are signed with. Every method may be
// called from any task of the client's runtime.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "store_client/error.h"
#include "store_client/state/root_history.h"
#include "store_core/crypto.h"
#include "store_core/hash.h"
#include "store_proto/api_records.h"
#include "store_proto/types.h"

namespace store_proto {
class ApiClient;
}

namespace store_client {

struct ClientConfig;
class Background;
class Epochs;
class Net;

class Roots : public std::enable_shared_from_this<Roots> {
 public:
  // The highest version seen and the roots' history start from the files beside
  // config.state_path when it is set.
  // With `net` and `background`, a commit's new version is written to the file on the pool.
  Roots(std::shared_ptr<const ClientConfig> config, std::shared_ptr<store_proto::ApiClient> api,
        std::shared_ptr<Epochs> epochs, std::shared_ptr<Net> net = nullptr,
        std::shared_ptr<Background> background = nullptr);

  // The key new roots are signed with: the account signing key when this device holds the
  // master key, else the device key (an invited device has no master key).
  store_core::crypto::SigningKey root_signing_key() const;
  // The user's root, checked: this user, a valid signature, and no rollback below the highest
  // version seen (unless allow_root_rollback). Any signer is taken; one this client does not
  // know is logged once, and its root is refused as a rollback when it repeats the listing of
  // an older accepted root that is not the newest one's. None: no root yet. `fresh` asks
  // without naming the version seen.
  asio::awaitable<std::expected<std::optional<store_proto::Root>, ClientError>> get_root(bool fresh);
  std::uint64_t highest_root_version() const { return highest_root_version_.load(); }
  // Records a root this client accepted or committed in the roots' history.
  void remember_root(std::uint64_t version, const store_core::Hash& dir, const store_proto::PublicKey& signer);
  // Raises the highest version seen and persists it when it grew.
  void raise_root_version(std::uint64_t version);
  // The same after this client's own compare-and-swap: the file is written on the pool, so the
  // commit does not wait for the disk; closing the client waits for the write.
  void raise_committed_version(std::uint64_t version);
  // Writes the highest version seen to the root-version file when it changed; `force` also
  // lowers the stored value. Failures are logged.
  void persist_root_version(bool force);
  // The stored version for `user`, 0 when the file is missing or unusable (with a warning).
  static std::uint64_t load_root_version(const std::filesystem::path& state_path, const store_proto::PublicKey& user);
  // Replaces the root-version file with the line "<user hex> <version>\n".
  static std::expected<void, IoError> write_root_version(const std::filesystem::path& state_path,
                                                         const store_proto::PublicKey& user, std::uint64_t version);
  // "<state_path>.root" beside it.
  static std::filesystem::path root_version_path(const std::filesystem::path& state_path);

 private:
  // Raises the highest version seen to `version`; whether it grew.
  bool raise_highest(std::uint64_t version);
  // The root-version file written on the pool, for raise_committed_version.
  static asio::awaitable<void> persist_on_pool(std::shared_ptr<Roots> self);
  // Whether `signer` is the account key, this device, a pinned device, or (the device list read
  // at most once per signer) a device the account lists. Having signed a root accepted before
  // counts for nothing: any key may re-sign the current tree. A failed read of the list is
  // returned and asked again next time.
  asio::awaitable<std::expected<bool, ClientError>> root_signer_known(store_proto::PublicKey signer);

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<store_proto::ApiClient> api_;
  std::shared_ptr<Epochs> epochs_;

  std::mutex roots_mu_;
  RootHistory roots_;
  // Unknown signers already logged, those the device list was read for, and those it listed.
  std::set<store_proto::PublicKey> warned_signers_;
  std::set<store_proto::PublicKey> listed_asked_;
  std::set<store_proto::PublicKey> listed_;

  std::atomic<std::uint64_t> highest_root_version_{0};
  std::shared_ptr<Net> net_;
  std::shared_ptr<Background> background_;
  // A write is queued on the pool; it writes the highest version seen when it runs.
  std::atomic<bool> persist_queued_{false};
  std::mutex persist_mu_;
  std::uint64_t persisted_root_version_ = 0;
};

}  // namespace store_client

#pragma once

// The user's signed root as this client accepts it: the signature and signer checks, the
// rollback protection (the highest version seen, kept across restarts in "<state_path>.root"),
// the history of accepted roots, and the key new roots are signed with. Every method may be
// called from any task of the client's runtime.

#include <asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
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
class Epochs;
class Net;

class Roots : public std::enable_shared_from_this<Roots> {
 public:
  // The highest version seen starts from the files beside config.state_path when it is set: the
  // highest of the root-version file and the newest root of the history. Their writes run on
  // `net`'s blocking pool.
  Roots(std::shared_ptr<const ClientConfig> config, std::shared_ptr<store_proto::ApiClient> api,
        std::shared_ptr<Epochs> epochs, std::shared_ptr<Net> net);

  // The key new roots are signed with: the account signing key when this device holds the
  // master key, else the device key (an invited device has no master key).
  store_core::crypto::SigningKey root_signing_key() const;
  // The user's root, checked: this user, a valid signature, and no rollback below the highest
  // version seen (unless allow_root_rollback). Any signer is taken; one this client does not
  // know is logged once, and its root is refused as a rollback when it repeats the listing of
  // an older accepted root that is not the newest one's. None: no root yet. `fresh` asks
  // without naming the version seen. A root that raised the version seen is in the files
  // before it is returned; a failed write is only logged.
  asio::awaitable<std::expected<std::optional<store_proto::Root>, ClientError>> get_root(bool fresh);
  std::uint64_t highest_root_version() const { return highest_root_version_.load(); }
  // After this client's own compare-and-swap to `version`: the root goes into the history and
  // the highest version seen is raised, and both are in their files (the version file synced)
  // before it returns, so a version reported as committed survives a kill or a restart. A
  // failed write of the version file is the error: the commit must not be reported.
  asio::awaitable<std::expected<void, ClientError>> keep_committed(std::uint64_t version, const store_core::Hash& dir,
                                                                   const store_proto::PublicKey& signer);
  // Raises the highest version seen to a floor learnt elsewhere (the catalogue's anchor) and
  // writes it when it grew; a failed write is logged.
  asio::awaitable<void> raise_root_version(std::uint64_t version);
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
  // Brings the files up to memory: the history's new lines, then the highest version seen into
  // the version file (`force` also lowers the stored value). Blocking, on a pool thread. One
  // write runs at a time; a caller returns once a write that began after its call succeeded,
  // else with the failure of the write it made itself. Failures are logged.
  std::expected<void, IoError> persist_root_version(bool force);
  // The write itself, by the one writer: `persisted` is the version file's last written value;
  // gives the value it wrote, if any.
  std::expected<std::optional<std::uint64_t>, IoError> write_files(bool force, std::uint64_t persisted);
  // persist_root_version on the pool, awaited.
  asio::awaitable<std::expected<void, IoError>> persist_on_pool(bool force);
  // Whether `signer` is the account key, this device, a pinned device, or (the device list read
  // at most once per signer) a device the account lists. Having signed a root accepted before
  // counts for nothing: any key may re-sign the current tree. A failed read of the list is
  // returned and asked again next time.
  asio::awaitable<std::expected<bool, ClientError>> root_signer_known(store_proto::PublicKey signer);

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<store_proto::ApiClient> api_;
  std::shared_ptr<Epochs> epochs_;
  std::shared_ptr<Net> net_;

  std::mutex roots_mu_;
  RootHistory roots_;
  // Unknown signers already logged, those the device list was read for, and those it listed.
  std::set<store_proto::PublicKey> warned_signers_;
  std::set<store_proto::PublicKey> listed_asked_;
  std::set<store_proto::PublicKey> listed_;

  std::atomic<std::uint64_t> highest_root_version_{0};
  // The writer's state, held for a check or a change only, never across the disk.
  std::mutex persist_mu_;
  std::condition_variable persist_cv_;
  bool writing_ = false;
  // A forced write asked and not yet made.
  bool force_ = false;
  // Calls so far, and the count a successful write had seen when it began.
  std::uint64_t asked_ = 0;
  std::uint64_t covered_ = 0;
  std::uint64_t persisted_root_version_ = 0;
};

}  // namespace store_client

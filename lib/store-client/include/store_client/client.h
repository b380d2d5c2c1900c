#pragma once

// The store client of one account on one device: a facade over the parts it owns, each with its
// own header and locks (node requests and the registry in state/nodes.h, metadata blobs in
// state/meta_store.h, epoch keys and the account file in state/epochs.h, the signed root in
// state/roots.h, background work in net/background.h, the stripe data path in data/stripes.h),
// with the control-plane client, and the listings read and the tree commit loop that still live
// on it. Held through a shared handle; every method may be called from any task of the client's
// runtime.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <deque>
#include <list>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/account/keys.h"
#include "store_client/tree/listing.h"
#include "store_client/net/net.h"
#include "store_client/state/params.h"
#include "store_client/state/node_registry.h"
#include "store_client/tree/names.h"
#include "store_client/tree/tree.h"
#include "store_client/data/transfer.h"
#include "store_core/chunk.h"
#include "store_core/dir.h"
#include "store_core/crypto.h"
#include "store_core/file.h"
#include "store_proto/api_client.h"
#include "store_proto/api_records.h"
#include "store_proto/ctl.h"
#include "store_proto/types.h"

namespace store_client {

class Background;
class Epochs;
class MetaStore;
class Nodes;
class Roots;
class Stripes;

// The network settings a client's configuration gives its endpoint.
NetOptions net_options(const ClientConfig& config);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Key = store_core::crypto::Key;

  // Brings the network up with a copy of the device key and builds the control-plane client
  // over it from config.control_plane. A bring-up failure is Other with its text. The highest
  // root version seen starts from the root-version file when config.state_path is set.
  static asio::awaitable<std::expected<std::shared_ptr<Client>, ClientError>> connect(
      asio::any_io_executor ex, ClientConfig config, AccountFile account,
      const store_core::crypto::SigningKey& device_key);
  // Waits for every pending background task (their outcomes are discarded), closes the
  // control-plane connections, then takes the network down when this is the last handle, else
  // only closes the endpoint. Fails only when the router's task had failed. The caller bounds
  // it with a limit of its own.
  static asio::awaitable<std::expected<void, ClientError>> close(std::shared_ptr<Client> client);

  Client(ClientConfig config, AccountFile account, store_core::crypto::SigningKey device_key, std::shared_ptr<Net> net);
  ~Client();

  const ClientConfig& config() const { return config_; }
  const std::shared_ptr<Net>& net() const { return net_; }
  store_proto::ApiClient& api() const { return *api_; }
  // Node requests, the node registry and the delete-only flag.
  Nodes& nodes() const { return *nodes_; }
  // The work close waits for.
  Background& background() const { return *background_; }
  // Metadata blobs and their cache.
  MetaStore& meta() const { return *meta_; }
  // The account's id.
  const store_proto::PublicKey& user() const;
  // This device's id: the public half of its key.
  const PeerId& device_id() const;
  // Signs this device's share queries.
  const store_core::crypto::SigningKey& device_key() const;

  // The stripe data path: uploads, stripe writes, byte-range reads (data/stripes.h).
  Stripes& stripes() const { return *stripes_; }

  // ---- epoch keys ----

  // The account file, the device key and the epoch keys (state/epochs.h).
  Epochs& epochs() const { return *epochs_; }

  // ---- signed root ----

  // The signed root, its rollback protection and the roots' history (state/roots.h).
  Roots& roots() const { return *roots_; }

  // ---- directory entries ----

  // The entry's opened extra data; empty without any cryptography when it has none.
  static std::expected<store_core::Bytes, ClientError> open_entry_record(const EpochKeys& keys,
                                                                         const store_core::DirEntry& entry);
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The listing `hash` as a reader takes it (listing.h): from the cache, else checked under the
  // keys of its epoch, each entry passed over logged once, and cached. `dir` is its content.
  asio::awaitable<std::expected<std::shared_ptr<const names::CheckedListing>, ClientError>> checked_listing(
      const Hash& hash, const store_core::Dir& dir);
  // A listing is read and checked once: its entries are named by its hash. At most 100,000
  // entries are held; the listings used least recently make room for a new one.
  void cache_listing(const Hash& hash, std::shared_ptr<const names::ReadListing> listing);
  std::shared_ptr<const names::ReadListing> cached_listing(const Hash& hash) const;
  static constexpr std::size_t kCheckedEntriesMax = 100'000;
  // The listing `dir` read in place and checked (listing.h): from the client's listings, else
  // its blob from the batch, the metadata cache or the nodes. None gives an empty listing.
  asio::awaitable<std::expected<std::shared_ptr<const names::ReadListing>, ClientError>> read_listing(
      std::optional<Hash> dir, BatchRef batch = {});
  // The same over a blob the caller holds (the directory-blob cache's copy of `hash`).
  asio::awaitable<std::expected<std::shared_ptr<const names::ReadListing>, ClientError>> read_listing(
      const Hash& hash, std::shared_ptr<const store_core::Bytes> blob);
  // The index of the entry kept under the name whose nonce is `key` (listing.h), or npos.
  // Opens nothing.
  static std::size_t find_entry(const store_core::Dir& dir, const names::CheckedListing& checked,
                                const names::NameNonce& key);
  static std::size_t find_entry(const names::ReadListing& listing, const names::NameNonce& key);
  // Walks `names` from the listing `start`; none when a name on the way is missing.
  asio::awaitable<std::expected<std::optional<OpenedEntry>, ClientError>> open_entry(std::optional<Hash> start,
                                                                                     std::vector<std::string> names,
                                                                                     BatchRef batch = {});

  // ---- tree edits and the commit loop ----

  // Applies every edit below `dir`, each touched listing read and written once and re-sealed
  // under `keys`; missing folders on the way are created. Gives the new listing's hash.
  asio::awaitable<std::expected<Hash, ClientError>> edit_tree(std::optional<Hash> dir, std::vector<PathEdit> edits,
                                                              std::size_t depth, EpochKeys keys, BatchRef batch);
  asio::awaitable<std::expected<Hash, ClientError>> edit_path(std::optional<Hash> dir, std::vector<std::string> names,
                                                              std::size_t depth, TreeEdit edit, EpochKeys keys,
                                                              BatchRef batch);

  // One attempt's change: from the root listing (none without a root) and the current keys,
  // the new root listing, or none for no change. Runs again from the new root after a lost
  // compare-and-swap, so it must build everything from what it is given.
  using ChangeStep = std::function<asio::awaitable<std::expected<std::optional<Hash>, ClientError>>(
      std::optional<Hash> dir, EpochKeys keys, BatchRef batch)>;
  // Runs the step, uploads what the new root reaches, signs and swaps the root in; conflicts
  // and stale key epochs try again, up to max_cas_attempts attempts. Gives the root version now
  // current. `release` is read when the root is signed.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> commit_root(ChangeStep step, const bool* release);
  // Removes the trash's day folders whose day ended no later than now minus the age (every day
  // folder for an age of 0) in one commit signed with `release`; gives how many entries those
  // folders held in the attempt that committed.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> purge_trash(std::uint64_t max_age_seconds,
                                                                        std::uint32_t max_age_nanos = 0);
  // Writes file entries under their conditions, each keeping a bounded history.
  asio::awaitable<std::expected<std::vector<TreeWriteOutcome>, ClientError>> update_tree(std::vector<TreeWrite> writes);
  // What a one-path change puts at its path: a file entry's value, or none to remove the entry.
  using PathChange = std::optional<Value32>;
  using PathChangeFn = std::function<asio::awaitable<std::expected<PathChange, ClientError>>(
      std::optional<OpenedEntry> current, BatchRef batch)>;
  // Commits one path's change through commit_root; `change` runs again in every attempt with
  // what that attempt's root holds at the path, and its error ends the commit.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> commit_path(std::vector<std::string> names,
                                                                        PathChangeFn change);
  // Revokes every share link of the account (one request, sent even for none), then removes
  // each listed share's entry from ".shares", one root commit each; a missing entry is skipped.
  // Gives the number of shares listed.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> revoke_shares();
  // Uploads `reader` to its end and writes it at `path` with one unconditional write. Refused
  // before anything is read while delete-only, for a ".." (NotFound) and for no name (EmptyPath).
  asio::awaitable<std::expected<void, ClientError>> put_file(std::string path,
                                                            std::unique_ptr<store_core::ByteSource> reader,
                                                            store_core::uint128 modified);
  // The previous-version reference of a new record over `head`: head itself, or the head of a
  // rewritten shorter chain, or none when no older version is kept.
  asio::awaitable<std::expected<std::optional<Hash>, ClientError>> trim_history(
      Hash head, std::map<Hash, store_core::FileRecord>* records, BatchRef batch);
  // Takes out of `blobs` those the tree from `start` reaches: listings through their entries,
  // file records through their history while it was written here.
  static std::vector<std::pair<Hash, MetaBatch::Blob>> collect_subtree(const Hash& start,
                                                                       std::map<Hash, MetaBatch::Blob>& blobs);

 private:
  struct UpdateState;
  asio::awaitable<std::expected<std::optional<Hash>, ClientError>> update_step(std::shared_ptr<UpdateState> st,
                                                                               std::optional<Hash> dir,
                                                                               EpochKeys keys, BatchRef batch);

  ClientConfig config_;
  std::shared_ptr<Net> net_;
  std::shared_ptr<store_proto::ApiClient> api_;
  std::shared_ptr<Nodes> nodes_;
  std::shared_ptr<Background> background_;
  std::shared_ptr<MetaStore> meta_;
  std::shared_ptr<Epochs> epochs_;
  std::shared_ptr<Roots> roots_;
  std::shared_ptr<Stripes> stripes_;

  mutable std::mutex checked_mu_;
  struct HeldListing {
    std::shared_ptr<const names::ReadListing> listing;
    std::list<Hash>::iterator used;
  };
  // Least recently used first.
  mutable std::list<Hash> listing_order_;
  std::map<Hash, HeldListing> listing_cache_;
  std::size_t checked_entries_ = 0;
};

}  // namespace store_client

#pragma once

// The tree's commit loop and the edits it runs: every change of the tree is one change step
// whose listings go into the attempt's batch, of which only the blobs the new root reaches are
// uploaded before the root's compare-and-swap; lost swaps and stale key epochs run the step
// again. Held through a shared handle; every method may be called from any task of the
// client's runtime.

#include <cstddef>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_client/account/keys.h"
#include "store_client/error.h"
#include "store_client/tree/tree.h"
#include "store_core/file.h"
#include "store_core/hash.h"

namespace store_proto {
class ApiClient;
}

namespace store_client {

using store_core::Hash;

struct ClientConfig;
class Epochs;
class Listings;
class MetaStore;
class Nodes;
class Roots;

class Commits : public std::enable_shared_from_this<Commits> {
 public:
  Commits(std::shared_ptr<const ClientConfig> config, std::shared_ptr<store_proto::ApiClient> api,
          std::shared_ptr<Nodes> nodes, std::shared_ptr<MetaStore> meta, std::shared_ptr<Epochs> epochs,
          std::shared_ptr<Roots> roots, std::shared_ptr<Listings> listings);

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

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<store_proto::ApiClient> api_;
  std::shared_ptr<Nodes> nodes_;
  std::shared_ptr<MetaStore> meta_;
  std::shared_ptr<Epochs> epochs_;
  std::shared_ptr<Roots> roots_;
  std::shared_ptr<Listings> listings_;
};

}  // namespace store_client
